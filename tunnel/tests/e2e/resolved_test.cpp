// The whole start-up with the real systemd-resolved in the test's namespaces:
// a name a client publishes is answered by resolvectl query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e.hpp"
#include "resolved_fixture.hpp"

namespace {

using namespace e2e;

TEST(Resolved, APublishedNameIsAnsweredThroughSystemdResolved) {
    support::dummy_ip();
    support::resolved_up();
    RunningHelper helper({"--no-firewall"});
    // Until this line appears, resolved does not yet send .corvane to the helper, and the query
    // below could fail for that reason alone.
    ASSERT_TRUE(helper.wait_line("resolved: .corvane goes to 127.83.72.1 through ctundns", 15s));

    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    // The route comes before the name: only a name with a routed address is counted as kept.
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1"})).reply, Reply{Reply::Done{}});
    EXPECT_EQ(ask(alice, names_request({name_entry("web", "home", "198.18.1.1")})).reply, Reply{Reply::Named{true}});
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: names 1 kept 1 skipped 0 resolved true: ok"));

    const support::Run answer = support::resolvectl_query("web.home.corvane");
    EXPECT_EQ(answer.status, 0) << answer.err;
    // resolvectl prints more than the address, so a substring is matched.
    EXPECT_THAT(answer.out, testing::HasSubstr("198.18.1.1"));
}

}  // namespace
