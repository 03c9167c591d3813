// No user holds the others up: a connection is admitted while the device table
// is busy, users take turns at the table however many connections each has,
// openings are rate limited, refused connections do not flood the log, and the
// helper's start and stop hold against a restrictive umask and SIGHUP.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;

const Reply::Refused* refused(const Reply& reply) { return std::get_if<Reply::Refused>(&reply.value); }

// Route listings of ctunslow take 3 s, those of ctuns0 to ctuns7 0.6 s: a
// request that changes their routes holds the table that long.
void slow_route_listings() {
    support::standin("/usr/sbin", "ip",
                     "#!/bin/sh\n"
                     "case \" $* \" in\n"
                     "  *' route show dev ctunslow '*) sleep 3 ;;\n"
                     "  *' route show dev ctuns'[0-7]' '*) sleep 0.6 ;;\n"
                     "esac\n"
                     "exec /usr/bin/ip \"$@\"\n");
}

// Where the first line that satisfies `match` stands among the lines, or past their end.
std::size_t position(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& match) {
    return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), match) - lines.begin());
}

TEST(Fairness, TheSixtyFourthConnectionIsAdmittedWhileTheTableIsBusy) {
    slow_route_listings();
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    for (uid_t user = 0; user < 8; ++user)
        for (int i = 0; i < 8 && clients.size() < 63; ++i)
            clients.push_back(connect_as(helper.socket_path(), 5000 + user));
    ASSERT_TRUE(helper.wait_line([](const std::string& l) { return l.starts_with("conn 63 uid 5007 pid "); }));
    auto opened = ask(clients[0], open_request("ctunslow", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    const tunnel::Fd device = std::move(opened.fds.at(0));

    // The first holds the table for 3 s; the other 62 queue behind it.
    support::send_bytes(clients[0], *Request::encode(routes_request("ctunslow", {"198.18.1.1"})));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 1; i < clients.size(); ++i)
        support::send_bytes(clients[i], *Request::encode(close_request("ctun0")));

    auto last = connect_as(helper.socket_path(), 5007);
    const auto admitted = [](const std::string& l) { return l.starts_with("conn 64 uid 5007 pid "); };
    ASSERT_TRUE(helper.wait_line(admitted));
    const auto slow_done = [](const std::string& l) { return l.find("routes \"ctunslow\"") != l.npos; };
    // Admitted, numbered and logged while the table was still held.
    EXPECT_LT(position(helper.lines(), admitted), position(helper.lines(), slow_done));
    // Its first request waits its turn and is answered.
    auto answered = ask(last, close_request("ctun0"));
    ASSERT_NE(refused(answered.reply), nullptr);
    EXPECT_EQ(refused(answered.reply)->message, "this connection did not open that device");
    EXPECT_TRUE(helper.wait_line(slow_done));
}

TEST(Fairness, AUserWithOneConnectionWaitsForAboutOneRequestOfAUserWithEight) {
    slow_route_listings();
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    constexpr uid_t CHURNER = 4002;
    std::vector<tunnel::Fd> churner, devices;
    for (int i = 0; i < 8; ++i) {
        churner.push_back(connect_as(helper.socket_path(), CHURNER));
        const std::string v4 = fmt::format("198.18.0.{}", 10 + i), v6 = fmt::format("fd00:10::{}", i + 1);
        auto opened = ask(churner.back(), open_request(fmt::format("ctuns{}", i), v4.c_str(), v6.c_str()));
        ASSERT_EQ(opened.reply, Reply{Reply::Created{true}}) << i;
        devices.push_back(std::move(opened.fds.at(0)));
    }
    auto victim = connect_as(helper.socket_path(), ALICE);

    // Each of the churner's eight requests holds the table for 0.6 s; the
    // victim asks while the first of them runs and the other seven wait.
    for (int i = 0; i < 8; ++i) {
        const std::string route = fmt::format("198.18.1.{}", 10 + i);
        support::send_bytes(churner[i], *Request::encode(routes_request(fmt::format("ctuns{}", i), {route.c_str()})));
        if (i == 0) std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(150ms);
    auto answered = ask(victim, close_request("ctun0"));
    ASSERT_NE(refused(answered.reply), nullptr);

    for (int i = 0; i < 8; ++i) ASSERT_TRUE(support::receive(churner[i], 20s)) << i;
    const auto lines = helper.lines();
    const auto victim_at =
        position(lines, [](const std::string& l) { return l.starts_with("conn 9 uid 4000: close \"ctun0\""); });
    ASSERT_LT(victim_at, lines.size());
    const auto churned_before =
        std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(victim_at),
                      [](const std::string& l) { return l.find(": routes \"ctuns") != l.npos; });
    // The one that held the table when the victim came, and at most the one
    // whose turn was already next: not the whole queue of eight.
    EXPECT_LE(churned_before, 2);
}

TEST(Fairness, OpeningsAreLimitedToFourASecondAndClosingNever) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    // Refused openings cost no host program, so all of these fall within one
    // second; a turn counts even when the table then refuses the request.
    for (int i = 0; i < 4; ++i) {
        auto got = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1", 1500));
        ASSERT_NE(refused(got.reply), nullptr);
        EXPECT_EQ(refused(got.reply)->kind, Kind::InvalidInput) << i;
    }
    auto limited = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_NE(refused(limited.reply), nullptr);
    EXPECT_EQ(refused(limited.reply)->kind, Kind::TimedOut);
    EXPECT_EQ(refused(limited.reply)->message, "Too many device openings in a second");
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: open \"ctun0\": refused: Too many device openings in a second"));
    // Other kinds keep their own windows, and closing is never limited.
    for (int i = 0; i < 8; ++i) {
        auto closed = ask(alice, close_request("ctun0"));
        ASSERT_NE(refused(closed.reply), nullptr);
        EXPECT_EQ(refused(closed.reply)->kind, Kind::PermissionDenied) << i;
    }
    EXPECT_EQ(ask(alice, routes_request("ctun0", {})).reply.value.index(), 2u);
    std::this_thread::sleep_for(1100ms);
    auto again = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    EXPECT_EQ(again.reply, Reply{Reply::Created{true}});
}

TEST(Fairness, RefusedConnectionsOfAUserAreCountedNotEachWritten) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> held;
    for (int i = 0; i < 8; ++i) held.push_back(connect_as(helper.socket_path(), ALICE));
    ASSERT_TRUE(helper.wait_line([](const std::string& l) { return l.starts_with("conn 8 uid 4000 pid "); }));
    constexpr int ATTEMPTS = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ATTEMPTS; ++i) (void)connect_as(helper.socket_path(), ALICE);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count of the last second comes once it is over.
    std::this_thread::sleep_for(1100ms);
    auto bob = connect_as(helper.socket_path(), BOB);
    EXPECT_EQ(ask(bob, close_request("ctun0")).reply.value.index(), 2u);  // others are still served

    std::size_t firsts = 0, summaries = 0;
    long counted = 0;
    const std::string first = "uid 4000: too many connections", more = first + ": ";
    for (const auto& l : helper.lines()) {
        if (l == first) {
            ++firsts;
            ++counted;
        } else if (l.starts_with(more)) {
            ++summaries;
            ASSERT_THAT(l, testing::EndsWith(" more refused in the same second"));
            counted += std::stol(l.substr(more.size()));
        }
    }
    EXPECT_EQ(counted, ATTEMPTS);
    // One first line a second, and at most one count after each.
    EXPECT_GE(firsts, 1u);
    EXPECT_LE(firsts, static_cast<std::size_t>(seconds) + 2);
    EXPECT_LE(summaries, firsts);
}

TEST(Fairness, TheSocketIsOpenToEveryoneWhateverTheUmask) {
    const mode_t mask = ::umask(077);
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::lstat(helper.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    auto alice = connect_as(helper.socket_path(), ALICE);
    EXPECT_EQ(ask(alice, close_request("ctun0")).reply.value.index(), 2u);
}

TEST(Fairness, SighupStopsTheHelperWithItsCleanUp) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    EXPECT_EQ(helper.stop(SIGHUP), 0);
    EXPECT_THAT(helper.lines(), testing::Contains("stopping on signal 1, deleted [\"ctun0\"]"));
    EXPECT_NE(support::sh("ip link show dev ctun0").status, 0);
    EXPECT_FALSE(std::filesystem::exists(helper.socket_path()));
}

}  // namespace
