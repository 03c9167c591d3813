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

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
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

// A CPU clock's time so far, in seconds.
double cpu_seconds(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU clock of a whole process (all threads, ended ones too).
clockid_t process_clock(pid_t pid) { return static_cast<clockid_t>(((~static_cast<unsigned>(pid)) << 3) | 2); }

// The helper's CPU time so far, in seconds.
double helper_cpu(pid_t pid) { return cpu_seconds(process_clock(pid)); }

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

// Open on a host whose nft firewall drops what it does not know and where
// firewall-cmd is not installed: the helper (and, when CORVANE_BASE_HELPER
// names another build, that one too) against its exact programs and the TUN
// request by hand, all three in a random order in every repetition. Besides
// the wall time of each, the helper's own CPU time per request (its process
// clock, all threads) and the by-hand run's.
struct NftWorld {
    struct Arm {
        std::unique_ptr<support::RunningHelper> helper;
        tunnel::Fd client;
        std::string device;
        std::vector<double> wall;
        std::vector<double> cpu;
    };
    std::vector<Arm> arms;
};

NftWorld& nft_world() {
    static NftWorld* w = [] {
        if (!support::in_private_namespaces()) {
            std::fprintf(stderr, "run this under tunnel/tests/support/nsrun\n");
            std::exit(1);
        }
        support::hide("/usr/bin", "firewall-cmd");
        support::nft_load(NFT_DROPS);
        auto* made = new NftWorld;
        const char* base = std::getenv("CORVANE_BASE_HELPER");
        const char* own = std::getenv("CORVANE_HELPER");
        std::vector<std::string> binaries = {own != nullptr ? own : ""};
        if (base != nullptr && *base != '\0') binaries.emplace_back(base);
        int n = 0;
        for (const auto& binary : binaries) {
            // RunningHelper reads CORVANE_HELPER as it starts the process.
            if (!binary.empty()) ::setenv("CORVANE_HELPER", binary.c_str(), 1);
            NftWorld::Arm arm;
            arm.helper = std::make_unique<support::RunningHelper>(std::vector<std::string>{"--no-resolved"});
            arm.client = connect_as(arm.helper->socket_path(), static_cast<uid_t>(4000 + n));
            arm.device = fmt::format("ctun{}", n);
            made->arms.push_back(std::move(arm));
            ++n;
        }
        if (own != nullptr)
            ::setenv("CORVANE_HELPER", own, 1);
        else
            ::unsetenv("CORVANE_HELPER");
        return made;
    }();
    return *w;
}

// The document the helper hands `nft -j -f -` for a device on this firewall:
// its accept rule, then its table with the reverse-path rule.
std::string nft_allow_document(const std::string& dev) {
    const std::array<std::string, 2> parts{
        fmt::format(
            R"({{"nftables":[{{"insert":{{"rule":{{"chain":"input","comment":"corvane-tunnel:{0}","expr":[{{"match":{{"left":{{"meta":{{"key":"iifname"}}}},"op":"==","right":"{0}"}}}},{{"accept":null}}],"family":"inet","table":"filter"}}}}}}]}})",
            dev),
        fmt::format(
            R"({{"nftables":[{{"add":{{"table":{{"family":"inet","name":"corvane_tunnel"}}}}}},{{"add":{{"chain":{{"family":"inet","hook":"prerouting","name":"prerouting","policy":"accept","prio":-300,"table":"corvane_tunnel","type":"filter"}}}}}},{{"add":{{"rule":{{"chain":"prerouting","comment":"corvane-tunnel:{0}","expr":[{{"match":{{"left":{{"meta":{{"key":"iifname"}}}},"op":"==","right":"{0}"}}}},{{"match":{{"left":{{"fib":{{"flags":["saddr","iif"],"result":"oif"}}}},"op":"==","right":false}}}},{{"drop":null}}],"family":"inet","table":"corvane_tunnel"}}}}}}]}})",
            dev)};
    // One document: the first's commands, then the second's.
    constexpr std::string_view head = R"({"nftables":[)";
    return parts[0].substr(0, parts[0].size() - 2) + "," + parts[1].substr(head.size());
}

void BM_OpenNft(benchmark::State& state) {
    auto& w = nft_world();
    const char* const NFT = "/usr/sbin/nft";
    const std::string dev = "ctun7";
    const std::string lines = fmt::format(
        "link set dev {0} mtu 1280\naddr add 198.18.0.7/32 dev {0}\naddr add fd00:7::1/128 dev {0} nodad\n"
        "link set dev {0} up",
        dev);
    const std::string document = nft_allow_document(dev);
    const std::string restore =
        "flush chain inet filter input\nadd rule inet filter input iifname \"lo\" accept\n"
        "delete table inet corvane_tunnel\n";
    std::vector<double> hand_wall, hand_cpu;
    std::mt19937 order(12345);
    std::vector<std::size_t> turns(w.arms.size() + 1);
    auto last_open = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < turns.size(); ++i) turns[i] = i;
        std::shuffle(turns.begin(), turns.end(), order);
        double own = 0;
        for (const std::size_t turn : turns) {
            if (turn == w.arms.size()) {
                const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
                tunnel::Fd tun;
                const double took = bench::seconds_of([&] {
                    tun = bare_tun(dev);
                    tunnel::Fd rp(
                        ::open(("/proc/sys/net/ipv4/conf/" + dev + "/rp_filter").c_str(), O_WRONLY | O_CLOEXEC));
                    if (::write(rp.get(), "1", 1) != 1) std::abort();
                    for (const char* entry : {"accept_ra", "autoconf", "dad_transmits"}) {
                        tunnel::Fd file(
                            ::open(("/proc/sys/net/ipv6/conf/" + dev + "/" + entry).c_str(), O_WRONLY | O_CLOEXEC));
                        if (::write(file.get(), "0", 1) != 1) std::abort();
                    }
                    bench::bare_run({IP, "-force", "-batch", "-"}, lines);
                    bench::bare_run({NFT, "-j", "list", "ruleset"});
                    bench::bare_run({NFT, "-j", "-f", "-"}, document);
                });
                hand_cpu.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
                hand_wall.push_back(took);
                // Untimed: the device goes with its descriptor, the rules by hand.
                tun.reset();
                bench::bare_run({NFT, "-f", "-"}, restore);
                continue;
            }
            auto& arm = w.arms[turn];
            // The session allows four openings a second.
            std::this_thread::sleep_until(last_open + std::chrono::milliseconds(260));
            const clockid_t clock = process_clock(arm.helper->pid());
            std::optional<support::Received> got;
            const double cpu0 = cpu_seconds(clock);
            const double took =
                bench::seconds_of([&] { got = ask(arm.client, open_request(arm.device, "198.18.0.1", "fd00:1::1")); });
            arm.cpu.push_back(cpu_seconds(clock) - cpu0);
            last_open = std::chrono::steady_clock::now();
            if (!std::holds_alternative<Reply::Created>(got->reply.value)) state.SkipWithError("not created");
            arm.wall.push_back(took);
            if (turn == 0) own = took;
            (void)ask(arm.client, close_request(arm.device));
        }
        state.SetIterationTime(own);
    }
    auto ms = [](const std::vector<double>& xs, double q) { return bench::quantile(xs, q) * 1e3; };
    const double hand = ms(hand_wall, 0.5);
    state.counters["hand_ms"] = hand;
    state.counters["hand_cpu_ms"] = ms(hand_cpu, 0.5);
    for (std::size_t i = 0; i < w.arms.size(); ++i) {
        const std::string name = i == 0 ? "" : "base_";
        const double median = ms(w.arms[i].wall, 0.5);
        state.counters[name + "median_ms"] = median;
        state.counters[name + "p90_ms"] = ms(w.arms[i].wall, 0.9);
        state.counters[name + "cpu_ms"] = ms(w.arms[i].cpu, 0.5);
        state.counters[name + "share"] = hand > 0 ? median / hand - 1 : 0;
    }
}
BENCHMARK(BM_OpenNft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
