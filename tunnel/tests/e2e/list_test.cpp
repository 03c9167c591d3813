// List through the client library against the real helper: root sees every
// device, any other user only their own, with the counts of routes and names;
// List has its own rate limit and log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;
using tunnel::wire::Mark;
using Listed = Reply::Listed;
using Device = tunnel::wire::reply::Device;

// Listing takes no arguments: what comes back depends on the user of the connection that sends it.
const Request LIST{Request::List{}};

// Returns a copy, since callers pass the temporary result of ask. A reply of another kind is
// recorded as a failure here, so the test fails even where the empty value returned would satisfy
// the caller's comparison.
Listed listed(const support::Received& got) {
    const auto* l = std::get_if<Listed>(&got.reply.value);
    EXPECT_NE(l, nullptr);
    return l != nullptr ? *l : Listed{};
}

std::vector<std::string> names_of(const Listed& l) {
    std::vector<std::string> out;
    for (const auto& d : l.devices) out.push_back(d.name);
    return out;
}

TEST(List, RootSeesEveryDeviceOthersOnlyTheirOwn) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    // The descriptors are held: a device lives as long as its descriptor.
    auto ctun1_fd = ask(alice, open_request("ctun1", "198.18.0.1", "fd00:1::1"));
    auto ctun0_fd = ask(alice, open_request("ctun0", "198.18.0.2", "fd00:2::1"));
    auto ctunbob_fd = ask(bob, open_request("ctunbob", "198.18.0.3", "fd00:3::1"));
    ASSERT_EQ(ctun1_fd.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ctun0_fd.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ctunbob_fd.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ask(alice, routes_request("ctun1", {"198.18.1.1", "198.18.1.2", "fd00:1::7"})).reply,
              Reply{Reply::Done{}});
    ASSERT_EQ(ask(alice, names_request({name_entry("www", "office", "198.18.1.1", "fd00:1::7"),
                                        name_entry("db", "office", "198.18.9.9")}))
                  .reply,
              Reply{Reply::Named{false}});
    auto root = connect_as(helper.socket_path(), 0);

    const Device ctun0{
        "ctun0", ALICE, 1, *tunnel::parse_ipv4("198.18.0.2"), *tunnel::parse_ipv6("fd00:2::1"), 1280, true, Mark::None,
        0,       0,     0};
    const Device ctun1{
        "ctun1", ALICE, 1, *tunnel::parse_ipv4("198.18.0.1"), *tunnel::parse_ipv6("fd00:1::1"), 1280, true, Mark::None,
        2,       1,     1};
    const Device ctunbob{
        "ctunbob", BOB, 2, *tunnel::parse_ipv4("198.18.0.3"), *tunnel::parse_ipv6("fd00:3::1"), 1280, true, Mark::None,
        0,         0,   0};
    EXPECT_EQ(listed(ask(root, LIST)), (Listed{false, true, 0, {ctun0, ctun1, ctunbob}}));
    EXPECT_EQ(listed(ask(alice, LIST)), (Listed{false, false, 0, {ctun0, ctun1}}));
    // Bob's own first connection: the helper's number 2 would tell him of Alice's.
    auto ctunbob_own = ctunbob;
    ctunbob_own.connection = 1;
    EXPECT_EQ(listed(ask(bob, LIST)), (Listed{false, false, 0, {ctunbob_own}}));
    // A user with no device learns nothing of the others'.
    auto carol = connect_as(helper.socket_path(), 4002);
    EXPECT_EQ(listed(ask(carol, LIST)), (Listed{false, false, 0, {}}));

    EXPECT_TRUE(helper.wait_line("conn 3 uid 0: list devices 3: ok"));
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: list devices 2: ok"));
    EXPECT_TRUE(helper.wait_line("conn 4 uid 4002: list devices 0: ok"));

    // Bob's device goes with his connection.
    bob.reset();
    ASSERT_TRUE(helper.wait_line("conn 2 uid 4001: closed, deleted [\"ctunbob\"]"));
    EXPECT_EQ(names_of(listed(ask(root, LIST))), (std::vector<std::string>{"ctun0", "ctun1"}));
}

TEST(List, FourASecondInAWindowOfItsOwn) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    // The four lists and the refused fifth must fall within one second, so nothing slow belongs
    // between them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(names_of(listed(ask(alice, LIST))), std::vector<std::string>{"ctun0"});
    auto limited = ask(alice, LIST);
    EXPECT_EQ(limited.reply, (Reply{Reply::Refused{Kind::TimedOut, "Too many list requests in a second"}}));
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: list: refused: Too many list requests in a second"));
    // Route changes have their own window; the connection goes on.
    EXPECT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1"})).reply, Reply{Reply::Done{}});
    // Longer than the one-second window, so the earlier lists no longer count and the same
    // connection may list again.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(names_of(listed(ask(alice, LIST))), std::vector<std::string>{"ctun0"});
}

}  // namespace
