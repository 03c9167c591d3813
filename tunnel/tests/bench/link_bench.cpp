// Opening a tunnel device and changing 2000 routes, against the same ip
// commands run by hand in the same run; and a route change as the helper
// makes it (the watch's snapshot, the checks of every address, the listings
// and the batch) against the raw batch of the same lines, on a quiet
// namespace and with another process changing 16,000 routes of another link
// before every request. Runs inside nsrun.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "device.hpp"
#include "host.hpp"
#include "host_support.hpp"
#include "link.hpp"
#include "spawn.hpp"
#include "library_support.hpp"

namespace {

using namespace tunnel;

// The helper's open_device and set_routes are timed beside by-hand versions that run ip
// themselves. The open benchmarks create ctun0 and drop it again in every round, while the route
// benchmarks open it once outside the loop and then add and remove 2,000 routes per round, so each
// round starts with none of them. All share the name ctun0, so one benchmark's descriptor must be
// closed before the next begins. Real time is used because ip works in child processes.
const DeviceSpec SPEC{"ctun0", *parse_ipv6("fd00:1:2::1"), *parse_ipv4("198.18.0.1"), 1280};

void BM_open(benchmark::State& state) {
    for (auto _ : state) {
        auto opened = tunnel::device::open_device(SPEC);
        if (!opened) state.SkipWithError(opened.error().text.c_str());
        // Closing the descriptor deletes the device: part of every round.
    }
}
BENCHMARK(BM_open)->UseRealTime()->Unit(benchmark::kMillisecond);

// The device is not made persistent, so it lives only as long as the returned descriptor, which
// the caller owns. The name must fit ifr_name with its terminating zero, as strcpy does not check
// the length.
Fd bare_tun(const char* name) {
    Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.ifr_name, name);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) std::abort();
    return tun;
}

const char* const IP = "/usr/bin/ip";

// The same TUN request and the same ip lines in one batch, without checks.
void BM_open_by_hand_batch(benchmark::State& state) {
    // These values repeat SPEC by hand, so a change there has to be made here too. nodad skips
    // duplicate address detection for the IPv6 address.
    const std::string lines =
        "link set dev ctun0 mtu 1280\naddr add 198.18.0.1/32 dev ctun0\n"
        "addr add fd00:1:2::1/128 dev ctun0 nodad\nlink set dev ctun0 up";
    for (auto _ : state) {
        Fd tun = bare_tun("ctun0");
        // These entries appear only once the device exists, so they are written after bare_tun,
        // and before the batch brings the link up.
        for (const char* entry : {"accept_ra", "autoconf", "dad_transmits"}) {
            Fd file(::open((std::string("/proc/sys/net/ipv6/conf/ctun0/") + entry).c_str(), O_WRONLY | O_CLOEXEC));
            if (::write(file.get(), "0", 1) != 1) std::abort();
        }
        if (bench::bare_run({IP, "-force", "-batch", "-"}, lines) != 0) state.SkipWithError("ip failed");
    }
}
BENCHMARK(BM_open_by_hand_batch)->UseRealTime()->Unit(benchmark::kMillisecond);

// As one would type it: one ip run per change.
void BM_open_by_hand_commands(benchmark::State& state) {
    for (auto _ : state) {
        Fd tun = bare_tun("ctun0");
        // The results are combined with |= so that all four commands run even after a failure.
        // Unlike the batch version, this one leaves out the three /proc writes.
        int failed = bench::bare_run({IP, "link", "set", "dev", "ctun0", "mtu", "1280"});
        failed |= bench::bare_run({IP, "addr", "add", "198.18.0.1/32", "dev", "ctun0"});
        failed |= bench::bare_run({IP, "addr", "add", "fd00:1:2::1/128", "dev", "ctun0", "nodad"});
        failed |= bench::bare_run({IP, "link", "set", "dev", "ctun0", "up"});
        if (failed) state.SkipWithError("ip failed");
    }
}
BENCHMARK(BM_open_by_hand_commands)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same routes in two forms: address lists for set_routes and ready batch text for ip.
struct RouteSet {
    std::vector<Ipv4> v4;
    std::vector<Ipv6> v6;
    std::string add;
    std::string del;
};

RouteSet route_set() {
    RouteSet set;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        set.v4.push_back(support::ipv4_of(0xC6120100u + i));
        Ipv6 a = SPEC.v6;
        a.octets[14] = static_cast<std::uint8_t>(i >> 8);
        a.octets[15] = static_cast<std::uint8_t>(i + 2);
        set.v6.push_back(a);
    }
    auto line = [](std::string_view verb, const std::string& address, int length) {
        return "route " + std::string(verb) + " " + address + "/" + std::to_string(length) + " dev ctun0 proto static";
    };
    for (std::size_t i = 0; i < 1000; ++i) {
        const char* sep = i == 0 ? "" : "\n";
        set.add += sep + line("replace", to_string(set.v4[i]), 32) + "\n" + line("replace", to_string(set.v6[i]), 128);
        set.del += sep + line("del", to_string(set.v4[i]), 32) + "\n" + line("del", to_string(set.v6[i]), 128);
    }
    return set;
}

void BM_set_routes_2000(benchmark::State& state) {
    auto device = tunnel::device::open_device(SPEC);
    const RouteSet set = route_set();
    for (auto _ : state) {
        if (!link::set_routes("ctun0", set.v4, set.v6) || !link::set_routes("ctun0", {}, {}))
            state.SkipWithError("set_routes failed");
    }
}
BENCHMARK(BM_set_routes_2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ip_batch_2000(benchmark::State& state) {
    auto device = tunnel::device::open_device(SPEC);
    const RouteSet set = route_set();
    for (auto _ : state) {
        if (bench::bare_run({IP, "-force", "-batch", "-"}, set.add) != 0 ||
            bench::bare_run({IP, "-force", "-batch", "-"}, set.del) != 0)
            state.SkipWithError("ip failed");
    }
}
BENCHMARK(BM_ip_batch_2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every ip run set_routes makes, by hand: both listings before each batch.
void BM_ip_listings_and_batch_2000(benchmark::State& state) {
    auto device = tunnel::device::open_device(SPEC);
    const RouteSet set = route_set();
    auto list = [](const char* family) {
        return bench::bare_run({IP, "-o", family, "route", "show", "dev", "ctun0", "proto", "static"});
    };
    for (auto _ : state) {
        int failed = list("-4") | list("-6") | bench::bare_run({IP, "-force", "-batch", "-"}, set.add);
        failed |= list("-4") | list("-6") | bench::bare_run({IP, "-force", "-batch", "-"}, set.del);
        if (failed) state.SkipWithError("ip failed");
    }
}
BENCHMARK(BM_ip_listings_and_batch_2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The process CPU time of this process, in seconds.
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A Routes request of 2,000 as the helper makes it, add then delete,
// against `ip -force -batch -` of the same lines, alternating in a random
// order; with churn (range 1) before each of the four. Counters: medians
// in milliseconds of each, their ratios, the process CPU of the helper's
// side per request, the watch's part of the time (its snapshot and the
// checks) and the route change's (listings and batch), and the watch's
// full reads.
void BM_watched_routes_2000(benchmark::State& state) {
    auto device = tunnel::device::open_device(SPEC);
    const RouteSet set = route_set();
    std::optional<bench::Churn> churn;
    if (state.range(0) != 0) churn.emplace();
    auto watch = host::Watch::start();
    // Started and read once before the first request, as the helper does.
    if (!watch || !(*watch)->current()) {
        state.SkipWithError("the watch did not start");
        return;
    }
    const auto before = [&] {
        if (churn) (*churn)();
    };
    std::vector<double> add, del, raw_add, raw_del, cpu, watch_part, set_part;
    const auto request = [&](std::span<const Ipv4> v4, std::span<const Ipv6> v6) {
        const double cpu0 = cpu_seconds();
        std::size_t held = 0;
        const double took = bench::seconds_of([&] {
            watch_part.push_back(bench::seconds_of([&] {
                auto net = (*watch)->current();
                if (!net) std::abort();
                const host::HostNet copy = **net;
                for (const auto& a : v4) held += copy.holds(a);
                for (const auto& a : v6) held += copy.holds(a);
            }));
            set_part.push_back(bench::seconds_of([&] {
                if (held != 0 || !link::set_routes("ctun0", v4, v6)) std::abort();
            }));
        });
        cpu.push_back(cpu_seconds() - cpu0);
        return took;
    };
    const auto raw = [&](const std::string& lines) {
        return bench::seconds_of([&] {
            if (bench::bare_run({IP, "-force", "-batch", "-"}, lines) != 0) std::abort();
        });
    };
    std::mt19937 order(12345);
    for (auto _ : state) {
        double took = 0;
        const auto helper_pair = [&] {
            before();
            add.push_back(request(set.v4, set.v6));
            before();
            del.push_back(request({}, {}));
            took = add.back() + del.back();
        };
        const auto raw_pair = [&] {
            before();
            raw_add.push_back(raw(set.add));
            before();
            raw_del.push_back(raw(set.del));
        };
        if ((order() & 1) != 0) {
            helper_pair();
            raw_pair();
        } else {
            raw_pair();
            helper_pair();
        }
        state.SetIterationTime(took);
    }
    using bench::quantile;
    state.counters["add_ms"] = quantile(add, 0.5) * 1e3;
    state.counters["del_ms"] = quantile(del, 0.5) * 1e3;
    state.counters["raw_add_ms"] = quantile(raw_add, 0.5) * 1e3;
    state.counters["raw_del_ms"] = quantile(raw_del, 0.5) * 1e3;
    state.counters["add_ratio"] = quantile(add, 0.5) / quantile(raw_add, 0.5);
    state.counters["del_ratio"] = quantile(del, 0.5) / quantile(raw_del, 0.5);
    state.counters["cpu_ms"] = quantile(cpu, 0.5) * 1e3;
    state.counters["watch_ms"] = quantile(watch_part, 0.5) * 1e3;
    state.counters["set_ms"] = quantile(set_part, 0.5) * 1e3;
    state.counters["full_reads"] = static_cast<double>(host::WatchAccess::reads(**watch));
    state.counters["watch_p90_ms"] = quantile(watch_part, 0.9) * 1e3;
    state.counters["cpu_p90_ms"] = quantile(cpu, 0.9) * 1e3;
}
BENCHMARK(BM_watched_routes_2000)
    ->ArgName("churn")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
