// What allow spends on nft's JSON beside the programs it runs: reading a
// recorded ruleset (firewalld's own, the largest at hand) and walking it;
// and what a withdrawal spends on it beside 1 and 512 devices' rules, read
// as the backend reads it (its own scanner) and, for comparison, with the
// library's reader alone (`_library`) and as a whole tree (`_tree`).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "firewall_nft.hpp"
#include "firewall_nft_tree.hpp"
#include "support.hpp"

namespace {

using namespace tunnel::firewall;

const std::string& ruleset_text() {
    static const std::string text = support::read_file(std::string(CORVANE_TESTDATA_DIR) + "/nft/firewalld.json");
    return text;
}

template <tunnel::Result<Ruleset> (*read)(std::string)>
void parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read(ruleset_text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ruleset_text().size()));
}
BENCHMARK(parse<nft_parse>)->Name("parse");
BENCHMARK(parse<nft_parse_library>)->Name("parse_library");

void walk(benchmark::State& state) {
    const Ruleset ruleset = *nft_parse(ruleset_text());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dropping_chains(ruleset));
        benchmark::DoNotOptimize(device_rules(ruleset, "ctun0"));
    }
}
BENCHMARK(walk);

// What a withdrawal spends on nft's JSON when the helper holds `devices`
// devices on an inet host firewall: the listing (in nft's own layout, an
// accept rule and an IPv6 reverse-path rule per device) read and searched
// for one device's rules.
std::string listing_of(int devices) {
    std::string text =
        R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
        R"("json_schema_version": 1}}, {"table": {"family": "inet", "name": "filter", "handle": 1}}, )"
        R"({"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter", )"
        R"("hook": "input", "prio": 0, "policy": "drop"}})";
    int handle = 2;
    for (int d = 0; d < devices; ++d) {
        const std::string name = fmt::format("ctun{}", d);
        text += fmt::format(
            R"(, {{"rule": {{"family": "inet", "table": "filter", "chain": "input", "handle": {}, )"
            R"("comment": "corvane-tunnel:{}", "expr": [{{"match": {{"op": "==", "left": {{"meta": {{"key": )"
            R"("iifname"}}}}, "right": "{}"}}}}, {{"match": {{"op": "==", "left": {{"meta": {{"key": "nfproto"}}}}, )"
            R"("right": "ipv6"}}}}, {{"match": {{"op": "==", "left": {{"fib": {{"flags": ["saddr", "iif"], )"
            R"("result": "oif"}}}}, "right": false}}}}, {{"drop": null}}]}}}})",
            handle++, name, name);
        text += fmt::format(
            R"(, {{"rule": {{"family": "inet", "table": "filter", "chain": "input", "handle": {}, )"
            R"("comment": "corvane-tunnel:{}", "expr": [{{"match": {{"op": "==", "left": {{"meta": {{"key": )"
            R"("iifname"}}}}, "right": "{}"}}}}, {{"accept": null}}]}}}})",
            handle++, name, name);
    }
    return text + "]}";
}

// The listing arrives as the runner's output string, handed over whole.
template <tunnel::Result<Ruleset> (*read)(std::string)>
void withdrawal_listing(benchmark::State& state) {
    const std::string text = listing_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string output = text;
        const auto ruleset = read(std::move(output));
        if (!ruleset) {
            state.SkipWithError(ruleset.error().text.c_str());
            break;
        }
        if (device_rules(*ruleset, "ctun0").size() != 2) {
            state.SkipWithError("ctun0 has not two rules");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(withdrawal_listing<nft_parse>)
    ->Name("withdrawal_listing")
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(withdrawal_listing<nft_parse_library>)
    ->Name("withdrawal_listing_library")
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond);

void withdrawal_listing_tree(benchmark::State& state) {
    const std::string text = listing_of(static_cast<int>(state.range(0)));
    const auto device = [](std::string_view rest) { return rest == "ctun0"; };
    for (auto _ : state) {
        std::string output = text;
        const auto ruleset = tree::parse(output);
        if (!ruleset) {
            state.SkipWithError(ruleset.error().text.c_str());
            break;
        }
        if (tree::tagged_rules(*ruleset, device).size() != 2) {
            state.SkipWithError("ctun0 has not two rules");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(withdrawal_listing_tree)->ArgName("devices")->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond);

// A restore pass at scale: one listing, and each device's rules looked for.
template <tunnel::Result<Ruleset> (*read)(std::string)>
void restore_listing(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const std::string text = listing_of(devices);
    for (auto _ : state) {
        std::string output = text;
        const auto ruleset = read(std::move(output));
        if (!ruleset) {
            state.SkipWithError(ruleset.error().text.c_str());
            break;
        }
        const std::vector<Chain> chains = dropping_chains(*ruleset);
        const TaggedIndex index = tagged_index(*ruleset);
        for (int d = 0; d < devices; ++d) {
            const auto rules = index.find(fmt::format("ctun{}", d));
            if (rules == index.end()) {
                state.SkipWithError("a device without rules");
                break;
            }
            benchmark::DoNotOptimize(nft_insertion(rules->first, rules->second, chains));
        }
    }
}
BENCHMARK(restore_listing<nft_parse>)->Name("restore_listing")->ArgName("devices")->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(restore_listing<nft_parse_library>)
    ->Name("restore_listing_library")
    ->ArgName("devices")
    ->Arg(512)
    ->Unit(benchmark::kMillisecond);

void restore_listing_tree(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const std::string text = listing_of(devices);
    for (auto _ : state) {
        std::string output = text;
        const auto ruleset = tree::parse(output);
        if (!ruleset) {
            state.SkipWithError(ruleset.error().text.c_str());
            break;
        }
        const std::vector<Chain> chains = tree::dropping_chains(*ruleset);
        for (int d = 0; d < devices; ++d)
            benchmark::DoNotOptimize(tree::insertion(fmt::format("ctun{}", d), *ruleset, chains));
    }
}
BENCHMARK(restore_listing_tree)->ArgName("devices")->Arg(512)->Unit(benchmark::kMillisecond);

void insert_document(benchmark::State& state) {
    const Chain chain{"inet", "filter", "input"};
    for (auto _ : state) {
        const std::vector<Json> commands = {nft_insert_command(chain, "ctun0")};
        benchmark::DoNotOptimize(nft_document(commands));
    }
}
BENCHMARK(insert_document);

}  // namespace
