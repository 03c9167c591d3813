// One decision's host snapshot with 0, 16,000 and 1,024,000 tunnel routes on
// the host (512 devices of 2,000 routes at the limit, half IPv4, half IPv6,
// each device with its IPv6 address): the plain ip and /proc reading, one
// read over the routing socket, the watch that drains the kernel's
// notifications (with none pending, and after a route request of 2,000
// changes on another device; both ask the kernel for the IPv6 addresses of
// the links outside the tunnel devices), and the read of /proc/net/if_inet6
// that the watch would make instead. The /proc reading is
// quadratic in the routes and is only run up to 48,000. Needs root:
//
//   tunnel/tests/support/nsrun build/tunnel/host_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host.hpp"
#include "host_support.hpp"
#include "linux.hpp"
#include "spawn.hpp"

namespace {

using namespace tunnel;

constexpr int ROUTES_EACH = 2000;
int devices = 0;

// ip without the runner's deadline: a million lines take longer than it.
bool batch_lines(const std::string& lines) {
    return bench::bare_run({"/usr/bin/ip", "-force", "-batch", "-"}, lines) == 0;
}

// Adds tunnel devices of 2,000 routes each until the host holds `routes`.
void grow_to(int routes) {
    std::string lines;
    while (devices * ROUTES_EACH < routes) {
        const int d = devices++;
        lines += fmt::format("tuntap add dev ctun{} mode tun\nlink set dev ctun{} up\n", d, d);
        lines += fmt::format("addr add fd00:{:x}::ffff/128 dev ctun{} nodad\n", d + 1, d);
        for (int r = 0; r < ROUTES_EACH / 2; ++r) {
            // IPv4 from 10.0.0.0/8: the tunnel range is too small for the limit.
            const std::uint32_t v4 = 0x0A000000u + static_cast<std::uint32_t>(d * ROUTES_EACH + r);
            lines += fmt::format("route add {}.{}.{}.{}/32 dev ctun{} proto static\n", v4 >> 24, (v4 >> 16) & 255,
                                 (v4 >> 8) & 255, v4 & 255, d);
            lines += fmt::format("route add fd00:{:x}::{:x}/128 dev ctun{} proto static\n", d + 1, r + 1, d);
        }
        if (lines.size() > (64u << 20)) {
            if (!batch_lines(lines)) std::abort();
            lines.clear();
        }
    }
    if (!lines.empty() && !batch_lines(lines)) std::abort();
}

void BM_ProcRead(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto net = host::HostNet::read();
        if (!net) state.SkipWithError(net.error().text.c_str());
        benchmark::DoNotOptimize(net);
    }
}

void BM_RoutingSocketRead(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto net = host::read_netlink();
        if (!net) state.SkipWithError(net.error().text.c_str());
        benchmark::DoNotOptimize(net);
    }
}

std::unique_ptr<host::Watch> started() {
    auto watch = host::Watch::start();
    if (!watch || !(*watch)->current()) std::abort();
    return std::move(*watch);
}

void BM_WatchQuiet(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    auto watch = started();
    for (auto _ : state) benchmark::DoNotOptimize(watch->current());
    state.counters["full_reads"] = static_cast<double>(host::WatchAccess::reads(*watch));
}

// Each decision follows another device's route request that replaced its
// 2,000 routes (1,000 of each family): 2,000 deletions and 2,000 additions
// wait in the queue. The request itself is not timed.
void BM_WatchAfterRouteRequest(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    const std::string make = "tuntap add dev ctunbench mode tun\nlink set dev ctunbench up\n";
    (void)batch_lines(make);
    std::string sets[2];
    for (int s = 0; s < 2; ++s) {
        for (int r = 0; r < ROUTES_EACH / 2; ++r) {
            const int other = 1 - s;
            sets[s] +=
                fmt::format("route del 198.17.{}.{}/32 dev ctunbench proto static\n", other * 4 + r / 250, r % 250);
            sets[s] += fmt::format("route del fd00:ffff:{}::{:x}/128 dev ctunbench proto static\n", other, r + 1);
            sets[s] +=
                fmt::format("route replace 198.17.{}.{}/32 dev ctunbench proto static\n", s * 4 + r / 250, r % 250);
            sets[s] += fmt::format("route replace fd00:ffff:{}::{:x}/128 dev ctunbench proto static\n", s, r + 1);
        }
    }
    auto watch = started();
    int flip = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)batch_lines(sets[flip]);
        flip = 1 - flip;
        state.ResumeTiming();
        benchmark::DoNotOptimize(watch->current());
    }
    state.counters["full_reads"] = static_cast<double>(host::WatchAccess::reads(*watch));
    (void)batch_lines("link del dev ctunbench\n");
}

// The host's IPv6 addresses from /proc/net/if_inet6, one line per address,
// the tunnel devices' included: what the watch reads for each decision when
// the kernel cannot give it the addresses of one link at a time.
void BM_Ipv6AddressRead(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto lines = host::proc_lines("/proc/net/if_inet6");
        if (!lines) state.SkipWithError(lines.error().text.c_str());
        benchmark::DoNotOptimize(host::parse_if_inet6(*lines));
    }
}

// What a route request's listings of one device cost beside the others'
// routes: `ip -o -6 route show dev X proto static` (the kernel filters by
// device, but walks every route), for a device of 2,000 routes.
void BM_IpListingOfOneDevice(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    (void)batch_lines("tuntap add dev ctunlist mode tun\nlink set dev ctunlist up\n");
    std::string lines;
    for (int r = 0; r < ROUTES_EACH; ++r)
        lines += fmt::format("route add fd00:fffe::{:x}/128 dev ctunlist proto static\n", r + 1);
    (void)batch_lines(lines);
    for (auto _ : state) {
        if (bench::bare_run({"/usr/bin/ip", "-o", "-6", "route", "show", "dev", "ctunlist", "proto", "static"}) != 0)
            state.SkipWithError("ip failed");
    }
    (void)batch_lines("link del dev ctunlist\n");
}

// Sizes in ascending order, every method at each size before the next size
// is built.
const int registered = [] {
    for (const int routes : {0, 16000, 48000, 1024000}) {
        const auto name = [&](const char* what) { return fmt::format("{}/{}", what, routes); };
        if (routes <= 48000)
            benchmark::RegisterBenchmark(name("BM_ProcRead").c_str(), BM_ProcRead)
                ->Arg(routes)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(name("BM_RoutingSocketRead").c_str(), BM_RoutingSocketRead)
            ->Arg(routes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(name("BM_WatchQuiet").c_str(), BM_WatchQuiet)
            ->Arg(routes)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("BM_WatchAfterRouteRequest").c_str(), BM_WatchAfterRouteRequest)
            ->Arg(routes)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("BM_Ipv6AddressRead").c_str(), BM_Ipv6AddressRead)
            ->Arg(routes)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("BM_IpListingOfOneDevice").c_str(), BM_IpListingOfOneDevice)
            ->Arg(routes)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
