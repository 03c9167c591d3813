// The responder per query, for its three usual outcomes, and the cost of
// fetching the published zone that each datagram pays.
#include <benchmark/benchmark.h>

#include <string>

#include "dns.hpp"
#include "listen.hpp"

namespace {

using namespace tunnel;

dns::Zone zone_of(int names) {
    dns::Zone zone;
    for (int i = 0; i < names; ++i)
        zone.emplace(
            "host" + std::to_string(i) + ".office.corvane",
            dns::Addrs{Ipv4{{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}, std::nullopt});
    return zone;
}

Bytes query(std::string_view first) {
    // A 12-byte header: an id, the flags with only recursion desired set, and a question count of
    // 1.
    Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    q.push_back(static_cast<std::uint8_t>(first.size()));
    q.insert(q.end(), first.begin(), first.end());
    for (std::string_view label : {"office", "corvane"}) {
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    // The root label ends the name, then type A and class IN follow.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

void run(benchmark::State& state, const Bytes& message) {
    // Built before the loop, so filling the zone is not timed. Its 4096 names include host1234 but
    // not "nobody", which makes one query a hit and the other a miss.
    const dns::Zone zone = zone_of(4096);
    for (auto _ : state) benchmark::DoNotOptimize(dns::respond(zone, message));
}

void BM_RespondA(benchmark::State& state) { run(state, query("host1234")); }
void BM_RespondNxdomain(benchmark::State& state) { run(state, query("nobody")); }
void BM_RespondFormerr(benchmark::State& state) {
    Bytes q = query("host1234");
    // The count's low byte now claims two questions while the message still carries one.
    q[5] = 2;  // QDCOUNT 2
    run(state, q);
}
BENCHMARK(BM_RespondA);
BENCHMARK(BM_RespondNxdomain);
BENCHMARK(BM_RespondFormerr);

void BM_PublishedGet(benchmark::State& state) {
    dns::Published published;
    published.set(zone_of(16));
    for (auto _ : state) benchmark::DoNotOptimize(published.get());
}
BENCHMARK(BM_PublishedGet);

}  // namespace
