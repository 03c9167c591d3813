// Whole requests through the running helper against the host programs they
// run, alternating in every repetition: Open, Close, Routes of 2000 addresses
// and Names of 256 entries from a client, and beside each the same `ip` runs
// the helper makes for it (the command lines and inputs that scripts/perf-report
// records), each a bare posix_spawn and wait. The helper's own share of a
// request is its time minus its baseline's. The helper runs with
// --no-firewall here; scripts/perf-report measures the same requests with
// the firewall on, at scale, and the helper's memory. Needs root and the test
// namespaces:
//
//   tunnel/tests/support/nsrun build/tunnel/requests_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "e2e.hpp"
#include "spawn.hpp"

namespace {

using namespace e2e;

const char* const IP = "/usr/sbin/ip";

struct World {
    std::unique_ptr<support::RunningHelper> helper;
    tunnel::Fd client;
};

World& world() {
    static World* w = [] {
        if (!support::in_private_namespaces()) {
            std::fprintf(stderr, "run this under tunnel/tests/support/nsrun\n");
            std::exit(1);
        }
        auto* made = new World;
        made->helper =
            std::make_unique<support::RunningHelper>(std::vector<std::string>{"--no-firewall", "--no-resolved"});
        made->client = connect_as(made->helper->socket_path(), 4000);
        return made;
    }();
    return *w;
}

// A TUN device as the helper makes it, by hand: it goes when the descriptor closes.
tunnel::Fd bare_tun(const std::string& name) {
    tunnel::Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) std::abort();
    return tun;
}

// The ip runs of each request, as the helper makes them.
double open_programs(const std::string& dev) {
    const std::string lines = fmt::format(
        "link set dev {0} mtu 1280\naddr add 198.18.0.7/32 dev {0}\naddr add fd00:7::1/128 dev {0} nodad\n"
        "link set dev {0} up\n",
        dev);
    return bench::seconds_of([&] {
        bench::bare_run({IP, "-o", "-4", "addr", "show"});
        bench::bare_run({IP, "-force", "-batch", "-"}, lines);
    });
}

std::string route_lines(const std::string& dev, const std::vector<std::string>& from,
                        const std::vector<std::string>& to) {
    std::string out;
    for (const auto& a : from) out += fmt::format("route del {}/32 dev {} proto static\n", a, dev);
    for (const auto& a : to) out += fmt::format("route replace {}/32 dev {} proto static\n", a, dev);
    return out;
}

double routes_programs(const std::string& dev, const std::string& lines) {
    return bench::seconds_of([&] {
        bench::bare_run({IP, "-o", "-4", "addr", "show"});
        bench::bare_run({IP, "-o", "-4", "route", "show", "dev", dev.c_str(), "proto", "static"});
        bench::bare_run({IP, "-o", "-6", "route", "show", "dev", dev.c_str(), "proto", "static"});
        bench::bare_run({IP, "-force", "-batch", "-"}, lines);
    });
}

// The helper's CPU time so far, all threads, in seconds.
double helper_cpu(pid_t pid) {
    timespec t{};
    if (::clock_gettime(static_cast<clockid_t>(((~static_cast<unsigned>(pid)) << 3) | 2), &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// cpu_ms: the helper's own CPU per Open.
void BM_Open(benchmark::State& state) {
    auto& w = world();
    std::vector<double> cpu;
    bench::interleaved(
        state,
        [&] {
            // The session allows four openings a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
            std::optional<support::Received> got;
            const double cpu0 = helper_cpu(w.helper->pid());
            const double took =
                bench::seconds_of([&] { got = ask(w.client, open_request("ctun0", "198.18.0.1", "fd00:1::1")); });
            cpu.push_back(helper_cpu(w.helper->pid()) - cpu0);
            if (!std::holds_alternative<Reply::Created>(got->reply.value)) {
                const auto* refused = std::get_if<Reply::Refused>(&got->reply.value);
                state.SkipWithError(("not created: " + (refused ? refused->message : std::string("held"))).c_str());
            }
            (void)ask(w.client, close_request("ctun0"));
            return took;
        },
        [&] {
            // The device exists before the programs run; the helper's TUN
            // request and /proc/sys writes are its own share.
            tunnel::Fd tun = bare_tun("ctun7");
            return open_programs("ctun7");
        });
    state.counters["cpu_ms"] = bench::quantile(cpu, 0.5) * 1e3;
    state.counters["cpu_p90_ms"] = bench::quantile(cpu, 0.9) * 1e3;
}
BENCHMARK(BM_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Close(benchmark::State& state) {
    auto& w = world();
    bench::interleaved(
        state,
        [&] {
            auto got = ask(w.client, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
            return bench::seconds_of([&] {
                if (!std::holds_alternative<Reply::Done>(ask(w.client, close_request("ctun0")).reply.value))
                    state.SkipWithError("not closed");
            });
        },
        [&] {
            tunnel::Fd tun = bare_tun("ctun7");
            open_programs("ctun7");
            return bench::seconds_of([] { bench::bare_run({IP, "link", "del", "dev", "ctun7"}); });
        });
}
BENCHMARK(BM_Close)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

std::vector<std::string> addresses(int base) {
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) out.push_back(fmt::format("198.19.{}.{}", base + i / 256, i % 256));
    return out;
}

// Every request moves all 2000 routes to the other set; with churn (range
// 1) before each request and each baseline. cpu_ms: the helper's own CPU
// per request.
void BM_Routes2000(benchmark::State& state) {
    auto& w = world();
    const auto opened = ask(w.client, open_request("ctun1", "198.18.0.1", "fd00:1::1"));
    if (!std::holds_alternative<Reply::Created>(opened.reply.value)) {
        const auto* refused = std::get_if<Reply::Refused>(&opened.reply.value);
        state.SkipWithError(("open refused: " + (refused ? refused->message : std::string("held"))).c_str());
        return;
    }
    const auto a = addresses(0);
    const auto b = addresses(100);
    (void)ask(w.client, routes_request("ctun1", a));
    // The baseline's device routes sets of its own: routes of the same
    // addresses outside the helper's devices would be held against it.
    const auto c = addresses(20);
    const auto d = addresses(40);
    tunnel::Fd tun = bare_tun("ctun7");
    open_programs("ctun7");
    bench::bare_run({IP, "-force", "-batch", "-"}, route_lines("ctun7", {}, c));
    const std::string c_to_d = route_lines("ctun7", c, d);
    const std::string d_to_c = route_lines("ctun7", d, c);
    bool flip = false;
    bool base_flip = false;
    std::optional<bench::Churn> churn;
    if (state.range(0) != 0) churn.emplace();
    std::vector<double> cpu;
    bench::interleaved(
        state,
        [&] {
            // The session allows four route changes a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
            if (churn) (*churn)();
            const Request request = routes_request("ctun1", flip ? a : b);
            flip = !flip;
            const double cpu0 = helper_cpu(w.helper->pid());
            const double took = bench::seconds_of([&] {
                const auto got = ask(w.client, request);
                if (const auto* refused = std::get_if<Reply::Refused>(&got.reply.value))
                    state.SkipWithError(("routes refused: " + refused->message).c_str());
                else if (!std::holds_alternative<Reply::Done>(got.reply.value))
                    state.SkipWithError("routes held");
            });
            cpu.push_back(helper_cpu(w.helper->pid()) - cpu0);
            return took;
        },
        [&] {
            if (churn) (*churn)();
            const double took = routes_programs("ctun7", base_flip ? d_to_c : c_to_d);
            base_flip = !base_flip;
            return took;
        });
    state.counters["cpu_ms"] = bench::quantile(cpu, 0.5) * 1e3;
    state.counters["cpu_p90_ms"] = bench::quantile(cpu, 0.9) * 1e3;
    (void)ask(w.client, close_request("ctun1"));
}
BENCHMARK(BM_Routes2000)
    ->ArgName("churn")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Names run no program: the baseline is the socket round trip of a request
// the helper refuses at once (Close of a device it never made).
void BM_Names256(benchmark::State& state) {
    auto& w = world();
    (void)ask(w.client, open_request("ctun2", "198.18.0.1", "fd00:1::1"));
    (void)ask(w.client, routes_request("ctun2", addresses(0)));
    std::vector<tunnel::names::NameEntry> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(tunnel::names::NameEntry{fmt::format("n{}", i), "bench",
                                                   *tunnel::parse_ipv4(fmt::format("198.19.0.{}", i)), std::nullopt});
    const Request names{Request::Names{entries}};
    bench::interleaved(
        state,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
            return bench::seconds_of([&] {
                if (!std::holds_alternative<Reply::Named>(ask(w.client, names).reply.value))
                    state.SkipWithError("names refused");
            });
        },
        [&] { return bench::seconds_of([&] { (void)ask(w.client, close_request("ctun99")); }); });
    (void)ask(w.client, close_request("ctun2"));
}
BENCHMARK(BM_Names256)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
