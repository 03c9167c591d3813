// What allow spends on nft's JSON beside the programs it runs: reading a
// recorded ruleset (firewalld's own, the largest at hand) and walking it.
#include <benchmark/benchmark.h>

#include "firewall_nft.hpp"
#include "support.hpp"

namespace {

using namespace tunnel::firewall;

const std::string& ruleset_text() {
    static const std::string text = support::read_file(std::string(CORVANE_TESTDATA_DIR) + "/nft/firewalld.json");
    return text;
}

void parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nft_parse(ruleset_text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ruleset_text().size()));
}
BENCHMARK(parse);

void walk(benchmark::State& state) {
    const Json ruleset = *nft_parse(ruleset_text());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dropping_chains(ruleset));
        benchmark::DoNotOptimize(device_rules(nft_items(ruleset), "ctun0"));
    }
}
BENCHMARK(walk);

void insert_document(benchmark::State& state) {
    const Chain chain{"inet", "filter", "input"};
    for (auto _ : state) {
        const std::vector<Json> commands = {nft_insert_command(chain, "ctun0")};
        benchmark::DoNotOptimize(nft_document(commands));
    }
}
BENCHMARK(insert_document);

}  // namespace
