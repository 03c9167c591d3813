// The whole helper under load: 64 connections of 8 users at once, each with a
// device of its own, sending a mix of valid, rate-limited and malformed
// requests. Every reply is one the request allows, the helper never stalls,
// and at the end every device is gone and no descriptor, thread or memory of
// the load is kept.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;

constexpr int USERS = 8;
constexpr int PER_USER = 8;
constexpr auto LOAD = 60s;

tunnel::Ipv4 v4(int a, int b) {
    return tunnel::Ipv4{{198, 18, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)}};
}
tunnel::Ipv6 v6(int user, int conn, int host) {
    tunnel::Ipv6 a{};
    a.octets[0] = 0xfd;
    a.octets[3] = static_cast<std::uint8_t>(user);
    a.octets[5] = static_cast<std::uint8_t>(conn);
    a.octets[15] = static_cast<std::uint8_t>(host);
    return a;
}

struct Tally {
    std::mutex lock;
    std::map<std::string, int> seen;  // what came back, by kind of request and reply
    std::vector<std::string> wrong;
    void note(const std::string& what) {
        std::lock_guard g(lock);
        ++seen[what];
    }
    void bad(const std::string& what) {
        std::lock_guard g(lock);
        wrong.push_back(what);
    }
};

std::mutex forking;  // connect_as forks; one at a time

// A session that ends gives its user's place back only once its devices are
// deleted, so a connection its client makes again at once can be refused
// (closed unanswered right away): it is made again.
tunnel::Fd connect(const RunningHelper& helper, uid_t uid) {
    for (int attempt = 0;; ++attempt) {
        tunnel::Fd socket;
        {
            std::lock_guard g(forking);
            socket = support::connect_as(helper.socket_path(), uid);
        }
        pollfd p{socket.get(), POLLIN, 0};
        char byte;
        const bool refused =
            socket.valid() && ::poll(&p, 1, 50) > 0 && ::recv(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        if (!refused || attempt == 100) return socket;
        std::this_thread::sleep_for(20ms);
    }
}

// One client: its own device, then requests until the load ends.
void client(const RunningHelper& helper, int user, int conn, std::chrono::steady_clock::time_point until,
            Tally& tally) {
    const uid_t uid = 5000 + user;
    const std::string device = fmt::format("ctunu{}c{}", user, conn);
    const tunnel::DeviceSpec spec{device, v6(user, conn, 1), v4(user, conn + 1), 1280};
    tunnel::Fd socket = connect(helper, uid);
    std::vector<tunnel::Fd> held;
    bool opened = false;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (!socket.valid()) return tally.bad(device + ": no connection");
        if (!opened) {
            auto got = support::ask(socket, {Request::Open{spec}});
            if (std::holds_alternative<Reply::Created>(got.reply.value) && got.fds.size() == 1) {
                opened = true;
                held = std::move(got.fds);
                tally.note("open created");
            } else if (auto* r = std::get_if<Reply::Refused>(&got.reply.value);
                       r && r->kind == Kind::PermissionDenied) {
                // The user's devices of a connection that just ended may not be gone yet.
                tally.note("open refused for the user's limit");
                std::this_thread::sleep_for(50ms);
            } else {
                tally.bad(device + ": open answered " + std::to_string(got.reply.value.index()));
            }
            continue;
        }
        if (i == 3 || i % 37 == 36) {
            // Malformed: refused with code 0, the session ends, its device goes.
            support::send_bytes(socket, tunnel::Bytes{0x01, 0x09, 0x00, 0x00});
            auto got = support::receive(socket, 20s);
            if (!got || got->reply != Reply{Reply::Refused{Kind::Other, "a request has an unknown kind"}})
                tally.bad(device + ": malformed request not refused");
            else
                tally.note("malformed refused");
            held.clear();
            opened = false;
            socket = connect(helper, uid);
            continue;
        }
        if (i % 2) {
            const int n = 1 + i % 3;
            Request::Routes routes{device, {}};
            for (int k = 0; k < n; ++k) {
                routes.routes.v4.push_back(v4(100 + user, conn * 10 + k + i % 5));
                routes.routes.v6.push_back(v6(user, conn, 10 + k));
            }
            auto got = support::ask(socket, {routes});
            if (got.reply == Reply{Reply::Done{}})
                tally.note("routes done");
            else if (got.reply == Reply{Reply::Refused{Kind::TimedOut, "Too many route changes in a second"}})
                tally.note("routes rate-limited");
            else
                tally.bad(device + ": routes answered " + std::to_string(got.reply.value.index()));
        } else {
            Request::Names names;
            names.entries.push_back(
                {fmt::format("c{}", conn), fmt::format("u{}", user), v4(100 + user, conn * 10), {}});
            auto got = support::ask(socket, {names});
            if (std::holds_alternative<Reply::Named>(got.reply.value))
                tally.note("names named");
            else if (got.reply == Reply{Reply::Refused{Kind::TimedOut, "Too many name changes in a second"}})
                tally.note("names rate-limited");
            else
                tally.bad(device + ": names answered " + std::to_string(got.reply.value.index()));
        }
    }
}

TEST(SystemLoad, SixtyFourConnectionsOfEightUsers) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    ASSERT_TRUE(helper.wait_line("answering .corvane names at 127.83.72.1 port 53"));
    std::this_thread::sleep_for(300ms);
    const auto fds = helper.open_fds();
    const auto threads = support::status_field(helper.pid(), "Threads:");

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    std::size_t rss_early = 0;
    {
        std::vector<std::jthread> clients;
        for (int user = 0; user < USERS; ++user)
            for (int conn = 0; conn < PER_USER; ++conn)
                clients.emplace_back(client, std::cref(helper), user, conn, start + LOAD, std::ref(tally));
        // The helper's lines go to a pipe only this test empties.
        while (std::chrono::steady_clock::now() < start + LOAD) {
            (void)helper.lines();
            std::this_thread::sleep_for(200ms);
            if (!rss_early && std::chrono::steady_clock::now() > start + LOAD / 3)
                rss_early = support::status_field(helper.pid(), "VmRSS:");
        }
        // The clients end with the load; a stuck one shows as the test's timeout.
    }
    const auto rss_late = support::status_field(helper.pid(), "VmRSS:");
    for (const auto& w : tally.wrong) ADD_FAILURE() << w;
    for (const auto& [what, count] : tally.seen) std::cout << what << ": " << count << "\n";
    EXPECT_GT(tally.seen["routes done"], 0);
    // Whether a connection meets its rate limit depends on how fast the
    // serialised requests go (not at all under ThreadSanitizer); when it
    // does, its refusal was checked above.
    EXPECT_GT(tally.seen["names named"], 0);
    EXPECT_GT(tally.seen["malformed refused"], 0);

    // Every connection's devices are gone once the clients are.
    bool clean = false;
    for (int i = 0; i < 100 && !clean; ++i) {
        (void)helper.lines();
        clean = support::sh("ip -o link show | grep -c ctun").out == "0\n" && helper.open_fds() == fds &&
                support::status_field(helper.pid(), "Threads:") == threads;
        if (!clean) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(clean) << "links: " << support::sh("ip -o link show | grep ctun").out << " descriptors "
                       << helper.open_fds() << " (were " << fds << "), threads "
                       << support::status_field(helper.pid(), "Threads:") << " (were " << threads << ")";
    std::cout << "resident " << rss_early << " kB a third in, " << rss_late << " kB at the end\n";
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
    EXPECT_LT(rss_late, rss_early + rss_early / 2 + 2048) << "resident memory grows with the load";
#endif
}

}  // namespace
