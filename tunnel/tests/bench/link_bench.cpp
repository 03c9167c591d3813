// Opening a tunnel device and changing 2000 routes, against the same ip
// commands run by hand in the same run. Runs inside nsrun.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "device.hpp"
#include "link.hpp"
#include "spawn.hpp"
#include "library_support.hpp"

namespace {

using namespace tunnel;

const DeviceSpec SPEC{"ctun0", *parse_ipv6("fd00:1:2::1"), *parse_ipv4("198.18.0.1"), 1280};

void BM_open(benchmark::State& state) {
    for (auto _ : state) {
        auto opened = tunnel::device::open_device(SPEC);
        if (!opened) state.SkipWithError(opened.error().text.c_str());
        // Closing the descriptor deletes the device: part of every round.
    }
}
BENCHMARK(BM_open)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    const std::string lines =
        "link set dev ctun0 mtu 1280\naddr add 198.18.0.1/32 dev ctun0\n"
        "addr add fd00:1:2::1/128 dev ctun0 nodad\nlink set dev ctun0 up";
    for (auto _ : state) {
        Fd tun = bare_tun("ctun0");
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
        int failed = bench::bare_run({IP, "link", "set", "dev", "ctun0", "mtu", "1280"});
        failed |= bench::bare_run({IP, "addr", "add", "198.18.0.1/32", "dev", "ctun0"});
        failed |= bench::bare_run({IP, "addr", "add", "fd00:1:2::1/128", "dev", "ctun0", "nodad"});
        failed |= bench::bare_run({IP, "link", "set", "dev", "ctun0", "up"});
        if (failed) state.SkipWithError("ip failed");
    }
}
BENCHMARK(BM_open_by_hand_commands)->UseRealTime()->Unit(benchmark::kMillisecond);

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

}  // namespace
