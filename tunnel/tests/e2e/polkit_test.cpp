// The administrator's say through the real polkitd on the namespace's private
// system bus: the shipped actions allow everything, the man page's example
// rule keeps a range and a zone for a group, and a polkit that stops or hangs
// refuses other users' additions without holding anybody else up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e.hpp"
#include "live_client.hpp"

namespace {

using namespace e2e;
using Client = support::LiveClient;
using support::receive;

// Each test first puts polkitd in some state (shipped actions, an extra rule, or absent from the
// bus), then starts a helper with neither firewall nor resolver and drives it through clients of
// different uids. Where polkit runs, a test waits for the line ASKED before it connects anyone.
// Outcomes are checked twice over: in the reply a client gets and in the helper's own lines, which
// share the text REFUSAL. Those lines carry connection numbers, so the order in which clients are
// made matters.
const std::string REFUSAL = "the administrator's policy does not allow this";
const Reply REFUSED{Reply::Refused{Kind::PermissionDenied, REFUSAL}};
const std::string ASKED = "polkit: the administrator's policy is asked for every device, route and name a user adds";

// The example rule of the man page, unchanged but for one more reservation:
// 198.18.1.0/24 and lab.corvane for the group lab.
std::string example_rule() {
    // An unreadable page or a missing begin marker leaves the rule empty, which the search for the
    // office entry then reports as a failure.
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/../packaging/corvane-tunnel-helper.8");
    std::string line, rule;
    bool inside = false;
    while (std::getline(in, line)) {
        // The end marker is tested before the append and the begin marker after it, so neither
        // marker line gets into the rule.
        if (line == ".\\\" polkit-rule-end") break;
        if (inside) rule += line + "\n";
        if (line == ".\\\" polkit-rule-begin") inside = true;
    }
    // Undoes the page's roff escapes. The order matters: "\e-" must become "\-", but with "\e"
    // replaced first the second pass would shrink it to "-". Each search resumes one past the
    // replacement, so a backslash just produced is not read as the start of another escape.
    for (auto [roff, text] : {std::pair{"\\-", "-"}, std::pair{"\\e", "\\"}})
        for (auto at = rule.find(roff); at != std::string::npos; at = rule.find(roff, at + 1))
            rule.replace(at, 2, text);
    const std::string office = "{ group: \"office\", net: \"198.18.0.0\", bits: 24, zone: \"office.corvane\" }";
    // Has to match the unescaped page character for character, since the lab entry is inserted
    // right behind it as the next list element. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    const auto at = rule.find(office);
    EXPECT_NE(at, std::string::npos) << rule;
    if (at != std::string::npos)
        rule.insert(at + office.size(),
                    ",\n    { group: \"lab\", net: \"198.18.1.0\", bits: 24, zone: \"lab.corvane\" }");
    return rule;
}

// An empty rule runs polkit-up without a rules file, leaving the shipped actions to decide.
void polkit_up(const std::string& rule = {}) {
    if (rule.empty()) {
        must(support::support_file("polkit-up"));
        return;
    }
    support::write_file("/run/tmp/test.rules", rule);
    must(support::support_file("polkit-up") + " /run/tmp/test.rules");
}

TEST(Polkit, TheShippedActionsAllowEveryRequest) {
    polkit_up();
    RunningHelper helper({"--no-firewall", "--no-resolved"});
    ASSERT_TRUE(helper.wait_line(ASKED));
    Client alice(helper.socket_path(), ALICE);
    EXPECT_EQ(alice.ask(open_request("ctun0", "198.18.0.1", "fd00:1::1")), Reply{Reply::Created{true}});
    EXPECT_EQ(alice.ask(routes_request("ctun0", {"198.18.0.7", "fd00:1::7"})), Reply{Reply::Done{}});
    // Named carries false because the helper runs with --no-resolved; the line below says
    // "resolved false" for the same reason.
    EXPECT_EQ(alice.ask(names_request({name_entry("www", "office", "198.18.0.7")})), Reply{Reply::Named{false}});
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: names 1 kept 1 skipped 0 resolved false: ok"));
}

TEST(Polkit, TheExampleRuleKeepsARangeAndAZoneForAGroup) {
    polkit_up(example_rule());
    RunningHelper helper({"--no-firewall", "--no-resolved"});
    ASSERT_TRUE(helper.wait_line(ASKED));
    Client alice(helper.socket_path(), ALICE);  // in group office
    Client bob(helper.socket_path(), BOB);      // in group lab

    EXPECT_EQ(bob.ask(open_request("ctun1", "198.18.0.9", "fd00:2::1")), REFUSED);
    EXPECT_TRUE(helper.wait_line("conn 2 uid 4001: open \"ctun1\": refused: " + REFUSAL));
    EXPECT_EQ(alice.ask(open_request("ctun0", "198.18.0.1", "fd00:1::1")), Reply{Reply::Created{true}});
    EXPECT_EQ(bob.ask(open_request("ctun1", "198.18.1.1", "fd00:2::1")), Reply{Reply::Created{true}});

    EXPECT_EQ(alice.ask(routes_request("ctun0", {"198.18.0.7", "198.18.1.7"})), REFUSED);
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: routes \"ctun0\" v4 2 v6 0 held 0: refused: " + REFUSAL));
    EXPECT_EQ(alice.ask(routes_request("ctun0", {"198.18.0.7", "fd00:1::7"})), Reply{Reply::Done{}});
    // A route outside every reserved range is anybody's.
    EXPECT_EQ(bob.ask(routes_request("ctun1", {"198.18.1.7", "198.18.2.7"})), Reply{Reply::Done{}});

    EXPECT_EQ(alice.ask(names_request({name_entry("db", "lab", "198.18.0.7")})), REFUSED);
    EXPECT_TRUE(helper.wait_line("conn 1 uid 4000: names 1: refused: " + REFUSAL));
    EXPECT_EQ(alice.ask(names_request({name_entry("www", "office", "198.18.0.7")})), Reply{Reply::Named{false}});
    EXPECT_EQ(bob.ask(names_request({name_entry("www", "office", "198.18.1.7")})), REFUSED);
    EXPECT_EQ(bob.ask(names_request({name_entry("db", "lab", "198.18.1.7")})), Reply{Reply::Named{false}});
}

TEST(Polkit, WhenPolkitStopsOnlyRootsRequestsGoOn) {
    polkit_up();
    RunningHelper helper({"--no-firewall", "--no-resolved"});
    ASSERT_TRUE(helper.wait_line(ASKED));
    Client alice(helper.socket_path(), ALICE);
    ASSERT_EQ(alice.ask(open_request("ctun0", "198.18.0.1", "fd00:1::1")), Reply{Reply::Created{true}});
    ASSERT_EQ(alice.ask(routes_request("ctun0", {"198.18.0.7"})), Reply{Reply::Done{}});

    must(support::support_file("polkit-up") + " --stop");
    EXPECT_EQ(alice.ask(routes_request("ctun0", {"198.18.0.7", "198.18.0.8"})), REFUSED);
    EXPECT_EQ(alice.ask(open_request("ctun2", "198.18.0.2", "fd00:1::2")), REFUSED);
    // Giving things up needs nobody's say.
    EXPECT_EQ(alice.ask(routes_request("ctun0", {})), Reply{Reply::Done{}});
    Client root(helper.socket_path(), 0);
    EXPECT_EQ(root.ask(open_request("ctun9", "198.18.0.9", "fd00:9::1")), Reply{Reply::Created{true}});
    EXPECT_EQ(root.ask(routes_request("ctun9", {"198.18.0.99"})), Reply{Reply::Done{}});

    // Two requests were refused above, yet the line may appear just once. Only its start and end
    // are matched, as the text between them may vary.
    const auto lines = helper.lines();
    const auto said = std::ranges::count_if(lines, [](const std::string& l) {
        return l.starts_with("polkit did not answer: ") &&
               l.ends_with("; requests of users other than root are refused until it does");
    });
    EXPECT_EQ(said, 1) << testing::PrintToString(lines);
}

TEST(Polkit, APolkitThatHangsRefusesWithinTheDeadlineAndHoldsNobodyElse) {
    polkit_up();
    RunningHelper helper({"--no-firewall", "--no-resolved"});
    ASSERT_TRUE(helper.wait_line(ASKED));
    Client alice(helper.socket_path(), ALICE);
    Client bob(helper.socket_path(), BOB);
    Client root(helper.socket_path(), 0);
    // Opened while polkit still answers, so that bob has something to give up during the pause.
    ASSERT_EQ(bob.ask(open_request("ctun1", "198.18.1.1", "fd00:2::1")), Reply{Reply::Created{true}});

    must(support::support_file("polkit-up") + " --pause");
    const auto sent = std::chrono::steady_clock::now();
    // Sent without waiting for the reply, which leaves this thread free to time the other clients.
    alice.send(open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    // While alice's check waits for polkit, the others' requests that need no
    // check are answered at once: the table is not held for it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(bob.ask(routes_request("ctun1", {})), Reply{Reply::Done{}});
    EXPECT_EQ(bob.ask(close_request("ctun1")), Reply{Reply::Done{}});
    EXPECT_EQ(root.ask(open_request("ctun9", "198.18.0.9", "fd00:9::1")), Reply{Reply::Created{true}});
    EXPECT_FALSE(receive(alice.socket(), 10ms)) << "alice was answered before polkit's deadline";

    // Bob's check waits beside alice's, not after it.
    const auto bob_sent = std::chrono::steady_clock::now();
    // Bob closed ctun1 above, so this is a new addition and needs a check again.
    bob.send(open_request("ctun1", "198.18.1.1", "fd00:2::1"));

    const auto answer = receive(alice.socket(), 10s);
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reply, REFUSED);
    // Refused at the deadline of 2 seconds, not at some later timeout.
    EXPECT_LT(waited, 4500ms);
    const auto bobs = receive(bob.socket(), 10s);
    const auto bob_waited = std::chrono::steady_clock::now() - bob_sent;
    ASSERT_TRUE(bobs);
    EXPECT_EQ(bobs->reply, REFUSED);
    // Side by side, bob waits about 2 seconds. Queued behind alice, whose check began some 0.2
    // seconds earlier, he would wait about 3.8, which is over the limit.
    EXPECT_LT(bob_waited, 3500ms) << "bob's check waited for alice's";
    EXPECT_TRUE(helper.wait_line([](const std::string& l) { return l.starts_with("polkit did not answer: "); }));
    must(support::support_file("polkit-up") + " --resume");
}

TEST(Polkit, WithoutPolkitOnTheBusEverythingIsAllowedAndOneLineSaysSo) {
    // Starts the bus alone. Polkit missing when the helper starts opens everything, whereas polkit
    // stopping later, as tested above, refuses users other than root.
    must(support::support_file("system-bus"));
    RunningHelper helper({"--no-firewall", "--no-resolved"});
    ASSERT_TRUE(helper.wait_line(
        "polkit: not on the system bus (no peer owns or can start org.freedesktop.PolicyKit1), so every user may "
        "open devices, route and publish names"));
    Client alice(helper.socket_path(), ALICE);
    EXPECT_EQ(alice.ask(open_request("ctun0", "198.18.0.1", "fd00:1::1")), Reply{Reply::Created{true}});
}

}  // namespace
