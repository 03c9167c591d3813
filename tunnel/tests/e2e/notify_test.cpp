// The helper under a service manager: READY=1 once its socket listens,
// WATCHDOG=1 every few seconds while it makes progress, also while a request
// holds the table through a host program's deadline, STOPPING=1 when a stop
// signal comes. The manager's side
// is a datagram socket named in NOTIFY_SOCKET, as systemd makes it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <future>
#include <thread>

#include "e2e.hpp"
#include "service_manager.hpp"
#include "firewall_support.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

using Manager = support::ServiceManager;

bool listening(RunningHelper& helper) {
    const auto lines = helper.lines();
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("listening at "); });
}

TEST(Notify, ReadyWatchdogAndStopping) {
    Manager manager;
    RunningHelper helper({"--no-resolved", "--no-firewall"}, false);
    EXPECT_EQ(manager.next(10s), "READY=1");
    EXPECT_TRUE(listening(helper)) << "READY=1 comes after the listening line";
    // The loop turns at least every 2 seconds when nobody connects.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(manager.next(3s), "WATCHDOG=1");

    ::kill(helper.pid(), SIGTERM);
    std::optional<std::string> got;
    while ((got = manager.next(5s)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(got, "STOPPING=1");
    EXPECT_EQ(helper.wait(), 0);
    // A pass that was under way when the signal came may still end with its WATCHDOG=1.
    while ((got = manager.next(100ms))) EXPECT_EQ(got, "WATCHDOG=1") << "only the watchdog after STOPPING=1";
}

TEST(Notify, TheWatchdogGoesOnWhileAHungProgramHoldsTheTable) {
    support::system_bus();
    hang_ip_batches_of_ctunhang();
    Manager manager;
    ::setenv("WATCHDOG_USEC", "3000000", 1);  // told every second
    RunningHelper helper({"--no-resolved"});
    ::unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(manager.next(10s), "READY=1");
    EXPECT_EQ(manager.next(3s), "WATCHDOG=1");

    // Each request runs into its ip's deadline and holds the table for it;
    // the maintenance pass queues behind them. The helper still finishes
    // requests, so it is alive.
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    const auto asked = Clock::now();
    auto hung = std::async(std::launch::async, [&] {
        std::vector<Reply> replies;
        for (int i = 0; i < 2; ++i)
            replies.push_back(ask(alice, open_request("ctunhang", "198.18.0.1", "fd00:1::1")).reply);
        return replies;
    });
    auto hung_too = std::async(std::launch::async,
                               [&] { return ask(bob, open_request("ctunhang", "198.18.0.2", "fd00:2::1")).reply; });
    auto last = asked;
    Clock::duration longest{};
    int beats = 0;
    while (Clock::now() - asked < 12s) {
        const auto got = manager.next(1s);
        if (!got) continue;
        EXPECT_EQ(got, "WATCHDOG=1");
        ++beats;
        longest = std::max(longest, Clock::now() - last);
        last = Clock::now();
    }
    const Reply deadline{Reply::Refused{tunnel::Kind::TimedOut, "ip did not finish within its deadline"}};
    EXPECT_EQ(hung.get(), (std::vector<Reply>{deadline, deadline}));
    EXPECT_EQ(hung_too.get(), deadline);
    EXPECT_GE(beats, 6) << "the heartbeat does not wait for the table";
    EXPECT_LT(longest, 3s) << "no gap as long as the watchdog's time";
}

}  // namespace
