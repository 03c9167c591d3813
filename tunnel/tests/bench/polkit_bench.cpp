// What asking polkit adds to a request: the same Open, Routes (one route
// added) and Names (one name added) sent to two helpers in the same
// namespaces, alternating in every repetition, one started before polkitd
// came onto the private bus (it asks nothing) and one after (it asks polkitd,
// with the shipped actions and no rules). The candidate is the helper that
// asks, the baseline the one that does not; the difference is the check.
// Needs root, the test namespaces and polkitd:
//
//   tunnel/tests/support/nsrun taskset -c 2,3 build/tunnel/polkit_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "e2e.hpp"
#include "live_client.hpp"
#include "spawn.hpp"

namespace {

using namespace e2e;

struct World {
    std::unique_ptr<RunningHelper> plain;
    std::unique_ptr<RunningHelper> asking;
    std::unique_ptr<support::LiveClient> to_plain;
    std::unique_ptr<support::LiveClient> to_asking;
};

World& world() {
    static World* w = [] {
        if (!support::in_private_namespaces()) {
            std::fprintf(stderr, "run this under tunnel/tests/support/nsrun\n");
            std::exit(1);
        }
        auto* made = new World;
        must(support::support_file("system-bus"));
        made->plain = std::make_unique<RunningHelper>(std::vector<std::string>{"--no-firewall", "--no-resolved"});
        if (!made->plain->wait_line(
                [](const std::string& l) { return l.starts_with("polkit: not on the system bus"); }))
            std::abort();
        must(support::support_file("polkit-up"));
        made->asking = std::make_unique<RunningHelper>(std::vector<std::string>{"--no-firewall", "--no-resolved"});
        if (!made->asking->wait_line(
                "polkit: the administrator's policy is asked for every device, route and name a user adds"))
            std::abort();
        made->to_plain = std::make_unique<support::LiveClient>(made->plain->socket_path(), ALICE);
        made->to_asking = std::make_unique<support::LiveClient>(made->asking->socket_path(), ALICE);
        return made;
    }();
    return *w;
}

// Ends the run with both helpers' lines when a request went wrong.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    for (auto* h : {world().plain.get(), world().asking.get()})
        for (const auto& line : h->lines()) std::fprintf(stderr, "  | %s\n", line.c_str());
    std::exit(1);
}

// The session allows four requests of a kind a second.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(260)); }

double open_close(support::LiveClient& client, const char* name, const char* v4, const char* v6) {
    Reply reply;
    const double took = bench::seconds_of([&] { reply = client.ask(open_request(name, v4, v6)); });
    if (!std::holds_alternative<Reply::Created>(reply.value)) broken("an Open was not answered Created");
    (void)client.ask(close_request(name));
    pause();
    return took;
}

void BM_Open(benchmark::State& state) {
    auto& w = world();
    bench::interleaved(
        state, [&] { return open_close(*w.to_asking, "ctuna", "198.18.0.1", "fd00:1::1"); },
        [&] { return open_close(*w.to_plain, "ctunb", "198.18.0.2", "fd00:2::1"); });
}
BENCHMARK(BM_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Each request routes one address the last one did not: one check each.
double route_next(support::LiveClient& client, const char* name, std::string base, int& turn) {
    const std::string address = base + std::to_string(10 + (turn++ % 2));
    Reply reply;
    const double took = bench::seconds_of([&] { reply = client.ask(routes_request(name, {address})); });
    if (!std::holds_alternative<Reply::Done>(reply.value)) broken("a Routes request was not answered Done");
    pause();
    return took;
}

void BM_Routes(benchmark::State& state) {
    auto& w = world();
    (void)w.to_asking->ask(open_request("ctunr", "198.18.1.1", "fd00:3::1"));
    (void)w.to_plain->ask(open_request("ctuns", "198.18.2.1", "fd00:4::1"));
    int a = 0, b = 0;
    bench::interleaved(
        state, [&] { return route_next(*w.to_asking, "ctunr", "198.18.1.", a); },
        [&] { return route_next(*w.to_plain, "ctuns", "198.18.2.", b); });
}
BENCHMARK(BM_Routes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Each request publishes one name the last one did not: one check each.
double name_next(support::LiveClient& client, int& turn) {
    const std::string first = "n" + std::to_string(turn++ % 2);
    Reply reply;
    const double took = bench::seconds_of(
        [&] { reply = client.ask(names_request({name_entry(first.c_str(), "office", "198.18.1.10")})); });
    if (!std::holds_alternative<Reply::Named>(reply.value)) broken("a Names request was not answered Named");
    pause();
    return took;
}

void BM_Names(benchmark::State& state) {
    auto& w = world();
    int a = 0, b = 0;
    bench::interleaved(
        state, [&] { return name_next(*w.to_asking, a); }, [&] { return name_next(*w.to_plain, b); });
}
BENCHMARK(BM_Names)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
