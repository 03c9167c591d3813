// The whole start-up with the real systemd-resolved in the test's namespaces:
// a name a client publishes is answered by resolvectl query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "e2e.hpp"
#include "service_manager.hpp"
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

using Manager = support::ServiceManager;

// What a unit ordered after the helper does at boot, or a client right after
// `systemctl restart`: publish names as soon as the helper says it is ready.
// Each restart makes the dummy link anew, so systemd-resolved has to be set
// up afresh every time.
TEST(Resolved, NamesRightAfterReadyAreSentToTheHelper) {
    const std::string SET_UP = "resolved: .corvane goes to 127.83.72.1 through ctundns";
    support::dummy_ip();
    support::resolved_up();
    Manager manager;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        RunningHelper helper({}, false);
        ASSERT_TRUE(manager.ready(20s));
        const auto ready = std::chrono::steady_clock::now();
        auto alice = connect_as(helper.socket_path(), ALICE);
        EXPECT_EQ(ask(alice, names_request({name_entry("web", "home", "198.18.1.1")})).reply,
                  Reply{Reply::Named{true}});
        const bool before = std::ranges::count(helper.lines(), SET_UP) == 1;
        EXPECT_TRUE(before) << "READY=1 comes after the resolver's set-up line";
        if (!before) {
            ASSERT_TRUE(helper.wait_line(SET_UP));
            std::cout << "the set-up line came "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ready)
                             .count()
                      << " ms after READY=1\n";
        }
        EXPECT_EQ(helper.stop(SIGTERM), 0);
    }
}

}  // namespace
