// allow plus revoke of one device for one backend, against running the same
// programs with the same arguments and inputs through the same runner by hand,
// and the number of program runs each costs. Run inside the test namespaces,
// one backend per run (tunnel/tests/bench/firewall):
//   nsrun firewall_bench --backend=nft|iptables|firewalld [--without-firewall-cmd] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firewall.hpp"
#include "firewall_nft.hpp"
#include "firewall_support.hpp"
#include "linux.hpp"
#include "support.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::firewall;

// The options choose one backend, main sets up that firewall in the private namespaces, and two
// benchmarks are registered for it: helper, which calls allow and revoke, and by_hand, which
// replays a fixed list of program runs. Both leave the device withdrawn again at the end of a
// round, so the next round starts from the same state. After the timing, logging wrappers are put
// in front of the programs and each side runs once more to be counted. A failure in run or helper
// ends the process, so no figures come from a broken round.
constexpr std::string_view DEVICE = "ctun0";
constexpr std::array<std::string_view, 1> FIREWALL_CMD = {"/usr/bin/firewall-cmd"};
constexpr std::array<std::string_view, 1> NFT = {"/usr/sbin/nft"};
constexpr std::array<std::string_view, 1> IPTABLES = {"/usr/sbin/iptables"};
constexpr std::array<std::string_view, 1> IP6TABLES = {"/usr/sbin/ip6tables"};

// False with --without-firewall-cmd: firewall-cmd is hidden, which leaves the
// nft and iptables programs alone in the figures.
bool firewall_cmd = true;

// One program run by hand; its output for the steps that need it.
std::string run(std::span<const std::string_view> path, std::vector<std::string> args,
                std::optional<std::string_view> input = std::nullopt) {
    const auto command = linux::tool(path, std::move(args));
    if (!command) {
        std::fprintf(stderr, "not installed: %s\n", std::string(path[0]).c_str());
        std::exit(1);
    }
    // Only a run that yields no output object ends the process. A non-zero exit status passes
    // unnoticed, which by_hand_iptables needs: iptables -C exits non-zero while the rule is
    // absent.
    auto output = linux::exec(*command, input);
    if (!output) {
        std::fprintf(stderr, "%s: %s\n", command->path.c_str(), output.error().text.c_str());
        std::exit(1);
    }
    return std::move(output->out);
}

// The same rule text serves -C (check), -I (insert) and -D (delete), because iptables finds a rule
// by its full specification. With -w 3 it waits up to three seconds for the xtables lock.
std::vector<std::string> rule_args(const char* op) { return {"-w", "3", op, "INPUT", "-i", "ctun0", "-j", "ACCEPT"}; }

// The handle nft gave the device's rule, found in the listing's text.
std::string handle_in(const std::string& listing) {
    const auto comment = listing.find("\"comment\": \"corvane-tunnel:ctun0\"");
    // nft prints a rule's handle before its comment, so the search runs backwards from the comment
    // to the nearest handle. The key text is 10 characters long: from "handle": 7, "comment": ...
    // the digits start at key + 10 and the result is 7. The listing has to contain the device's
    // rule.
    const auto key = listing.rfind("\"handle\": ", comment);
    const auto start = key + 10;
    return listing.substr(start, listing.find_first_not_of("0123456789", start) - start);
}

void by_hand_nft() {
    // Built on the first call only, so later rounds do not pay for making the JSON again.
    static const std::string insert =
        nft_document(std::vector<Json>{nft_insert_command({"inet", "filter", "input"}, DEVICE)});
    if (firewall_cmd) run(FIREWALL_CMD, {"--state"});
    run(NFT, {"-j", "list", "ruleset"});
    run(NFT, {"-j", "-f", "-"}, insert);
    // The rule's handle is assigned on insertion and nft deletes rules by handle, so a second
    // listing is needed before the removal. That makes five program runs a round, or four without
    // firewall-cmd.
    const std::string listing = run(NFT, {"-j", "list", "ruleset"});
    const std::string remove = fmt::format(
        R"({{"nftables":[{{"delete":{{"rule":{{"chain":"input","family":"inet","handle":{},"table":"filter"}}}}}}]}})",
        handle_in(listing));
    run(NFT, {"-j", "-f", "-"}, remove);
}

// A round is 14 runs with firewall-cmd: four queries, then check and insert for each family (4),
// then check, delete and check again for each family (6). Without firewall-cmd it is 13.
void by_hand_iptables() {
    if (firewall_cmd) run(FIREWALL_CMD, {"--state"});
    run(NFT, {"-j", "list", "ruleset"});
    run(IPTABLES, {"-w", "3", "-S", "INPUT"});
    run(IP6TABLES, {"-w", "3", "-S", "INPUT"});
    for (const auto path : {IPTABLES, IP6TABLES}) {
        run(path, rule_args("-C"));
        run(path, rule_args("-I"));
    }
    for (const auto path : {IPTABLES, IP6TABLES}) {
        run(path, rule_args("-C"));
        run(path, rule_args("-D"));
        run(path, rule_args("-C"));
    }
}

// Does not consult firewall_cmd, since this backend works through that program alone. Without
// --permanent, only firewalld's running configuration changes.
void by_hand_firewalld() {
    run(FIREWALL_CMD, {"--state"});
    run(FIREWALL_CMD, {"--zone=trusted", "--add-interface=ctun0"});
    run(FIREWALL_CMD, {"--state"});
    run(FIREWALL_CMD, {"--zone=trusted", "--remove-interface=ctun0"});
}

// Insists on the expected backend and on an empty list of notes, so a fallback to another backend
// can't slip into the figures. revoke returns a message only when it fails.
void helper(Applied expected) {
    auto allowed = allow(DEVICE);
    if (!allowed || allowed->applied != expected || !allowed->notes.empty()) {
        std::fprintf(stderr, "allow: %s\n",
                     allowed ? fmt::format("{}", allowed->applied).c_str() : allowed.error().text.c_str());
        std::exit(1);
    }
    if (auto message = revoke(DEVICE, expected)) {
        std::fprintf(stderr, "revoke: %s\n", message->c_str());
        std::exit(1);
    }
}

// The applied value is both what allow has to report and what revoke is told to undo.
struct Backend {
    std::string name;
    Applied applied;
    std::function<void()> by_hand;
};

constexpr const char* RUNS_LOG = "/run/tmp/runs";

// A counting wrapper in front of each of the four programs (after the timing,
// which runs without them).
void wrap_for_counting() {
    for (const std::string path :
         {"/usr/bin/firewall-cmd", "/usr/sbin/nft", "/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
        if (!std::filesystem::exists(path)) continue;
        const std::string real = support::keep_real(path);
        // For /usr/sbin/nft this gives the directory /usr/sbin, and the + 1 below skips the slash
        // to leave the name nft.
        const std::string dir = path.substr(0, path.rfind('/'));
        // The wrapper appends one line per call and then execs the real program, so arguments,
        // standard input, output and exit status pass through unchanged.
        support::standin(dir, path.substr(dir.size() + 1),
                         fmt::format("#!/bin/sh\necho \"$0 $*\" >>{}\nexec {} \"$@\"\n", RUNS_LOG, real));
    }
}

// Deletes the log first so that the previous count is not included. The work must run at least one
// wrapped program, as the log exists only after that.
int count_runs(const std::function<void()>& work) {
    support::must(fmt::format("rm -f {}", RUNS_LOG));
    work();
    const std::string lines = support::read_file(RUNS_LOG);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
    std::string which;
    std::vector<char*> rest;
    // Starts at 0 so that rest keeps the program name, which benchmark::Initialize expects first.
    // The two options handled here are kept from it.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--backend=", 10) == 0)
            which = argv[i] + 10;
        else if (std::strcmp(argv[i], "--without-firewall-cmd") == 0)
            firewall_cmd = false;
        else
            rest.push_back(argv[i]);
    }
    // Comes before any set-up, because the steps below load rules and set DROP policies that would
    // otherwise hit the host's own firewall.
    if (!support::in_private_namespaces()) {
        std::fprintf(stderr, "run inside tunnel/tests/support/nsrun\n");
        return 2;
    }
    support::system_bus();
    if (!firewall_cmd) support::hide("/usr/bin", "firewall-cmd");
    // Held by main until it returns, so the firewalld object outlives both the timing and the
    // counting.
    std::unique_ptr<support::Firewalld> firewalld;
    Backend backend;
    if (which == "nft") {
        // The chain drops by default, so the device needs an accept rule. Its family, table and
        // name must match those used in by_hand_nft.
        support::nft_load("table inet filter { chain input { type filter hook input priority 0; policy drop; }; }");
        backend = {which, Applied::nft(), by_hand_nft};
    } else if (which == "iptables") {
        support::use_legacy_iptables();
        support::must("iptables -P INPUT DROP && ip6tables -P INPUT DROP");
        backend = {which, Applied::iptables(true, true), by_hand_iptables};
    } else if (which == "firewalld") {
        firewalld = std::make_unique<support::Firewalld>();
        backend = {which, Applied::firewalld(), by_hand_firewalld};
    } else {
        std::fprintf(stderr, "usage: firewall_bench --backend=nft|iptables|firewalld [benchmark flags]\n");
        return 2;
    }

    // Real time is reported because the work happens in child processes, which this process's CPU
    // time would miss. Capturing by reference works as the benchmarks run before main returns.
    benchmark::RegisterBenchmark(("allow_revoke/" + backend.name + "/helper").c_str(),
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) helper(backend.applied);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("allow_revoke/" + backend.name + "/by_hand").c_str(),
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) backend.by_hand();
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    wrap_for_counting();
    const int helper_runs = count_runs([&] { helper(backend.applied); });
    const int by_hand_runs = count_runs(backend.by_hand);
    std::printf("program runs for allow+revoke (%s%s): helper %d, by hand %d\n", backend.name.c_str(),
                firewall_cmd ? "" : ", without firewall-cmd", helper_runs, by_hand_runs);
    return 0;
}
