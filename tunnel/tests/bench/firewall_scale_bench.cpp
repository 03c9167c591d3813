// The helper's own CPU time per Open and per Close of one device on a helper
// that holds 512 devices (each with its nft accept rule and its reverse-path
// rule) against the same requests on an empty helper, on an nft host that
// drops and has no firewall-cmd. Every helper runs in a network and mount
// namespace of its own, so the empty one lists an empty ruleset. The CPU
// time is the helper process's CPU clock (all its threads) read before the
// request and once its reply came and the helper went quiet again, medians
// of the iterations; what nft and ip spend is theirs, not the helper's. Loaded devices get 100 IPv4 and
// 100 IPv6 routes each (CORVANE_SCALE_ROUTES=0 leaves them out); 20
// iterations unless CORVANE_SCALE_ITERATIONS says otherwise.
//
//   tunnel/tests/support/nsrun taskset -c 0-2 build/tunnel/firewall_scale_bench
//   CORVANE_HELPERS=old=/tmp/old/corvane-tunnel-helper,new=build/tunnel/corvane-tunnel-helper
//     tunnel/tests/support/nsrun taskset -c 0-2 build/tunnel/firewall_scale_bench  (one line)
//
// With CORVANE_HELPERS every build gets its empty and its loaded helper and
// all are asked in turn in every iteration, so builds compare in one run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int CONNECTIONS = 64;
constexpr int DEVICES_EACH = 8;
constexpr uid_t LOADED_UID = 5000;

std::string v4_text(std::uint32_t n) {
    return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
}

// The process's CPU time (all threads, ended ones included), in seconds.
double cpu_seconds(pid_t pid) {
    timespec t{};
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2u);
    if (::clock_gettime(clock, &t) != 0) give_up("the helper's CPU clock cannot be read");
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A helper alone in a network namespace (its own /sys, lo up, the dropping
// nft firewall).
std::unique_ptr<RunningHelper> isolated_helper(const std::string& binary) {
    ::setenv("CORVANE_HELPER", binary.c_str(), 1);
    const std::string inner = fmt::format(
        "set -e\nmount -t sysfs sysfs /sys\nip link set lo up\nnft -f - <<'NFT'\n{}\nNFT\nexec \"$@\"", NFT_DROPS);
    return std::make_unique<RunningHelper>(
        std::vector<std::string>{"--no-resolved"}, true,
        std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/bash", "-c",
                                 inner, "helper"});
}

support::Received ask_long(RunningHelper& helper, const tunnel::Fd& socket, const Request& request) {
    auto bytes = Request::encode(request);
    if (!bytes) give_up("a request cannot be encoded");
    support::send_bytes(socket, *bytes);
    auto got = support::receive(socket, std::chrono::seconds(120));
    if (!got) give_up("no reply");
    (void)helper.lines();  // drains its standard error, which would fill and stall it
    return std::move(*got);
}

struct Side {
    std::unique_ptr<RunningHelper> helper;
    std::vector<tunnel::Fd> connections;
    std::vector<tunnel::Fd> devices;
    tunnel::Fd victim;
    // Per iteration: CPU and wall time of Open and of Close, in seconds.
    std::vector<double> open_cpu, close_cpu, open_wall, close_wall;
};

struct Build {
    std::string label;
    Side empty, loaded;
};

std::vector<Build>* builds = nullptr;

void open_device(Side& side, const tunnel::Fd& connection, const std::string& name, int i, bool routed) {
    const std::string own4 = v4_text(0xC613F000u + static_cast<std::uint32_t>(i));
    const std::string own6 = fmt::format("fd00:1:{:x}::1", i);
    auto opened = ask_long(*side.helper, connection, open_request(name, own4.c_str(), own6.c_str()));
    if (opened.fds.size() != 1) {
        const auto* refused = std::get_if<Reply::Refused>(&opened.reply.value);
        give_up("open " + name + ": " + (refused ? refused->message : std::string("no device")));
    }
    side.devices.push_back(std::move(opened.fds[0]));
    if (!routed) return;
    std::vector<std::string> routes;
    for (int r = 0; r < 100; ++r) routes.push_back(v4_text(0xC6120000u + static_cast<std::uint32_t>(i * 100 + r)));
    for (int r = 0; r < 100; ++r) routes.push_back(fmt::format("fd00:1:{:x}:1::{:x}", i, r + 1));
    auto done = ask_long(*side.helper, connection, routes_request(name, routes));
    if (!std::holds_alternative<Reply::Done>(done.reply.value)) give_up("routes of " + name + " failed");
}

// 63 connections of 8 devices and 7 more on the victim's: 512 devices
// while the victim's is open.
void load(Side& side) {
    const char* routes = std::getenv("CORVANE_SCALE_ROUTES");
    const bool routed = routes == nullptr || std::string_view(routes) != "0";
    side.victim = support::connect_as(side.helper->socket_path(), ALICE);
    for (int c = 0; c < CONNECTIONS - 1; ++c)
        side.connections.push_back(support::connect_as(side.helper->socket_path(), LOADED_UID + static_cast<uid_t>(c)));
    // A round over all connections per device, which keeps each under its
    // limit of four openings a second.
    for (int d = 0; d < DEVICES_EACH; ++d) {
        for (int c = 0; c < CONNECTIONS; ++c) {
            const bool last = c == CONNECTIONS - 1;
            if (last && d == DEVICES_EACH - 1) continue;
            open_device(side, last ? side.victim : side.connections[static_cast<std::size_t>(c)],
                        fmt::format("ctunl{}x{}", c, d), c * DEVICES_EACH + d, routed);
        }
    }
}

// The helper's CPU clock once it has been quiet for a while: what it does
// after its reply for the request (a notification drained) is the request's.
double settled_cpu(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return cpu_seconds(pid);
}

// The median: a maintenance pass (every 2 s, the firewall looked at again
// after each change) that falls into one request's window does not count.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void cycle(Side& side) {
    const pid_t pid = side.helper->pid();
    const double before = settled_cpu(pid);
    auto start = Clock::now();
    auto opened = ask_long(*side.helper, side.victim, open_request("ctunvictim", "198.19.253.1", "fd00:2::1"));
    side.open_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (opened.fds.size() != 1) give_up("the victim's open failed");
    const double open = settled_cpu(pid);
    start = Clock::now();
    auto closed = ask_long(*side.helper, side.victim, close_request("ctunvictim"));
    side.close_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!std::holds_alternative<Reply::Done>(closed.reply.value)) give_up("the victim's close failed");
    const double close = settled_cpu(pid);
    side.open_cpu.push_back(open - before);
    side.close_cpu.push_back(close - open);
}

void set_up() {
    builds = new std::vector<Build>;
    support::hide("/usr/bin", "firewall-cmd");
    std::vector<std::pair<std::string, std::string>> binaries;
    if (const char* given = std::getenv("CORVANE_HELPERS")) {
        std::stringstream list(given);
        for (std::string item; std::getline(list, item, ',');) {
            const auto eq = item.find('=');
            if (eq == std::string::npos) give_up("CORVANE_HELPERS: label=path,...");
            binaries.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
    } else {
        binaries.emplace_back("built", CORVANE_HELPER_BINARY);
    }
    for (const auto& [label, path] : binaries) {
        Build& b = builds->emplace_back();
        b.label = label;
        b.empty.helper = isolated_helper(path);
        b.empty.victim = support::connect_as(b.empty.helper->socket_path(), ALICE);
        b.loaded.helper = isolated_helper(path);
        const auto start = Clock::now();
        load(b.loaded);
        std::fprintf(stderr, "%s: loaded 511 devices in %.0f s\n", label.c_str(),
                     std::chrono::duration<double>(Clock::now() - start).count());
        std::fflush(stderr);
    }
    // Once each, unmeasured.
    for (Build& b : *builds) {
        cycle(b.empty);
        cycle(b.loaded);
    }
    for (Build& b : *builds)
        for (Side* side : {&b.empty, &b.loaded})
            for (auto* list : {&side->open_cpu, &side->close_cpu, &side->open_wall, &side->close_wall}) list->clear();
}

// Every iteration asks every helper in turn, starting one further each time.
void BM_OpenCloseCpu(benchmark::State& state) {
    if (!builds) set_up();
    std::vector<Side*> sides;
    for (Build& b : *builds) sides.insert(sides.end(), {&b.empty, &b.loaded});
    std::size_t round = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t k = 0; k < sides.size(); ++k) cycle(*sides[(k + round) % sides.size()]);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ++round;
    }
    for (const Build& b : *builds) {
        const auto counter = [&](const std::string& name, double value) { state.counters[b.label + "_" + name] = value; };
        counter("open_cpu_ms", median(b.loaded.open_cpu) * 1000);
        counter("open_cpu_empty_ms", median(b.empty.open_cpu) * 1000);
        counter("open_cpu_ratio", median(b.loaded.open_cpu) / median(b.empty.open_cpu));
        counter("close_cpu_ms", median(b.loaded.close_cpu) * 1000);
        counter("close_cpu_empty_ms", median(b.empty.close_cpu) * 1000);
        counter("close_cpu_ratio", median(b.loaded.close_cpu) / median(b.empty.close_cpu));
        counter("open_wall_ms", median(b.loaded.open_wall) * 1000);
        counter("open_wall_empty_ms", median(b.empty.open_wall) * 1000);
        counter("close_wall_ms", median(b.loaded.close_wall) * 1000);
        counter("close_wall_empty_ms", median(b.empty.close_wall) * 1000);
    }
}

const int registered = [] {
    const char* given = std::getenv("CORVANE_SCALE_ITERATIONS");
    benchmark::RegisterBenchmark("BM_OpenCloseCpu", BM_OpenCloseCpu)
        ->UseManualTime()
        ->Iterations(given != nullptr ? std::atoi(given) : 20)
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
