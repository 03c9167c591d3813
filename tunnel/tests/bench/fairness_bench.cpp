// What one user's load costs the others, measured on the running helper, each
// figure beside its baseline of the same run:
//
//   admission  the time from connect until the helper logs the 64th connection
//              as connected, while 63 connections of 8 users loop through Open,
//              Routes (200 addresses), Names and Close; baseline: 63 idle ones
//   victim     a user with one connection doing Open, Routes (10) and Close
//              while another user churns Open, Routes (2000) and Close on 8
//              connections; baseline: the victim alone
//   flood      lines the helper writes while one user (root) connects in a loop
//              for 10 s with its 8 connections taken
//
// Needs root and the test namespaces; CORVANE_HELPER runs another
// build of the helper:
//
//   tunnel/tests/support/nsrun build/tunnel/fairness_bench [admission|victim|flood]...
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "e2e.hpp"
#include "seqpacket.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
    double median = 0, p95 = 0, max = 0;
};
Summary summary(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

std::vector<std::string> addresses(int connection, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(fmt::format("198.{}.{}.{}", 18 + connection / 32, (connection % 32) * 8 + i / 250, 1 + i % 250));
    return out;
}

// One connection's loop through its requests until `stop`.
void cycle(const tunnel::Fd& socket, int connection, int routes, bool names, const std::atomic<bool>& stop,
           std::vector<double>* latencies = nullptr) {
    const std::string name = fmt::format("ctun{}", connection);
    const std::string v4 = fmt::format("198.{}.{}.254", 18 + connection / 32, (connection % 32) * 8 + 7);
    const std::string v6 = fmt::format("fd00:{:x}::1", connection + 1);
    const auto route_set = addresses(connection, routes);
    const auto timed = [&](const Request& r) {
        const auto start = Clock::now();
        auto got = ask(socket, r);
        if (latencies) latencies->push_back(ms(Clock::now() - start));
        return got;
    };
    while (!stop) {
        auto opened = timed(open_request(name, v4.c_str(), v6.c_str()));
        (void)timed(routes_request(name, route_set));
        if (names)
            (void)timed(
                names_request({name_entry("www", fmt::format("c{}", connection).c_str(), route_set[0].c_str())}));
        (void)timed(close_request(name));
        // Within the rate limits of four a second of each kind.
        std::this_thread::sleep_for(260ms);
    }
}

// Whether the helper has closed this connection (refused it) by now.
bool closed(const tunnel::Fd& socket) {
    pollfd p{socket.get(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && ::recv(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Reads the helper's lines until `until` so that its pipe never fills.
void drain_until(RunningHelper& helper, Clock::time_point until) {
    while (Clock::now() < until) {
        (void)helper.lines();
        std::this_thread::sleep_for(10ms);
    }
}

void admission(bool loaded) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    for (int c = 0; c < 63; ++c) clients.push_back(connect_as(helper.socket_path(), 5000 + c / 8));
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    if (loaded)
        for (int c = 0; c < 63; ++c) load.emplace_back([&, c] { cycle(clients[c], c, 200, true, stop); });
    drain_until(helper, Clock::now() + 3s);
    std::vector<double> waits;
    std::size_t n = 64;
    for (int sample = 0; sample < 20; ++sample) {
        // The closed line of the one before comes just before its slot is given
        // back: a connection refused in between is made again.
        const auto admitted = fmt::format("conn {} uid 6000 pid ", n);
        const auto admitted_line = [&](const std::string& l) { return l.starts_with(admitted); };
        std::optional<std::string> line;
        tunnel::Fd last;
        Clock::time_point start;
        for (int attempt = 0; attempt < 50 && !line; ++attempt) {
            const std::size_t from = helper.lines().size();
            start = Clock::now();
            last = connect_as(helper.socket_path(), 6000);
            while (!line && Clock::now() - start < 60s) {
                line = helper.wait_line(admitted_line, 50ms, from);
                if (!line && closed(last)) break;
            }
            if (!line) std::this_thread::sleep_for(20ms);
        }
        waits.push_back(line ? ms(Clock::now() - start) : 60000.0);
        last.reset();
        const auto closed = fmt::format("conn {} uid 6000: closed", n);
        (void)helper.wait_line([&](const std::string& l) { return l.starts_with(closed); }, 60s);
        ++n;
    }
    stop = true;
    for (auto& t : load) t.join();
    const auto s = summary(waits);
    std::printf("admission of the 64th connection, %s: median %.1f ms, p95 %.1f ms, max %.1f ms (20 samples)\n",
                loaded ? "63 busy connections" : "63 idle connections", s.median, s.p95, s.max);
}

void victim(bool churned) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> churner;
    for (int c = 0; c < 8; ++c) churner.push_back(connect_as(helper.socket_path(), 7000));
    auto me = connect_as(helper.socket_path(), 7001);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    std::vector<std::vector<double>> churned_latencies(8);
    if (churned)
        for (int c = 0; c < 8; ++c)
            load.emplace_back([&, c] { cycle(churner[c], c, 2000, false, stop, &churned_latencies[c]); });
    std::vector<double> latencies;
    std::thread mine([&] {
        std::this_thread::sleep_for(2s);
        std::atomic<bool> done{false};
        std::thread timer([&] {
            std::this_thread::sleep_for(10s);
            done = true;
        });
        cycle(me, 60, 10, false, done, &latencies);
        timer.join();
    });
    drain_until(helper, Clock::now() + 12500ms);
    mine.join();
    stop = true;
    for (auto& t : load) t.join();
    const auto s = summary(latencies);
    std::printf("victim's requests, %s: median %.1f ms, p95 %.1f ms, max %.1f ms (%zu requests)\n",
                churned ? "another user churning on 8 connections" : "alone", s.median, s.p95, s.max, latencies.size());
    if (churned) {
        std::vector<double> all;
        for (const auto& l : churned_latencies) all.insert(all.end(), l.begin(), l.end());
        const auto c = summary(all);
        std::printf("churner's requests: median %.1f ms, p95 %.1f ms (%zu requests)\n", c.median, c.p95, all.size());
    }
}

void flood() {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::seqpacket::Socket> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::move(*tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s)));
    drain_until(helper, Clock::now() + 500ms);
    const std::size_t before = helper.lines().size();
    std::atomic<std::size_t> attempts{0};
    std::thread flooder([&] {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            auto s = tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s);
            if (s) ++attempts;
        }
    });
    drain_until(helper, Clock::now() + 12s);
    flooder.join();
    const auto lines = helper.lines();
    std::size_t refusal_lines = 0;
    for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].find(": too many connections") != std::string::npos) ++refusal_lines;
    std::printf("flood: %zu connections refused in 10 s, %zu lines written, %zu of them about refusals\n",
                attempts.load(), lines.size() - before, refusal_lines);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modes(argv + 1, argv + argc);
    if (modes.empty()) modes = {"admission", "victim", "flood"};
    for (const auto& mode : modes) {
        if (mode == "admission") {
            admission(false);
            admission(true);
        } else if (mode == "victim") {
            victim(false);
            victim(true);
        } else if (mode == "flood") {
            flood();
        }
    }
    return 0;
}
