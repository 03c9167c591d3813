// A victim's Open and Routes on a helper whose other users hold many tunnel
// routes, against the same requests on an otherwise empty helper: loaded
// users of one connection each hold 8 devices of 2,000 routes (200 IPv4 and
// 1,800 IPv6) and 256 names; the victim, another user, opens a device and
// routes 2,000 IPv6 addresses through it (two sets in turn, so every request
// changes the routes). Loaded users: 0, 1 (16,000 routes), 3 (48,000) and 63
// (the limit: 64 connections, 512 devices, 1,008,000 routes besides the
// victim's). Host firewall nft that drops, as a host would. The same victim
// requests go, in turn, to a second helper in the same namespace that holds
// nothing else: its mean is the counter empty_ms, and ratio is loaded over
// empty. Also the loaded helper's resident memory (VmRSS) and its high-water
// mark (VmHWM) at each load.
//
//   tunnel/tests/support/nsrun build/tunnel/scale_bench
//   CORVANE_SCALE_USERS=0,1,3 CORVANE_HELPER=old/corvane-tunnel-helper nsrun build/tunnel/scale_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int DEVICES_EACH = 8;
constexpr int V4_EACH = 200;
constexpr int V6_EACH = 1800;
constexpr int NAMES_EACH = 256;
constexpr uid_t LOADED_UID = 5000;

std::string v4_text(std::uint32_t n) {
    return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

// What a reply says, for messages.
std::string what(const Reply& reply) {
    if (const auto* refused = std::get_if<Reply::Refused>(&reply.value)) return "refused: " + refused->message;
    if (const auto* held = std::get_if<Reply::Held>(&reply.value))
        return fmt::format("held {} + {}", held->held.v4.size(), held->held.v6.size());
    return fmt::format("reply {}", reply.value.index());
}

struct Loaded {
    tunnel::Fd connection;
    std::vector<tunnel::Fd> devices;
};

// The same victim twice: on the loaded helper, and on a second helper in the
// same namespace that nobody else uses (the baseline, measured in turn).
struct Victim {
    RunningHelper* helper = nullptr;
    tunnel::Fd connection;
    std::string device;
    std::string own4;
    std::string own6;
    int net6 = 0;  // routes from fd00:{net6}:0:{1,2}::
};

struct World {
    std::unique_ptr<RunningHelper> empty;
    std::unique_ptr<RunningHelper> helper;
    std::vector<Loaded> users;
    Victim victims[2];  // on the empty helper, on the loaded one
};

World* world = nullptr;

// Ends the run with the helper's last lines.
void give_up(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    if (world && world->helper) {
        const auto lines = world->helper->lines();
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "  | %s\n", lines[i].c_str());
    }
    std::abort();
}

// The answer to one request, waiting as long as it takes (the helper this
// is measured against may need many seconds).
support::Received ask_long(const tunnel::Fd& socket, const Request& request) {
    auto bytes = Request::encode(request);
    if (!bytes) give_up("a request cannot be encoded");
    support::send_bytes(socket, *bytes);
    auto got = support::receive(socket, std::chrono::seconds(600));
    if (!got) give_up("no reply");
    // Drains their standard error, which would fill and stall them.
    (void)world->helper->lines();
    (void)world->empty->lines();
    return std::move(*got);
}

// User u's device d: own addresses 198.19.254.0/23 and fd00:1:i::1, routes
// from 198.18.0.0 and in its own /48, i = u * 8 + d.
void load_user(int u) {
    Loaded loaded;
    loaded.connection = support::connect_as(world->helper->socket_path(), LOADED_UID + static_cast<uid_t>(u));
    std::vector<tunnel::names::NameEntry> names;
    for (int d = 0; d < DEVICES_EACH; ++d) {
        const int i = u * DEVICES_EACH + d;
        const std::string name = fmt::format("ctunl{}x{}", u, d);
        const std::string own4 = v4_text(0xC613FE00u + static_cast<std::uint32_t>(i));
        const std::string own6 = fmt::format("fd00:1:{:x}::1", i);
        auto opened = ask_long(loaded.connection, open_request(name, own4.c_str(), own6.c_str()));
        if (opened.fds.size() != 1) {
            std::fprintf(stderr, "open %s: %s\n", name.c_str(), what(opened.reply).c_str());
            std::abort();
        }
        loaded.devices.push_back(std::move(opened.fds[0]));
        std::vector<std::string> routes;
        for (int r = 0; r < V4_EACH; ++r)
            routes.push_back(v4_text(0xC6120000u + static_cast<std::uint32_t>(i * V4_EACH + r)));
        for (int r = 0; r < V6_EACH; ++r) routes.push_back(fmt::format("fd00:1:{:x}:1::{:x}", i, r + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(260));  // 4 route requests a second
        auto routed = ask_long(loaded.connection, routes_request(name, routes));
        if (!std::holds_alternative<Reply::Done>(routed.reply.value)) {
            std::fprintf(stderr, "routes of %s: %s\n", name.c_str(), what(routed.reply).c_str());
            std::abort();
        }
        for (int n = d; n < NAMES_EACH; n += DEVICES_EACH) {
            const std::string a = v4_text(0xC6120000u + static_cast<std::uint32_t>(i * V4_EACH + n % V4_EACH));
            names.push_back(tunnel::names::NameEntry{fmt::format("n{}", n), fmt::format("u{}", u),
                                                     *tunnel::parse_ipv4(a), std::nullopt});
        }
    }
    (void)ask_long(loaded.connection, names_request(names));
    world->users.push_back(std::move(loaded));
}

void grow_to(int users) {
    if (!world) {
        must(fmt::format("nft -f - <<'EOF'\n{}\nEOF", NFT_DROPS));
        world = new World;
        // Both sweep at start, before either holds a device.
        world->empty = std::make_unique<RunningHelper>(std::vector<std::string>{"--no-resolved"});
        world->helper = std::make_unique<RunningHelper>(std::vector<std::string>{"--no-resolved"});
        world->victims[0] = {world->empty.get(), support::connect_as(world->empty->socket_path(), ALICE),
                             "ctunvempty",       "198.19.253.1",
                             "fd00:2::1",        2};
        world->victims[1] = {world->helper.get(), support::connect_as(world->helper->socket_path(), ALICE),
                             "ctunvloaded",       "198.19.253.2",
                             "fd00:3::1",         3};
    }
    while (static_cast<int>(world->users.size()) < users) {
        load_user(static_cast<int>(world->users.size()));
        std::fprintf(stderr, "loaded %zu users\n", world->users.size());
    }
}

void memory(benchmark::State& state) {
    state.counters["rss_mb"] = static_cast<double>(support::status_field(world->helper->pid(), "VmRSS:")) / 1024.0;
    state.counters["hwm_mb"] = static_cast<double>(support::status_field(world->helper->pid(), "VmHWM:")) / 1024.0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The loaded victim's time is the benchmark's; the empty helper's, asked in
// turn (first on even iterations, second on odd ones), is a counter, with
// the ratio of the two means.
void report(benchmark::State& state, double empty, double loaded) {
    const double n = static_cast<double>(state.iterations());
    state.counters["empty_ms"] = empty * 1000.0 / n;
    state.counters["ratio"] = empty > 0 ? loaded / empty : 0;
    memory(state);
}

void BM_VictimOpen(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    double total[2] = {0, 0};
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            Victim& v = world->victims[(k + round) % 2];
            const auto start = Clock::now();
            auto opened = ask_long(v.connection, open_request(v.device, v.own4.c_str(), v.own6.c_str()));
            const double took = seconds_since(start);
            total[&v - world->victims] += took;
            if (&v == &world->victims[1]) state.SetIterationTime(took);
            if (opened.fds.size() != 1) state.SkipWithError(what(opened.reply).c_str());
            (void)ask_long(v.connection, close_request(v.device));
        }
        ++round;
        std::this_thread::sleep_for(std::chrono::milliseconds(260));
    }
    report(state, total[0], total[1]);
}

void BM_VictimRoutes(benchmark::State& state) {
    grow_to(static_cast<int>(state.range(0)));
    std::vector<std::string> sets[2][2];
    std::vector<tunnel::Fd> devices;
    for (int k = 0; k < 2; ++k) {
        Victim& v = world->victims[k];
        auto opened = ask_long(v.connection, open_request(v.device, v.own4.c_str(), v.own6.c_str()));
        if (opened.fds.size() != 1) {
            state.SkipWithError(what(opened.reply).c_str());
            return;
        }
        devices.push_back(std::move(opened.fds[0]));
        for (int s = 0; s < 2; ++s)
            for (int r = 0; r < 2000; ++r)
                sets[k][s].push_back(fmt::format("fd00:{}:0:{}::{:x}", v.net6, s + 1, r + 1));
    }
    double total[2] = {0, 0};
    int round = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(260));  // 4 route requests a second
        for (int j = 0; j < 2; ++j) {
            const int k = (j + round) % 2;
            Victim& v = world->victims[k];
            const auto start = Clock::now();
            auto routed = ask_long(v.connection, routes_request(v.device, sets[k][round % 2]));
            const double took = seconds_since(start);
            total[k] += took;
            if (k == 1) state.SetIterationTime(took);
            if (!std::holds_alternative<Reply::Done>(routed.reply.value))
                state.SkipWithError(what(routed.reply).c_str());
        }
        ++round;
    }
    for (auto& v : world->victims) (void)ask_long(v.connection, close_request(v.device));
    report(state, total[0], total[1]);
}

const int registered = [] {
    std::vector<int> sizes = {0, 1, 3, 63};
    if (const char* given = std::getenv("CORVANE_SCALE_USERS")) {
        sizes.clear();
        std::stringstream list(given);
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
    }
    for (const int users : sizes) {
        benchmark::RegisterBenchmark(fmt::format("BM_VictimOpen/users:{}", users).c_str(), BM_VictimOpen)
            ->Arg(users)
            ->UseManualTime()
            ->Iterations(8)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(fmt::format("BM_VictimRoutes/users:{}", users).c_str(), BM_VictimRoutes)
            ->Arg(users)
            ->UseManualTime()
            ->Iterations(8)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
