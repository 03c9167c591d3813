// The whole helper under faults: killed in the middle of a session and
// started again, and an ip that hangs while other connections wait their turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e.hpp"
#include "firewall_support.hpp"

namespace {

using namespace e2e;

std::string tunnel_links() { return must("ip -o link show | awk -F': ' '$2 ~ /^ctun/ {print $2}'"); }

TEST(SystemFaults, KilledMidSessionThenStartedAgainSweepsEverything) {
    support::system_bus();
    support::nft_load(NFT_DROPS);
    auto first = std::make_unique<RunningHelper>(std::vector<std::string>{"--no-resolved"});
    const std::string path = first->socket_path();
    auto alice = connect_as(path, ALICE);
    auto bob = connect_as(path, BOB);
    auto a = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    auto b = ask(bob, open_request("ctun1", "198.18.0.2", "fd00:2::1"));
    ASSERT_EQ(a.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(b.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.0.7", "fd00:1::7"})).reply, Reply{Reply::Done{}});
    ASSERT_EQ(tunnel_links(), "ctun0\nctun1\n");
    ASSERT_THAT(must("nft list ruleset"), HasSubstr("corvane-tunnel:ctun1"));

    // The clients keep their descriptors, so the devices outlive the helper.
    EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(tunnel_links(), "ctun0\nctun1\n");

    RunningHelper second({"--socket", path, "--no-resolved"});
    EXPECT_EQ(tunnel_links(), "");
    EXPECT_THAT(must("nft list ruleset"), Not(HasSubstr("corvane-tunnel:")));
    EXPECT_THAT(must("ip route show proto static; ip -6 route show proto static"), Not(HasSubstr("198.18.0.7")));
    const auto lines = second.lines();
    EXPECT_THAT(lines, testing::Contains("firewall sweep: removed 4 nft rule(s)"));
    EXPECT_THAT(lines, testing::Contains("listening at " + path)) << "the stale socket is replaced";

    // The new helper serves at once, and the names it gives are free again.
    auto again = connect_as(path, ALICE);
    EXPECT_EQ(ask(again, open_request("ctun0", "198.18.0.1", "fd00:1::1")).reply, Reply{Reply::Created{true}});
}

TEST(SystemFaults, HangingIpTimesOutWhileOtherConnectionsWaitTheirTurn) {
    support::system_bus();
    hang_ip_batches_of_ctunhang();
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);

    const auto start = std::chrono::steady_clock::now();
    auto hung = std::async(std::launch::async,
                           [&] { return ask(alice, open_request("ctunhang", "198.18.0.1", "fd00:1::1")).reply; });
    std::this_thread::sleep_for(300ms);  // Alice's request holds the table first
    auto served = ask(bob, open_request("ctun1", "198.18.0.2", "fd00:2::1"));
    const auto bob_waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(hung.get(), (Reply{Reply::Refused{tunnel::Kind::TimedOut, "ip did not finish within its deadline"}}));
    EXPECT_EQ(served.reply, Reply{Reply::Created{true}});
    EXPECT_GE(bob_waited, 4s) << "requests are served one at a time";
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: open \"ctunhang\": refused: ip did not finish within its deadline"));
    EXPECT_EQ(tunnel_links(), "ctun1\n") << "the half-made device went with its descriptor";
    EXPECT_EQ(must("pgrep -c -x sleep || true"), "0\n") << "the hanging ip was killed";

    // Alice's session goes on after the timeout.
    EXPECT_EQ(ask(alice, open_request("ctun2", "198.18.0.3", "fd00:3::1")).reply, Reply{Reply::Created{true}});
}

// With no descriptor to spare, the helper still tells a device's index: it
// keeps the links in memory from the kernel's notifications, so the device
// its client still holds stays and nothing is reported. (When an index
// cannot be read at all, the device is kept and noted: the table's unit test.)
TEST(SystemFaults, OutOfDescriptorsTheHelperKeepsTheDevicesItCannotLookAt) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    const std::string pid = std::to_string(helper.pid());
    auto limit = [&](const char* which) {
        std::string value = must("prlimit --pid " + pid + " --nofile --noheadings --output " + which);
        return value.substr(0, value.find_first_of(" \n"));
    };
    const std::string soft = limit("SOFT");
    const std::string hard = limit("HARD");
    // Standard input, output and error only: every further open fails.
    must(fmt::format("prlimit --pid {} --nofile=3:{}", pid, hard));
    std::this_thread::sleep_for(2500ms);  // at least one turn of the loop with its reap
    must(fmt::format("prlimit --pid {} --nofile={}:{}", pid, soft, hard));

    EXPECT_THAT(helper.lines(), Not(testing::Contains(HasSubstr("released"))));
    EXPECT_THAT(helper.lines(), Not(testing::Contains(HasSubstr("cannot tell"))));
    EXPECT_EQ(tunnel_links(), "ctun0\n");
    EXPECT_EQ(ask(alice, close_request("ctun0")).reply, Reply{Reply::Done{}});
    EXPECT_EQ(tunnel_links(), "");
}

}  // namespace
