// Names published through the helper and answered by dig at 127.83.72.1: only
// for the connection's own routed addresses, gone with the route or the
// connection, back with the route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e.hpp"

namespace {

using namespace e2e;

std::string dig(const std::string& name, const char* type = "A") {
    return support::must("dig +short +time=2 +tries=2 @127.83.72.1 " + name + " " + type);
}

// The listeners come up on the keeper's first step, right after start-up.
void wait_answering(RunningHelper& helper) {
    ASSERT_TRUE(helper.wait_line("answering .corvane names at 127.83.72.1 port 53"));
}

TEST(Names, PublishedForTheConnectionsOwnRoutesAndAnsweredByDig) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    wait_answering(helper);
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    auto a = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    auto b = ask(bob, open_request("ctun1", "198.18.0.2", "fd00:2::1"));
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1", "fd00:1::5"})).reply, Reply{Reply::Done{}});
    ASSERT_EQ(ask(bob, routes_request("ctun1", {"198.18.2.2"})).reply, Reply{Reply::Done{}});

    const auto got = ask(alice, names_request({
                                    name_entry("web", "home", "198.18.1.1", "fd00:1::5"),
                                    name_entry("web", "home", "198.18.1.1"),  // a duplicate
                                    name_entry("nas", "home", "198.18.2.2"),  // Bob's route
                                    name_entry("me", "home", "198.18.0.1"),   // a device's own address
                                }));
    EXPECT_EQ(got.reply, Reply{Reply::Named{false}});
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: names 4 kept 1 skipped 3 resolved false: ok"));
    EXPECT_EQ(dig("web.home.corvane"), "198.18.1.1\n");
    EXPECT_EQ(dig("web.home.corvane", "AAAA"), "fd00:1::5\n");
    EXPECT_EQ(dig("nas.home.corvane"), "");

    // The route goes: so does the name; it comes back with the route.
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.9"})).reply, Reply{Reply::Done{}});
    EXPECT_EQ(dig("web.home.corvane"), "");
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1", "fd00:1::5"})).reply, Reply{Reply::Done{}});
    EXPECT_EQ(dig("web.home.corvane"), "198.18.1.1\n");

    // Invalid entries refuse the whole request.
    const auto bad = ask(alice, names_request({name_entry("Web", "home", "198.18.1.1")}));
    ASSERT_TRUE(std::holds_alternative<Reply::Refused>(bad.reply.value));
    EXPECT_EQ(std::get<Reply::Refused>(bad.reply.value).message, "a name label is 1 to 32 of a-z, 0-9 and single -");
    EXPECT_EQ(dig("web.home.corvane"), "198.18.1.1\n");

    // Four name changes a second: the fifth is refused with code 5.
    std::this_thread::sleep_for(1100ms);
    for (int i = 0; i < 4; ++i) ask(alice, names_request({name_entry("web", "home", "198.18.1.1")}));
    const auto limited = ask(alice, names_request({}));
    ASSERT_TRUE(std::holds_alternative<Reply::Refused>(limited.reply.value));
    EXPECT_EQ(std::get<Reply::Refused>(limited.reply.value).kind, tunnel::Kind::TimedOut);
    EXPECT_EQ(std::get<Reply::Refused>(limited.reply.value).message, "Too many name changes in a second");
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: names 0: refused: Too many name changes in a second"));

    // The connection ends: its names go with it.
    alice.reset();
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: closed, deleted [\"ctun0\"]"));
    EXPECT_EQ(dig("web.home.corvane"), "");
}

TEST(Names, ADeviceReleasedByItsClientTakesItsNames) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    wait_answering(helper);
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto a = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1"})).reply, Reply{Reply::Done{}});
    ASSERT_EQ(ask(alice, names_request({name_entry("web", "home", "198.18.1.1")})).reply, Reply{Reply::Named{false}});
    EXPECT_EQ(dig("web.home.corvane"), "198.18.1.1\n");
    a.fds.clear();
    EXPECT_TRUE(helper.wait_line("released \"ctun0\": the node closed it", 3500ms));
    EXPECT_EQ(dig("web.home.corvane"), "");
}

}  // namespace
