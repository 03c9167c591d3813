// A user's subordinate uids are that user: connections made from a user
// namespace mapped over the user's range in /etc/subuid share the owner's
// connection and device limits and its turns at the table, while the lines
// keep the uids the sockets gave.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;

constexpr uid_t OWNER = 4100;
constexpr uid_t FIRST = 100000;

const Reply::Refused* refused(const Reply& reply) { return std::get_if<Reply::Refused>(&reply.value); }

std::size_t count_lines(RunningHelper& helper, const std::function<bool(const std::string&)>& match) {
    const auto lines = helper.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

bool connected_sub_uid(const std::string& l) {
    unsigned n = 0, uid = 0;
    return std::sscanf(l.c_str(), "conn %u uid %u pid", &n, &uid) == 2 && l.find(": connected") != l.npos &&
           uid >= FIRST && uid < FIRST + 64;
}

TEST(SubUids, SixtyFourSubUidsOfOneUserGetEightConnectionsAndEightDevicesInAll) {
    support::SubUids subuids(OWNER, FIRST, 64);
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto sockets = support::connect_from_subuids(helper.socket_path(), OWNER, FIRST, 64);
    ASSERT_EQ(sockets.size(), 64u);
    // Refused in order of arrival; the first refusal is written, the rest counted.
    ASSERT_TRUE(helper.wait_line("uid 100008: too many connections"));
    ASSERT_TRUE(helper.wait_line("uid 100008: too many connections: 55 more refused in the same second", 5s));
    EXPECT_EQ(count_lines(helper, connected_sub_uid), 8u);

    // Another user is admitted and served at once.
    auto bob = connect_as(helper.socket_path(), BOB);
    const auto asked = std::chrono::steady_clock::now();
    auto answered = ask(bob, close_request("ctun0"));
    ASSERT_NE(refused(answered.reply), nullptr);
    EXPECT_EQ(refused(answered.reply)->message, "this connection did not open that device");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    // The eight admitted sub-uids hold eight devices together, not eight each.
    std::vector<tunnel::Fd> devices;
    for (int k = 0; k < 8; ++k) {
        const std::string v4 = fmt::format("198.18.0.{}", 10 + k), v6 = fmt::format("fd00:1::{}", 10 + k);
        auto opened = ask(sockets[k], open_request(fmt::format("ctunsub{}", k), v4.c_str(), v6.c_str()));
        ASSERT_EQ(opened.reply, Reply{Reply::Created{true}}) << k;
        devices.push_back(std::move(opened.fds.at(0)));
    }
    auto ninth = ask(sockets[0], open_request("ctunsub8", "198.18.0.30", "fd00:1::30"));
    ASSERT_NE(refused(ninth.reply), nullptr);
    EXPECT_EQ(refused(ninth.reply)->message, "this user holds the most devices the helper allows");
    EXPECT_TRUE(helper.wait_line([](const std::string& l) {
        return l.find(" uid 100000: open \"ctunsub8\": refused: this user holds the most devices") != l.npos;
    })) << "the line keeps the uid the socket gave";
    EXPECT_EQ(ask(bob, open_request("ctunbob", "198.18.0.40", "fd00:2::1")).reply, Reply{Reply::Created{true}});
}

TEST(SubUids, TheSubUidsOfOneUserTakeTheTableInTheUsersTurnOnly) {
    // Route listings of ctuns0 to ctuns7 take 0.6 s: a route change of one holds the table that long.
    support::standin("/usr/sbin", "ip",
                     "#!/bin/sh\n"
                     "case \" $* \" in\n"
                     "  *' route show dev ctuns'[0-7]' '*) sleep 0.6 ;;\n"
                     "esac\n"
                     "exec /usr/bin/ip \"$@\"\n");
    support::SubUids subuids(OWNER, FIRST, 8);
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto churner = support::connect_from_subuids(helper.socket_path(), OWNER, FIRST, 8);
    ASSERT_EQ(churner.size(), 8u);
    std::vector<tunnel::Fd> devices;
    for (int i = 0; i < 8; ++i) {
        const std::string v4 = fmt::format("198.18.0.{}", 10 + i), v6 = fmt::format("fd00:10::{}", i + 1);
        auto opened = ask(churner[i], open_request(fmt::format("ctuns{}", i), v4.c_str(), v6.c_str()));
        ASSERT_EQ(opened.reply, Reply{Reply::Created{true}}) << i;
        devices.push_back(std::move(opened.fds.at(0)));
    }
    auto victim = connect_as(helper.socket_path(), BOB);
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
    const auto victim_at = static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.starts_with("conn 9 uid 4001: close \"ctun0\""); }) -
        lines.begin());
    ASSERT_LT(victim_at, lines.size());
    const auto churned_before =
        std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(victim_at),
                      [](const std::string& l) { return l.find(": routes \"ctuns") != l.npos; });
    // Eight sub-uids are one party of the rotation: the victim waits for about
    // one of their requests, not for all eight.
    EXPECT_LE(churned_before, 2);
}

TEST(SubUids, AChangedFileIsReadAgainAndABrokenOneMeansNoRanges) {
    support::SubUids subuids(OWNER, FIRST, 64);
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    const auto ends_with = [&](std::string_view tail) {
        return count_lines(helper, [&](const std::string& l) { return l.ends_with(tail); });
    };
    // How many of the uids first .. first + n - 1 are admitted, each connecting once.
    const auto admitted_of = [&](uid_t first, int n) {
        // Every earlier session has ended, so that only these hold places.
        while (ends_with(": connected") !=
               count_lines(helper, [](const std::string& l) { return l.find(": closed, deleted ") != l.npos; }))
            std::this_thread::sleep_for(20ms);
        const std::size_t markers = count_lines(helper, [](const std::string& l) {
            return l.find(" uid 4001 pid ") != l.npos && l.ends_with(": connected");
        });
        std::vector<tunnel::Fd> held;
        for (int k = 0; k < n; ++k) held.push_back(connect_as(helper.socket_path(), first + k));
        // Admitted after all of them: its line says they have all been judged.
        held.push_back(connect_as(helper.socket_path(), BOB));
        while (count_lines(helper, [](const std::string& l) {
                   return l.find(" uid 4001 pid ") != l.npos && l.ends_with(": connected");
               }) == markers)
            std::this_thread::sleep_for(20ms);
        return count_lines(helper, [&](const std::string& l) {
            unsigned c = 0, uid = 0;
            return std::sscanf(l.c_str(), "conn %u uid %u pid", &c, &uid) == 2 && uid >= first &&
                   uid < first + static_cast<unsigned>(n);
        });
    };
    EXPECT_EQ(admitted_of(FIRST, 10), 8u);

    subuids.rewrite(fmt::format("{}:{}:64\n", OWNER, FIRST + 1000));
    EXPECT_EQ(admitted_of(FIRST + 100, 10), 10u) << "no longer sub-uids: each a user of its own";
    EXPECT_EQ(admitted_of(FIRST + 1000, 10), 8u) << "the new range";

    subuids.rewrite("4100:100000\n");
    EXPECT_EQ(admitted_of(FIRST + 1100, 10), 10u) << "a broken file: no ranges";
    EXPECT_TRUE(helper.wait_line("sub-uid ranges not used: /etc/subuid: line 1: not owner:start:count"));
    EXPECT_EQ(ends_with("not owner:start:count"), 1u) << "said once";
}

}  // namespace
