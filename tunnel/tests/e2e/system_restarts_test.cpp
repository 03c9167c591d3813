// The whole helper while the host's services come and go under it: firewalld
// restarted with an empty runtime zone, systemd-resolved restarted without the
// link state it kept, and nft failing for a minute while a withdrawal waits.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "e2e.hpp"
#include "resolved_fixture.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// Polls `done` every 100 ms, emptying the helper's pipe meanwhile; returns how
// long it took, or nothing when `within` passed first.
std::optional<Clock::duration> until(RunningHelper& helper, const std::function<bool()>& done, Clock::duration within) {
    const auto start = Clock::now();
    while (Clock::now() - start < within) {
        (void)helper.lines();
        if (done()) return Clock::now() - start;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The interfaces of firewalld's trusted zone, sorted.
std::set<std::string> trusted() {
    std::istringstream in(support::sh("firewall-cmd --zone=trusted --list-interfaces").out);
    std::set<std::string> names;
    for (std::string name; in >> name;) names.insert(name);
    return names;
}

std::string shown(const std::set<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += " " + n;
    return text;
}

TEST(SystemRestarts, FirewalldRestartedWithAnEmptyZoneGetsTheDevicesBack) {
    auto firewalld = std::make_unique<support::Firewalld>();
    ASSERT_TRUE(firewalld->running());
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    auto a = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    auto b = ask(bob, open_request("ctun1", "198.18.0.2", "fd00:2::1"));
    ASSERT_EQ(a.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(b.reply, Reply{Reply::Created{true}});
    const std::set<std::string> both = {"ctun0", "ctun1"};
    ASSERT_EQ(trusted(), both);

    // Its runtime zone goes with it; the permanent configuration never had the devices.
    firewalld->stop();
    firewalld = std::make_unique<support::Firewalld>();
    ASSERT_TRUE(firewalld->running());
    ASSERT_EQ(trusted(), std::set<std::string>{});

    // The restart moves the nftables ruleset's generation, so the next pass
    // (at most 2 s on) asks the zone, and asks it every pass until it answers.
    const auto back = until(
        helper, [&] { return trusted() == both; }, 15s);
    ASSERT_TRUE(back) << "in the trusted zone:" << shown(trusted());
    std::cout << "back in the trusted zone " << secs(*back) << " s after firewalld ran again\n";
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 was gone and is back", 3s));
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun1 was gone and is back", 3s));
    // The reverse-path rules in the helper's own table outlived the restart, or are back.
    const auto reverse = support::sh("nft list chain inet corvane_tunnel prerouting").out;
    EXPECT_THAT(reverse, HasSubstr("corvane-tunnel:ctun0"));
    EXPECT_THAT(reverse, HasSubstr("corvane-tunnel:ctun1"));

    EXPECT_EQ(helper.stop(SIGTERM), 0);
    EXPECT_EQ(trusted(), std::set<std::string>{});
    EXPECT_NE(support::sh("nft list table inet corvane_tunnel").status, 0) << "the table goes with the last device";
}

// The runs of firewall-cmd that the helper (process `helper`) made, as the
// stand-in that wraps the real one logged them.
std::size_t helper_runs(pid_t helper) {
    std::istringstream in(support::read_file("/run/tmp/firewall-cmd.log"));
    std::size_t runs = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(std::to_string(helper) + " ")) ++runs;
    return runs;
}

// A reload drops the runtime binding of the helper's device to the trusted
// zone; the helper puts it back a pass after firewalld answers again, and on a
// quiet host it runs firewall-cmd no more often than every 10 s.
TEST(SystemRestarts, FirewalldReloadedGetsTheDeviceBackAtOnce) {
    support::Firewalld firewalld;
    ASSERT_TRUE(firewalld.running());
    const std::string real = support::keep_real("/usr/bin/firewall-cmd");
    support::standin("/usr/bin", "firewall-cmd",
                     "#!/bin/sh\necho \"$PPID $*\" >>/run/tmp/firewall-cmd.log\nexec " + real + " \"$@\"\n");
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    const auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));  // holds the device
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(trusted(), std::set<std::string>{"ctun0"});

    // Quiet: nothing changes for 30 s.
    std::this_thread::sleep_for(2s);
    const std::size_t before = helper_runs(helper.pid());
    std::this_thread::sleep_for(30s);
    const std::size_t quiet = helper_runs(helper.pid()) - before;
    std::cout << "firewall-cmd runs of the helper in 30 quiet seconds: " << quiet << "\n";
    EXPECT_LE(quiet, 4u) << "a zone listing every 10 s, and no more";

    for (int round = 0; round < 3; ++round) {
        must("firewall-cmd --reload");
        ASSERT_EQ(trusted(), std::set<std::string>{});
        const auto back = until(
            helper, [&] { return trusted() == std::set<std::string>{"ctun0"}; }, 15s);
        ASSERT_TRUE(back) << "in the trusted zone:" << shown(trusted());
        std::cout << "back in the trusted zone " << secs(*back) << " s after the reload returned\n";
        EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 was gone and is back", 3s));
    }
    EXPECT_EQ(helper.stop(SIGTERM), 0);
    EXPECT_EQ(trusted(), std::set<std::string>{});
}

// How systemd-resolved is away: restarted at once without the link state it
// keeps under /run, or gone long enough that the helper lets port 53 go.
struct Absence {
    const char* name;
    bool until_released;
};

void PrintTo(const Absence& a, std::ostream* out) { *out << a.name; }

class ResolvedRestart : public testing::TestWithParam<Absence> {};

TEST_P(ResolvedRestart, SettingsAreAppliedAgain) {
    support::dummy_ip();
    support::resolved_up();
    RunningHelper helper({"--no-firewall"});
    const std::string applied = "resolved: .corvane goes to 127.83.72.1 through ctundns";
    ASSERT_TRUE(helper.wait_line(applied, 15s));
    auto alice = connect_as(helper.socket_path(), ALICE);
    const auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));  // holds the device
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1"})).reply, Reply{Reply::Done{}});
    const tunnel::names::NameEntry web{"web", "home", *tunnel::parse_ipv4("198.18.1.1"), std::nullopt};
    ASSERT_EQ(ask(alice, Request{Request::Names{{web}}}).reply, Reply{Reply::Named{true}});

    const std::size_t before = helper.lines().size();
    const int old_pid = support::resolved_pid();
    support::resolved_down();
    must("rm -rf /run/systemd/resolve/netif");
    if (GetParam().until_released) {
        ASSERT_TRUE(helper.wait_line(
            [](const std::string& l) {
                return l.starts_with(
                    "systemd-resolved is not on the bus, so names are not answered and port 53 at 127.83.72.1 is "
                    "free: busctl: ");
            },
            15s, before));
    }
    support::resolved_up();
    ASSERT_NE(support::resolved_pid(), old_pid);

    // The keeper looks every 3 s, or every 30 s once systemd-resolved had gone.
    const auto within = GetParam().until_released ? 40s : 10s;
    ASSERT_TRUE(helper.wait_line([&](const std::string& l) { return l == applied; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(within), before));
    EXPECT_THAT(must(support::resolvectl_command("domain ctundns")), HasSubstr("~corvane"));
    EXPECT_THAT(must(support::resolvectl_command("dns ctundns")), HasSubstr("127.83.72.1"));
    const support::Run answer = support::resolvectl_query("web.home.corvane");
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_THAT(answer.out, HasSubstr("198.18.1.1"));
    if (GetParam().until_released) {
        EXPECT_TRUE(helper.wait_line(
            [](const std::string& l) { return l == "answering .corvane names at 127.83.72.1 port 53"; }, 0ms, before));
    }
}

INSTANTIATE_TEST_SUITE_P(SystemRestarts, ResolvedRestart,
                         testing::Values(Absence{"RestartedWithoutItsLinkState", false},
                                         Absence{"AwayUntilThePortIsFree", true}),
                         [](const testing::TestParamInfo<Absence>& p) { return std::string(p.param.name); });

// The seconds of the monotonic clock at which the stand-in nft ran, one line
// each: "fail" while the flag existed, "ok" otherwise.
struct Attempt {
    double at;
    bool failed;
};

std::vector<Attempt> attempts(const std::string& log) {
    std::vector<Attempt> all;
    std::istringstream in(support::read_file(log));
    double at = 0;
    std::string word;
    while (in >> at >> word) all.push_back({at, word == "fail"});
    return all;
}

TEST(SystemRestarts, NftFailingForAMinuteWithdrawalsRetriedOnScheduleAndNothingLeft) {
    support::system_bus();
    support::nft_load(NFT_DROPS);
    const std::string nft = support::keep_real("/usr/sbin/nft");
    const std::string flag = "/run/tmp/nft-fails";
    const std::string log = "/run/tmp/nft-attempts";
    support::standin("/usr/sbin", "nft",
                     "#!/bin/bash\n"
                     "read -r up _ </proc/uptime\n"
                     "if [ -e " +
                         flag +
                         " ]; then\n"
                         "  echo \"$up fail\" >>" +
                         log +
                         "\n"
                         "  echo 'Error: Could not process rule: Device or resource busy' >&2\n"
                         "  exit 1\n"
                         "fi\n"
                         "echo \"$up ok\" >>" +
                         log + "\nexec " + nft + " \"$@\"\n");
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    const auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));  // holds the device
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    ASSERT_THAT(must(nft + " list ruleset"), HasSubstr("corvane-tunnel:ctun0"));

    support::write_file(flag, "");
    const auto failing_since = Clock::now();
    ASSERT_EQ(ask(alice, close_request("ctun0")).reply, Reply{Reply::Done{}});
    EXPECT_TRUE(helper.wait_line(
        "conn 1 uid 4000: close \"ctun0\": ok; firewall rule for ctun0 (nft) not removed: nft list ruleset failed: "
        "Error: Could not process rule: Device or resource busy; trying again"));
    EXPECT_THAT(must(nft + " list ruleset"), HasSubstr("corvane-tunnel:ctun0"));

    // A minute of failures, then nft works again.
    (void)until(
        helper, [] { return false; }, 60s - (Clock::now() - failing_since));
    std::filesystem::remove(flag);
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 (nft) removed on a later try", 20s));
    EXPECT_THAT(must(nft + " list ruleset"), Not(HasSubstr("corvane-tunnel:")));

    // The withdrawal at the close, then a retry 2 s later and after 4, 8, 16
    // and 32 s more. Each waits for the first pass at or after its time:
    // passes are at least 2 s apart and the accept loop turns every 2 s.
    std::vector<Attempt> all;
    for (const Attempt& a : attempts(log))  // from the first failure up to the first run that worked
        if (all.empty() ? a.failed : all.back().failed) all.push_back(a);
    std::string shown;
    for (const Attempt& a : all) shown += fmt::format(" {:.2f}{}", a.at - all.front().at, a.failed ? "" : " (ok)");
    ASSERT_EQ(all.size(), 6u) << "attempts at" << shown;
    const double wanted[] = {2, 4, 8, 16, 32};
    for (std::size_t i = 1; i < all.size(); ++i) {
        const double gap = all[i].at - all[i - 1].at;
        EXPECT_GE(gap, wanted[i - 1] - 0.3) << "attempt " << i << "; attempts at" << shown;
        EXPECT_LE(gap, wanted[i - 1] + 4.5) << "attempt " << i << "; attempts at" << shown;
        EXPECT_EQ(all[i].failed, i + 1 < all.size()) << "attempts at" << shown;
    }
    std::cout << "attempts at" << shown << "\n";
}

}  // namespace
