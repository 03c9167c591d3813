// The device table's rules over a recording stand-in for the host: limits,
// conflicts, ownership, doomed devices, route splits, and the maintenance
// pass with its back-off, on a clock the tests move by hand.
#include "table.hpp"

#include "table_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <map>

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;
using tunnel::Ipv4;
using tunnel::Ipv6;
using tunnel::Kind;
using tunnel::firewall::Applied;

// Dereferences the parse result unchecked, so the text has to be a valid address.
Ipv4 v4(const char* text) { return *tunnel::parse_ipv4(text); }
Ipv6 v6(const char* text) { return *tunnel::parse_ipv6(text); }

// The defaults suit several devices of one connection. A second connection has to pass addresses
// of its own, or its open is refused as a conflict. The initialiser takes the IPv6 address before
// the IPv4 one.
tunnel::DeviceSpec spec(std::string name, const char* a4 = "198.18.0.1", const char* a6 = "fd00::1") {
    return tunnel::DeviceSpec{std::move(name), v6(a6), v4(a4), 1280};
}

// The host as the table sees it: links by name, a snapshot, a firewall whose
// answers the test sets, and a clock.
class FakeSystem : public System {
   public:
    std::map<std::string, std::uint32_t> links;
    std::uint32_t next_index = 10;
    std::set<std::string> undeletable;
    std::map<std::string, tunnel::Error> unreadable;  // links whose index cannot be read
    std::optional<std::uint64_t> changes;             // the count of link changes, when the test keeps one
    std::size_t looks = 0;                            // links looked at
    // Host calls in the order they came. Index lookups and clock reads are not recorded, so the
    // expected lists in the tests leave them out.
    std::vector<std::string> calls;
    std::vector<Ipv4> host4;
    std::vector<Ipv6> host6;
    std::vector<std::pair<Ipv4, int>> host_routes4;
    std::optional<tunnel::Error> allow_error;
    // Read at each allow, so changing it between two opens gives the devices different kinds of
    // allowance.
    Applied applied = Applied::nft();
    std::vector<std::string> allow_notes;
    std::size_t revoke_failures = 0;  // the next so many revocations fail
    std::optional<tunnel::Error> set_routes_error;
    std::optional<tunnel::Error> routes_error;
    // Plays the routes on the link itself. A test may overwrite an entry to stand for a change
    // that took only in part.
    std::map<std::string, tunnel::Addresses> installed;
    // Handed back as it stands, whatever was asked. While it is empty, a pass has no restore
    // results to settle.
    std::vector<tunnel::firewall::Restored> restore_answer;
    // Moves only when a test moves it, so intervals and back-off can be checked to the second.
    Clock::time_point clock = Clock::time_point{} + 1000s;

    tunnel::Result<tunnel::Opened> open(const tunnel::DeviceSpec& s) override {
        calls.push_back("open " + s.name);
        links[s.name] = next_index++;
        return tunnel::Opened{tunnel::Fd(::eventfd(0, EFD_CLOEXEC)), true};
    }
    void close(const std::string& name) override {
        calls.push_back("close " + name);
        if (!undeletable.contains(name)) links.erase(name);
    }
    std::set<std::string> abandoned;  // persistent devices no descriptor holds
    bool release_abandoned(const std::string& name) override {
        calls.push_back("release " + name);
        if (!abandoned.erase(name)) return false;
        links.erase(name);
        return true;
    }
    std::optional<std::uint64_t> link_changes() override { return changes; }
    std::optional<std::uint32_t> generation;  // the ruleset's generation, when the test keeps one
    std::optional<std::uint32_t> ruleset_generation() override { return generation; }
    tunnel::Result<std::optional<std::uint32_t>> ifindex(const std::string& name) override {
        ++looks;
        if (auto bad = unreadable.find(name); bad != unreadable.end()) return tunnel::fail(bad->second);
        auto it = links.find(name);
        if (it == links.end()) return std::nullopt;
        return it->second;
    }
    tunnel::Result<tunnel::host::HostNet> host_net() override {
        calls.push_back("snapshot");
        tunnel::host::HostNet net;
        net.v4_addrs = host4;
        net.v6_addrs = host6;
        for (auto [a, len] : host_routes4) net.v4_routes.push_back({a.value(), static_cast<std::uint8_t>(len)});
        return net;
    }
    tunnel::Status set_routes(const std::string& name, std::span<const Ipv4> a4, std::span<const Ipv6> a6) override {
        calls.push_back("set_routes " + name);
        if (set_routes_error) return tunnel::fail(*set_routes_error);
        installed[name] = {std::vector<Ipv4>(a4.begin(), a4.end()), std::vector<Ipv6>(a6.begin(), a6.end())};
        return {};
    }
    tunnel::Result<tunnel::Addresses> routes(const std::string& name) override {
        calls.push_back("routes " + name);
        if (routes_error) return tunnel::fail(*routes_error);
        return installed[name];
    }
    tunnel::Result<tunnel::firewall::Allowed> allow(const std::string& name) override {
        calls.push_back("allow " + name);
        if (allow_error) return tunnel::fail(*allow_error);
        return tunnel::firewall::Allowed{allow_notes, applied};
    }
    std::optional<std::string> revoke(const std::string& name, Applied a) override {
        calls.push_back(fmt::format("revoke {} {}", name, a.word()));
        if (revoke_failures == 0) return std::nullopt;
        --revoke_failures;
        return fmt::format("firewall rule for {} ({}) not removed: nft failed: busy", name, a.word());
    }
    std::vector<tunnel::firewall::Restored> restore(std::span<const Grant> grants) override {
        std::string line = "restore";
        for (const auto& g : grants) line += " " + g.device;
        calls.push_back(line);
        return restore_answer;
    }
    Clock::time_point now() override { return clock; }

    // The calls since the last look, and forgets them.
    std::vector<std::string> seen() { return std::exchange(calls, {}); }
};

class TableTest : public testing::Test {
   protected:
    // The raw pointer is taken before ownership moves into the table. It stays good only as long
    // as the table lives.
    TableTest() {
        auto owned_system = std::make_unique<FakeSystem>();
        system = owned_system.get();
        table = std::make_unique<Table>(Firewall::Managed, published, std::move(owned_system));
    }

    // A refused open is recorded as a failure, but the test carries on with an empty Handover.
    // Gtest's ASSERT macros need a function returning void, hence EXPECT here.
    Handover must_open(std::uint64_t key, std::uint32_t uid, const tunnel::DeviceSpec& s) {
        auto opened = table->open(key, uid, s);
        EXPECT_TRUE(opened) << opened.error().text;
        return opened ? std::move(*opened) : Handover{};
    }

    std::shared_ptr<tunnel::dns::Published> published = std::make_shared<tunnel::dns::Published>();
    FakeSystem* system;
    std::unique_ptr<Table> table;
};

TEST_F(TableTest, OpenRunsChecksThenCreatesAndAllows) {
    system->allow_notes = {"firewalld: firewall-cmd --state failed: no"};
    auto opened = must_open(1, 1000, spec("ctun0"));
    EXPECT_TRUE(opened.fd.valid());
    EXPECT_TRUE(opened.ipv6);
    EXPECT_EQ(opened.allowed.applied, Applied::nft());
    EXPECT_THAT(opened.allowed.notes, ElementsAre("firewalld: firewall-cmd --state failed: no"));
    EXPECT_THAT(system->seen(), ElementsAre("snapshot", "open ctun0", "allow ctun0"));
    ASSERT_NE(TableCheck::find(*table, "ctun0"), nullptr);
    EXPECT_EQ(TableCheck::find(*table, "ctun0")->ifindex, 10u);
    EXPECT_EQ(TableCheck::find(*table, "ctun0")->owner, 1u);
}

TEST_F(TableTest, OpenRefusesWhatBreaksTheRulesBeforeTouchingTheHost) {
    struct Case {
        tunnel::DeviceSpec spec;
        std::string text;
    };
    // Each case breaks one rule and leaves the rest intact. The name ctundns fits the pattern in
    // the message and is refused all the same.
    const Case cases[] = {
        {spec("eth0"), "a tunnel device is named ctun and up to 11 of a-z0-9"},
        {spec("ctundns"), "a tunnel device is named ctun and up to 11 of a-z0-9"},
        {spec("ctun0", "10.0.0.1"), "an address lies outside the tunnel address ranges"},
        {tunnel::DeviceSpec{"ctun0", v6("fd00::1"), v4("198.18.0.1"), 1500}, "a tunnel device's MTU is 1280"},
    };
    for (const auto& c : cases) {
        auto opened = table->open(1, 1000, c.spec);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Kind::InvalidInput);
        EXPECT_EQ(opened.error().text, c.text);
    }
    // Not even a snapshot was taken: the spec is judged before the host is asked anything.
    EXPECT_THAT(system->seen(), IsEmpty());
}

TEST_F(TableTest, EightDevicesPerUserAcrossConnections) {
    // Connection 2 keeps to addresses of its own.
    for (int i = 0; i < 8; ++i)
        must_open(i < 4 ? 1 : 2, 1000,
                  spec(fmt::format("ctun{}", i), i < 4 ? "198.18.0.1" : "198.18.0.2", i < 4 ? "fd00::1" : "fd00::2"));
    auto ninth = table->open(1, 1000, spec("ctun8"));
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().kind, Kind::PermissionDenied);
    EXPECT_EQ(ninth.error().text, "this user holds the most devices the helper allows");
    must_open(4, 1001, spec("ctun9", "198.18.0.3", "fd00::3"));  // another user is not affected

    // The client of ctun0 closes its descriptor: the next open reaps it and has room.
    system->links.erase("ctun0");
    must_open(1, 1000, spec("ctun8"));
    EXPECT_EQ(TableCheck::find(*table, "ctun0"), nullptr);
}

TEST_F(TableTest, AddressesInUseAreHeld) {
    system->host4 = {v4("198.18.0.5")};
    system->host_routes4 = {{v4("198.19.0.0"), 16}};
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00::1"));

    struct Case {
        std::uint64_t key;
        const char* a4;
        const char* a6;
        std::vector<Ipv4> held4;
        std::vector<Ipv6> held6;
    };
    // The held lists name just the addresses in conflict, by family. In the third case the IPv4
    // address is free, so only the IPv6 list is filled.
    const Case cases[] = {
        {2, "198.18.0.5", "fd00::9", {v4("198.18.0.5")}, {}},               // the host's own address
        {2, "198.19.3.4", "fd00::9", {v4("198.19.3.4")}, {}},               // inside a host route
        {2, "198.18.0.7", "fd00::1", {}, {v6("fd00::1")}},                  // another connection's address
        {2, "198.18.0.1", "fd00::1", {v4("198.18.0.1")}, {v6("fd00::1")}},  // both
    };
    for (const auto& c : cases) {
        auto opened = table->open(c.key, 1001, spec("ctun1", c.a4, c.a6));
        ASSERT_FALSE(opened) << c.a4;
        EXPECT_EQ(opened.error().kind, Kind::PermissionDenied);
        ASSERT_TRUE(opened.error().held);
        EXPECT_EQ(opened.error().held->v4, c.held4);
        EXPECT_EQ(opened.error().held->v6, c.held6);
        // The message is built from the held addresses, so text and structured answer agree.
        EXPECT_EQ(opened.error().text, tunnel::held_text(*opened.error().held));
    }
    // A refusal for held addresses comes before the link is created, so there is nothing to undo.
    EXPECT_FALSE(system->links.contains("ctun1"));
    // The same connection may use its own addresses again.
    must_open(1, 1000, spec("ctun1", "198.18.0.1", "fd00::1"));
}

TEST_F(TableTest, AFirewallThatCannotBeToldDeletesTheNewLink) {
    system->allow_error = tunnel::make_error(Kind::WouldBlock, "iptables -I INPUT failed: lock");
    auto opened = table->open(1, 1000, spec("ctun0"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::WouldBlock);
    EXPECT_EQ(opened.error().text,
              "The firewall on this computer drops what the tunnel receives, and it could not be told to allow it: "
              "iptables -I INPUT failed: lock");
    EXPECT_THAT(system->seen(), ElementsAre("snapshot", "open ctun0", "allow ctun0", "close ctun0"));
    EXPECT_EQ(TableCheck::size(*table), 0u);
}

TEST(TableNoFirewall, NeverAsksTheFirewall) {
    auto owned_system = std::make_unique<FakeSystem>();
    FakeSystem* system = owned_system.get();
    Table table(Firewall::LeftAlone, std::make_shared<tunnel::dns::Published>(), std::move(owned_system));
    auto opened = table.open(1, 1000, spec("ctun0"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->allowed.applied, Applied::none());
    EXPECT_THAT(opened->allowed.notes, IsEmpty());
    EXPECT_THAT(system->seen(), ElementsAre("snapshot", "open ctun0"));
    EXPECT_TRUE(table.close(1, "ctun0"));
    auto due = table.prune();
    EXPECT_THAT(due.to_restore, IsEmpty());
}

TEST_F(TableTest, CloseOnlyWhatThisConnectionOpened) {
    must_open(1, 1000, spec("ctun0"));
    for (auto [key, name] : {std::pair<std::uint64_t, const char*>{2, "ctun0"}, {1, "ctun7"}}) {
        auto closed = table->close(key, name);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().kind, Kind::PermissionDenied);
        EXPECT_EQ(closed.error().text, "this connection did not open that device");
    }
    system->seen();
    EXPECT_TRUE(table->close(1, "ctun0"));
    EXPECT_THAT(system->seen(), ElementsAre("close ctun0", "revoke ctun0 nft"));
    EXPECT_EQ(TableCheck::size(*table), 0u);
}

TEST_F(TableTest, ADeviceWhoseLinkStaysIsDoomedAndTriedAgain) {
    must_open(1, 1000, spec("ctun0"));
    system->undeletable.insert("ctun0");
    auto closed = table->close(1, "ctun0");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Kind::Other);
    EXPECT_EQ(closed.error().text, "the device could not be deleted; the helper tries again");
    ASSERT_NE(TableCheck::find(*table, "ctun0"), nullptr);
    EXPECT_TRUE(TableCheck::find(*table, "ctun0")->doomed);

    system->seen();
    EXPECT_THAT(TableCheck::reap(*table), IsEmpty());
    EXPECT_THAT(system->seen(), ElementsAre("close ctun0"));
    system->undeletable.clear();
    EXPECT_THAT(TableCheck::reap(*table), ElementsAre("ctun0"));
    EXPECT_EQ(TableCheck::size(*table), 0u);
}

TEST_F(TableTest, ALinkReplacedUnderTheSameNameCountsAsGone) {
    must_open(1, 1000, spec("ctun0"));
    system->links["ctun0"] = 99;
    EXPECT_THAT(TableCheck::reap(*table), ElementsAre("ctun0"));
}

TEST_F(TableTest, DroppingAConnectionDeletesOnlyItsDevices) {
    must_open(1, 1000, spec("ctun0"));
    must_open(1, 1000, spec("ctun1"));
    must_open(2, 1001, spec("ctun2", "198.18.0.2", "fd00::2"));
    system->links.erase("ctun1");  // already gone: removed, not reported
    auto deleted = table->drop_connection(1);
    EXPECT_THAT(deleted, ElementsAre("ctun0"));
    EXPECT_EQ(TableCheck::size(*table), 1u);
    EXPECT_THAT(table->drop_all(), ElementsAre("ctun2"));
}

TEST_F(TableTest, RoutesSplitIntoInstalledAndWithheld) {
    system->host_routes4 = {{v4("198.19.0.0"), 24}};
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(2, 1001, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    system->seen();

    const Ipv4 mine[] = {v4("198.18.1.2"), v4("198.18.1.1"), v4("198.18.1.1")};
    auto first = table->set_routes(1, "ctun0", mine, {});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->changed);
    EXPECT_TRUE(first->withheld.empty());
    EXPECT_THAT(system->installed["ctun0"].v4, ElementsAre(v4("198.18.1.1"), v4("198.18.1.2")));
    EXPECT_TRUE(TableCheck::taken(*table, 2, v4("198.18.1.1")));
    EXPECT_FALSE(TableCheck::taken(*table, 1, v4("198.18.1.1")));
    system->seen();

    // The same set again runs nothing.
    auto again = table->set_routes(1, "ctun0", mine, {});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_THAT(system->seen(), IsEmpty());

    // The other connection asks for one of those, one inside a host route, and its own address back.
    const Ipv4 theirs[] = {v4("198.19.0.9"), v4("198.18.1.2"), v4("198.18.0.1"), v4("198.18.3.3")};
    auto split = table->set_routes(2, "ctun1", theirs, {});
    ASSERT_TRUE(split);
    EXPECT_TRUE(split->changed);
    EXPECT_THAT(split->withheld.v4, ElementsAre(v4("198.18.0.1"), v4("198.18.1.2"), v4("198.19.0.9")));
    EXPECT_THAT(system->installed["ctun1"].v4, ElementsAre(v4("198.18.3.3")));
    system->seen();
    // Withheld: the same request is worked out again, and finds nothing to change.
    auto repeat = table->set_routes(2, "ctun1", theirs, {});
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->changed);
    EXPECT_THAT(system->seen(), ElementsAre("snapshot"));

    // Once the first device lets go of 198.18.1.2, the second gets it.
    const Ipv4 fewer[] = {v4("198.18.1.1")};
    ASSERT_TRUE(table->set_routes(1, "ctun0", fewer, {}));
    auto later = table->set_routes(2, "ctun1", theirs, {});
    ASSERT_TRUE(later);
    EXPECT_THAT(later->withheld.v4, ElementsAre(v4("198.18.0.1"), v4("198.19.0.9")));
    EXPECT_THAT(system->installed["ctun1"].v4, ElementsAre(v4("198.18.1.2"), v4("198.18.3.3")));

    // Another connection's request, or a bad route, changes nothing.
    auto foreign = table->set_routes(2, "ctun0", fewer, {});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text, "this connection did not open that device");
    const Ipv6 outside[] = {v6("fd00:9::1")};
    auto bad = table->set_routes(1, "ctun0", {}, outside);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "a route lies outside the device's own /48");
}

TEST_F(TableTest, AFailedRouteChangeReadsTheLinkBackOrDeletesTheDevice) {
    must_open(1, 1000, spec("ctun0"));
    const Ipv4 two[] = {v4("198.18.1.1"), v4("198.18.1.2")};
    ASSERT_TRUE(table->set_routes(1, "ctun0", two, {}));

    system->set_routes_error = tunnel::make_error(Kind::Other, "ip -batch failed: nope");
    system->installed["ctun0"] = {{v4("198.18.1.1")}, {}};
    const Ipv4 three[] = {v4("198.18.1.1"), v4("198.18.1.3")};
    auto failed = table->set_routes(1, "ctun0", three, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "ip -batch failed: nope");
    EXPECT_THAT(TableCheck::find(*table, "ctun0")->routes4, ElementsAre(v4("198.18.1.1")));
    EXPECT_FALSE(TableCheck::find(*table, "ctun0")->requested);
    EXPECT_FALSE(TableCheck::taken(*table, 2, v4("198.18.1.2")));

    system->routes_error = tunnel::make_error(Kind::Other, "ip -o -4 route show dev ctun0 proto static failed: x");
    ASSERT_FALSE(table->set_routes(1, "ctun0", two, {}));
    EXPECT_EQ(TableCheck::find(*table, "ctun0"), nullptr);
    EXPECT_FALSE(TableCheck::taken(*table, 2, v4("198.18.1.1")));
    EXPECT_FALSE(TableCheck::taken(*table, 2, v4("198.18.0.1")));
}

TEST_F(TableTest, AFailedWithdrawalIsRetriedWithBackOff) {
    must_open(1, 1000, spec("ctun0"));
    system->revoke_failures = 7;
    ASSERT_TRUE(table->close(1, "ctun0"));
    EXPECT_THAT(table->take_notes(),
                ElementsAre("firewall rule for ctun0 (nft) not removed: nft failed: busy; trying again"));
    ASSERT_EQ(TableCheck::unrevoked(*table).size(), 1u);
    const auto failed_at = system->clock;

    // Retries at 2 s, then 4, 8, 16, 32 and 60 s after each failure.
    std::vector<int> tried_at;
    for (int second = 0; second <= 200; second += 2) {
        system->clock = failed_at + std::chrono::seconds(second);
        system->seen();
        Due due = table->prune();
        Outcome outcome = due.run();
        table->settle(outcome);
        if (!due.to_revoke.empty()) tried_at.push_back(second);
    }
    EXPECT_THAT(tried_at, ElementsAre(2, 6, 14, 30, 62, 122, 182));
    EXPECT_THAT(table->take_notes(), ElementsAre("firewall rule for ctun0 (nft) removed on a later try"));
    EXPECT_THAT(TableCheck::unrevoked(*table), IsEmpty());
}

// Revoking goes by device name, so a late withdrawal could take away the rule of the new device.
// Prune therefore holds it back while the table has a device of that name.
TEST_F(TableTest, AWithdrawalWaitsWhileTheNameIsInUseAgain) {
    must_open(1, 1000, spec("ctun0"));
    system->revoke_failures = 1;
    ASSERT_TRUE(table->close(1, "ctun0"));
    must_open(1, 1000, spec("ctun0"));
    // Past the first retry at two seconds, so the withdrawal is held back by the name and not by
    // the clock.
    system->clock += 5s;
    Due due = table->prune();
    EXPECT_THAT(due.to_revoke, IsEmpty());
    ASSERT_EQ(due.to_restore.size(), 1u);
    EXPECT_EQ(due.to_restore[0].device, "ctun0");
}

TEST_F(TableTest, PassesEveryTwoSecondsAndFirewalldEveryTen) {
    // The kind is fixed when a device is opened: ctun0 keeps firewalld after the fake is switched
    // to nft for ctun1.
    system->applied = Applied::firewalld();
    must_open(1, 1000, spec("ctun0"));
    system->applied = Applied::nft();
    must_open(1, 1000, spec("ctun1"));
    // Sorted, so the checks do not depend on the order in which the table walks its devices.
    auto restored = [&] {
        std::vector<std::string> names;
        for (const auto& g : table->prune().to_restore) names.push_back(g.device);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_THAT(restored(), ElementsAre("ctun0", "ctun1"));  // the first pass checks firewalld too
    system->clock += 1s;
    EXPECT_THAT(restored(), IsEmpty());  // no pass yet
    system->clock += 1s;
    EXPECT_THAT(restored(), ElementsAre("ctun1"));
    system->clock += 7s;
    EXPECT_THAT(restored(), ElementsAre("ctun1"));  // 9 whole seconds after the check
    // Eleven seconds after the first firewalld check, which is more than nine, so firewalld is
    // asked again and its interval starts over from here.
    system->clock += 2s;
    EXPECT_THAT(restored(), ElementsAre("ctun0", "ctun1"));
    system->clock += 2s;
    EXPECT_THAT(restored(), ElementsAre("ctun1"));
}

// A pass that comes a little early by the clock of the last one is still its turn.
TEST_F(TableTest, APassALittleEarlyIsStillItsTurn) {
    must_open(1, 1000, spec("ctun0"));
    EXPECT_THAT(table->prune().to_restore, testing::SizeIs(1));
    system->clock += 1900ms;
    EXPECT_THAT(table->prune().to_restore, testing::SizeIs(1));
    system->clock += 1s;
    EXPECT_THAT(table->prune().to_restore, IsEmpty());
}

// firewalld's zone is asked at once when the ruleset's generation moved (a
// reload or restart), and every pass while asking it fails; else every 10 s.
TEST_F(TableTest, FirewalldIsAskedWhenTheRulesetChanged) {
    system->applied = Applied::firewalld();
    system->generation = 7;
    must_open(1, 1000, spec("ctun0"));
    auto asked = [&] {
        system->clock += 2s;
        Due due = table->prune();
        const bool zone = !due.to_restore.empty() && due.to_restore.front().zone;
        table->settle(due.run());
        return zone;
    };
    system->clock -= 2s;
    EXPECT_TRUE(asked());  // the first pass
    EXPECT_FALSE(asked());
    system->generation = 8;
    EXPECT_TRUE(asked());
    EXPECT_FALSE(asked());
    // Reading the zone fails: asked every pass until it answers.
    system->restore_answer = {{"ctun0", tunnel::fail(Kind::Other, "firewall-cmd failed: FirewallD is not running")}};
    system->generation = 9;
    EXPECT_TRUE(asked());
    EXPECT_TRUE(asked());
    system->restore_answer = {{"ctun0", true}};
    EXPECT_TRUE(asked());
    system->restore_answer = {{"ctun0", false}};
    EXPECT_FALSE(asked());
    // Without a generation to read, the slow rhythm alone.
    system->generation.reset();
    int checks = 0;
    for (int pass = 0; pass < 10; ++pass) checks += asked() ? 1 : 0;
    EXPECT_EQ(checks, 2);
}

// What lives in the nft ruleset is looked at only after the ruleset changed,
// and every pass while a check fails; the zone of a firewalld device follows
// its own rhythm, its reverse-path rule the ruleset's.
TEST_F(TableTest, NftRulesAreLookedAtWhenTheRulesetChanged) {
    system->generation = 3;
    system->applied = Applied::nft().with(Applied::Reverse::Nft);
    must_open(1, 1000, spec("ctun0"));
    system->applied = Applied::firewalld().with(Applied::Reverse::Nft);
    must_open(1, 1000, spec("ctun1"));
    auto pass = [&] {
        system->clock += 2s;
        Due due = table->prune();
        std::vector<std::string> looked;
        for (const auto& g : due.to_restore)
            looked.push_back(g.device + (g.zone ? " zone" : "") + (g.rules ? " rules" : ""));
        std::sort(looked.begin(), looked.end());
        table->settle(due.run());
        return looked;
    };
    system->clock -= 2s;
    EXPECT_THAT(pass(), ElementsAre("ctun0 zone rules", "ctun1 zone rules"));
    EXPECT_THAT(pass(), IsEmpty());
    system->generation = 4;
    EXPECT_THAT(pass(), ElementsAre("ctun0 zone rules", "ctun1 zone rules"));
    EXPECT_THAT(pass(), IsEmpty());
    system->restore_answer = {{"ctun0", tunnel::fail(Kind::Other, "nft list ruleset failed: busy")}};
    system->generation = 5;
    EXPECT_THAT(pass(), ElementsAre("ctun0 zone rules", "ctun1 zone rules"));
    EXPECT_THAT(pass(), ElementsAre("ctun0 zone rules", "ctun1 rules"));  // still failing
    system->restore_answer = {{"ctun0", false}};
    EXPECT_THAT(pass(), ElementsAre("ctun0 zone rules", "ctun1 rules"));
    EXPECT_THAT(pass(), IsEmpty());
    EXPECT_THAT(pass(), IsEmpty());
    EXPECT_THAT(pass(), ElementsAre("ctun1 zone"));  // firewalld's 10 s
}

TEST_F(TableTest, RestoreOutcomesAreNotedOncePerIncident) {
    must_open(1, 1000, spec("ctun0"));
    // A true answer means the rule was missing and has been put back, false means it was in place.
    // Each call moves the clock by two seconds so that prune does not return early.
    auto pass = [&](tunnel::Result<bool> answer) {
        system->restore_answer = {tunnel::firewall::Restored{"ctun0", std::move(answer)}};
        system->clock += 2s;
        Due due = table->prune();
        table->settle(due.run());
        return table->take_notes();
    };
    EXPECT_THAT(pass(true), ElementsAre("firewall rule for ctun0 was gone and is back"));
    EXPECT_THAT(pass(false), IsEmpty());
    const auto broken = tunnel::make_error(Kind::Other, "nft list ruleset failed: gone");
    EXPECT_THAT(pass(tunnel::fail(broken)),
                ElementsAre("firewall rule for ctun0 could not be checked or restored, trying again: nft list "
                            "ruleset failed: gone"));
    // The name is already in the failing set, so a repeated error adds no note.
    EXPECT_THAT(pass(tunnel::fail(broken)), IsEmpty());
    // A good check ends the incident without a note, and the next error then counts as a new one.
    EXPECT_THAT(pass(false), IsEmpty());
    EXPECT_THAT(pass(tunnel::fail(broken)), testing::SizeIs(1));
}

// Only a link known to be gone counts as closed by its client: while its index
// cannot be read, the device, its allowance and its names stay, noted once.
TEST_F(TableTest, AnUnreadableIndexLeavesTheDeviceAsItIs) {
    must_open(1, 1000, spec("ctun0"));
    system->seen();
    system->unreadable.emplace("ctun0", tunnel::os_error(EMFILE));
    for (int turn = 0; turn < 3; ++turn) {
        system->clock += 2s;
        Due due = table->prune();
        EXPECT_THAT(due.reaped, IsEmpty());
        table->settle(due.run());
    }
    EXPECT_THAT(table->take_notes(),
                ElementsAre("cannot tell whether \"ctun0\" is still open, keeping it and checking again: Too many "
                            "open files (os error 24)"));
    ASSERT_NE(TableCheck::find(*table, "ctun0"), nullptr);
    EXPECT_EQ(TableCheck::find(*table, "ctun0")->owner, 1u);
    EXPECT_THAT(system->seen(), testing::Not(testing::Contains(testing::StartsWith("revoke"))));

    // Readable again: the incident is over, and a later one is noted afresh.
    system->unreadable.clear();
    EXPECT_THAT(table->prune().reaped, IsEmpty());
    system->unreadable.emplace("ctun0", tunnel::os_error(ENOMEM));
    EXPECT_THAT(table->prune().reaped, IsEmpty());
    EXPECT_THAT(table->take_notes(), testing::SizeIs(1));

    // Closed while it cannot be looked at: the link is deleted, and the entry
    // goes once the table can see that it has.
    auto closed = table->close(1, "ctun0");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "the device could not be deleted; the helper tries again");
    EXPECT_FALSE(system->links.contains("ctun0"));
    EXPECT_NE(TableCheck::find(*table, "ctun0"), nullptr);
    system->unreadable.clear();
    EXPECT_THAT(table->prune().reaped, ElementsAre("ctun0"));
    EXPECT_EQ(TableCheck::find(*table, "ctun0"), nullptr);
}

// A name leaves the failing set with its device, also when no later pass has
// anything to check: a new device of that name gets its own first note.
TEST_F(TableTest, AFailingNameLeavesWithItsDevice) {
    // Settling also clears stale names, but a pass without work is not settled. The name therefore
    // has to leave the failing set when the device is removed, or the second device's failure
    // would go unnoted.
    const auto broken = tunnel::make_error(Kind::Other, "nft list ruleset failed: gone");
    auto failed_check = [&] {
        system->restore_answer = {tunnel::firewall::Restored{"ctun0", tunnel::fail(broken)}};
        system->clock += 2s;
        Due due = table->prune();
        table->settle(due.run());
        return table->take_notes();
    };
    must_open(1, 1000, spec("ctun0"));
    EXPECT_THAT(failed_check(), testing::SizeIs(1));
    ASSERT_TRUE(table->close(1, "ctun0"));
    // The loop's pass with nothing to do: the outcome is never settled.
    system->clock += 2s;
    EXPECT_FALSE(table->prune().has_work());
    must_open(2, 1000, spec("ctun0"));
    EXPECT_THAT(failed_check(), testing::SizeIs(1));
}

TEST_F(TableTest, ARuleRestoredForAClosedDeviceIsWithdrawnLater) {
    must_open(1, 1000, spec("ctun0"));
    system->clock += 2s;
    Due due = table->prune();
    ASSERT_TRUE(table->close(1, "ctun0"));  // while the restore runs
    system->restore_answer = {tunnel::firewall::Restored{"ctun0", true}};
    table->settle(due.run());
    ASSERT_EQ(TableCheck::unrevoked(*table).size(), 1u);
    EXPECT_EQ(TableCheck::unrevoked(*table)[0].name, "ctun0");
    EXPECT_EQ(TableCheck::unrevoked(*table)[0].due, system->clock + 2s);
}

// A name request has only its own names judged while the devices are those
// of the last publish; a device opened since, or a device's link gone, has
// every connection's names judged again.
TEST_F(TableTest, ANameRequestAfterADeviceChangeJudgesEveryConnectionsNames) {
    const auto zone_names = [&] {
        std::vector<std::string> names;
        for (const auto& [name, addrs] : *published->get()) names.push_back(name);
        std::ranges::sort(names);
        return names;
    };
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(2, 1001, spec("ctun2", "198.18.0.2", "fd00:2::1"));
    const Ipv4 routes[] = {v4("198.18.1.1"), v4("198.18.1.2")};
    ASSERT_TRUE(table->set_routes(2, "ctun2", routes, {}));
    const tunnel::names::NameEntry bobs[] = {{"www", "bob", v4("198.18.1.1"), std::nullopt},
                                             {"db", "bob", v4("198.18.1.2"), std::nullopt}};
    ASSERT_TRUE(table->set_names(2, bobs));
    ASSERT_TRUE(table->set_names(1, {}));
    EXPECT_EQ(zone_names(), (std::vector<std::string>{"db.bob.corvane", "www.bob.corvane"}));

    // Bob's new device has 198.18.1.2 as its own address: db.bob is no name any more.
    must_open(2, 1001, spec("ctun3", "198.18.1.2", "fd00:3::1"));
    ASSERT_TRUE(table->set_names(1, {}));
    EXPECT_EQ(zone_names(), (std::vector<std::string>{"www.bob.corvane"}));

    // ctun2's link goes: Bob's names go with it at Alice's next request.
    system->links.erase("ctun2");
    ASSERT_TRUE(table->set_names(1, {}));
    EXPECT_EQ(zone_names(), (std::vector<std::string>{}));
}

// While the host says no link changed and no device came or went, the last
// look at the links holds; any of those, or a link that could not be read,
// has them looked at again.
TEST_F(TableTest, LinksAreLookedAtAgainOnlyAfterAChange) {
    system->changes = 0;
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(1, 1000, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    const auto looks = [&] {
        ASSERT_TRUE(table->set_names(1, {}));
    };
    const auto looked = [&] { return std::exchange(system->looks, 0); };
    looks();
    looked();
    looks();
    EXPECT_EQ(looked(), 0u);

    system->links.erase("ctun1");
    ++*system->changes;
    looks();
    EXPECT_GT(looked(), 0u);
    EXPECT_EQ(TableCheck::find(*table, "ctun1"), nullptr);

    must_open(1, 1000, spec("ctun2", "198.18.0.3", "fd00:3::1"));
    looked();
    looks();
    EXPECT_GT(looked(), 0u);

    system->unreadable.emplace("ctun0", tunnel::os_error(EMFILE));
    ++*system->changes;
    for (int turn = 0; turn < 2; ++turn) {
        looks();
        EXPECT_GT(looked(), 0u) << turn;
    }
    system->unreadable.clear();
    looks();
    looked();

    // A host that cannot tell: every request looks.
    system->changes.reset();
    looks();
    EXPECT_GT(looked(), 0u);
    looks();
    EXPECT_GT(looked(), 0u);
    EXPECT_EQ(TableCheck::size(*table), 2u);
}

// A host that cannot tell whether links changed is asked once per request:
// the reaping and the publishing after a route change share one reading.
TEST_F(TableTest, ARouteRequestLooksAtEachLinkOnce) {
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(1, 1000, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    system->looks = 0;
    const Ipv4 routes[] = {v4("198.18.1.1")};
    auto changed = table->set_routes(1, "ctun0", routes, {});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->changed);
    EXPECT_EQ(system->looks, 2u);
}

// A close on a host that cannot tell whether links changed looks at every
// link once, for the reaping, and at its own link as it deletes it; the
// publishing after the reaping and after the close reuse that look, so the
// request's cost does not grow more than once with the devices others hold.
// A link gone meanwhile is still reaped by that close, and the names left
// are those of the devices left.
TEST_F(TableTest, ACloseLooksAtTheOtherLinksOnce) {
    struct Case {
        const char* what;
        bool other_link_gone;
        std::size_t looks;
        std::vector<std::string> left;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"nothing else changed", false, 3 + 2, {"ctun1", "ctun2"}, {"www.bob.corvane"}},
        {"another device's link gone", true, 3 + 2, {"ctun1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owned_system = std::make_unique<FakeSystem>();
        system = owned_system.get();
        published = std::make_shared<tunnel::dns::Published>();
        table = std::make_unique<Table>(Firewall::Managed, published, std::move(owned_system));
        must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
        must_open(2, 1001, spec("ctun1", "198.18.0.3", "fd00:3::1"));
        must_open(2, 1001, spec("ctun2", "198.18.0.2", "fd00:2::1"));
        const Ipv4 routes[] = {v4("198.18.1.1")};
        ASSERT_TRUE(table->set_routes(2, "ctun2", routes, {}));
        const tunnel::names::NameEntry bobs[] = {{"www", "bob", v4("198.18.1.1"), std::nullopt}};
        ASSERT_TRUE(table->set_names(2, bobs));
        if (c.other_link_gone) system->links.erase("ctun2");
        system->looks = 0;

        ASSERT_TRUE(table->close(1, "ctun0"));
        EXPECT_EQ(system->looks, c.looks);
        std::vector<std::string> left;
        for (const auto& name : {"ctun0", "ctun1", "ctun2"})
            if (TableCheck::find(*table, name) != nullptr) left.push_back(name);
        EXPECT_EQ(left, c.left);
        std::vector<std::string> names;
        for (const auto& [name, addrs] : *published->get()) names.push_back(name);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(TableTest, ListShowsRootEveryDeviceAndOthersOnlyTheirOwn) {
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(1, 1000, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    system->applied = Applied::iptables(true, false);
    must_open(2, 1001, spec("ctun2", "198.18.0.3", "fd00:3::1"));
    const Ipv4 routes4[] = {v4("198.18.1.1"), v4("198.18.1.2")};
    const Ipv6 routes6[] = {v6("fd00:1::7")};
    ASSERT_TRUE(table->set_routes(1, "ctun0", routes4, routes6));
    const tunnel::names::NameEntry names[] = {{"www", "office", v4("198.18.1.1"), v6("fd00:1::7")},
                                              {"db", "office", v4("198.18.1.2"), std::nullopt},
                                              {"gone", "office", v4("198.18.1.3"), std::nullopt}};
    ASSERT_TRUE(table->set_names(1, names));
    // A device of uid 1001 closed while its rule cannot be withdrawn: one pending item.
    must_open(3, 1001, spec("ctun3", "198.18.0.4", "fd00:4::1"));
    system->revoke_failures = 1;
    ASSERT_TRUE(table->close(3, "ctun3"));

    using tunnel::wire::Mark;
    using Listed = tunnel::wire::Reply::Listed;
    const tunnel::wire::reply::Device ctun0{"ctun0", 1000, 1, v4("198.18.0.1"), v6("fd00:1::1"), 1280, true, Mark::Nft,
                                            2,       1,    2};
    const tunnel::wire::reply::Device ctun1{"ctun1", 1000, 1, v4("198.18.0.2"), v6("fd00:2::1"), 1280, true, Mark::Nft,
                                            0,       0,    0};
    const tunnel::wire::reply::Device ctun2{
        "ctun2", 1001, 2, v4("198.18.0.3"), v6("fd00:3::1"), 1280, true, Mark::Iptables, 0, 0, 0};
    auto sorted = [](Listed listed) {
        std::ranges::sort(listed.devices, {}, &tunnel::wire::reply::Device::name);
        return listed;
    };
    EXPECT_EQ(sorted(table->list(0)), (Listed{false, true, 1, {ctun0, ctun1, ctun2}}));
    EXPECT_EQ(sorted(table->list(1000)), (Listed{false, false, 0, {ctun0, ctun1}}));
    // Its own connection 1: the caller learns nothing of how many came before.
    auto ctun2_own = ctun2;
    ctun2_own.connection = 1;
    EXPECT_EQ(sorted(table->list(1001)), (Listed{false, false, 0, {ctun2_own}}));
    EXPECT_EQ(table->list(1002), (Listed{false, false, 0, {}}));
}

TEST_F(TableTest, APassReleasesAPersistentDeviceNoDescriptorHolds) {
    must_open(1, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(1, 1000, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    (void)table->prune();  // the first pass
    system->abandoned = {"ctun1"};
    system->calls.clear();
    EXPECT_EQ(table->prune().reaped, std::vector<std::string>{}) << "no pass due yet: nothing is looked at";
    EXPECT_EQ(system->calls, std::vector<std::string>{});
    system->clock += 2s;
    const Due due = table->prune();
    EXPECT_EQ(due.reaped, std::vector<std::string>{});
    EXPECT_EQ(system->calls, std::vector<std::string>{}) << "the devices are looked at without the lock";
    ASSERT_TRUE(due.has_work());
    table->settle(due.run());
    EXPECT_THAT(system->calls, IsSupersetOf({"release ctun0", "release ctun1"}));
    EXPECT_EQ(TableCheck::size(*table), 1u);
    EXPECT_NE(TableCheck::find(*table, "ctun0"), nullptr);
    EXPECT_EQ(table->take_notes(), std::vector<std::string>{"released \"ctun1\": the node closed it"});
}

TEST_F(TableTest, ListNumbersACallersConnectionsAmongItsOwnInTheOrderTheyCame) {
    must_open(3, 1000, spec("ctun0", "198.18.0.1", "fd00:1::1"));
    must_open(5, 1001, spec("ctun1", "198.18.0.2", "fd00:2::1"));
    must_open(9, 1000, spec("ctun2", "198.18.0.3", "fd00:3::1"));
    must_open(7, 1000, spec("ctun3", "198.18.0.4", "fd00:4::1"));
    must_open(3, 1000, spec("ctun4", "198.18.0.5", "fd00:1::1"));
    std::map<std::string, std::uint64_t> seen;
    for (const auto& d : table->list(1000).devices) seen[d.name] = d.connection;
    EXPECT_EQ(seen, (std::map<std::string, std::uint64_t>{{"ctun0", 1}, {"ctun2", 3}, {"ctun3", 2}, {"ctun4", 1}}));
    for (const auto& d : table->list(0).devices) EXPECT_NE(d.connection, 1u) << "root sees the helper's numbers";
}

// A device filed again under its name replaces the old entry in every index:
// no connection, user or prefix keeps a trace of the old one.
TEST(DeviceIndex, ADeviceFiledAgainUnderItsNameLeavesNoTraceOfTheOld) {
    const auto device = [](std::string name, const char* a4, const char* a6, std::uint64_t key, std::uint32_t uid) {
        Device d;
        d.spec = spec(std::move(name), a4, a6);
        d.owner = key;
        d.uid = d.account = uid;
        return d;
    };
    DeviceIndex index;
    Device old = device("ctun0", "198.18.0.1", "fd00::1", 1, 1000);
    old.routes4 = {v4("198.18.7.1")};
    index.insert(old);
    index.insert(device("ctun1", "198.18.0.2", "fd00::2", 1, 1000));
    Device fresh = device("ctun0", "198.18.9.1", "fd01::1", 2, 1001);
    fresh.routes6 = {v6("fd01::7")};
    index.insert(fresh);

    EXPECT_EQ(IndexCheck::differences(index), std::nullopt);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_THAT(index.of_connection(1), ElementsAre("ctun1"));
    EXPECT_THAT(index.of_connection(2), ElementsAre("ctun0"));
    EXPECT_EQ(index.of_account(1000), 1u);
    EXPECT_EQ(index.of_account(1001), 1u);
    EXPECT_FALSE(index.taken(2, v4("198.18.7.1")));
    EXPECT_FALSE(index.taken(2, v4("198.18.0.1")));
    EXPECT_TRUE(index.taken(1, v4("198.18.9.1")));
    EXPECT_TRUE(index.taken(1, v6("fd01::7")));

    ASSERT_TRUE(index.erase("ctun0"));
    EXPECT_EQ(index.erase("ctun0"), std::nullopt);
    EXPECT_EQ(IndexCheck::differences(index), std::nullopt);
    EXPECT_THAT(index.of_connection(2), IsEmpty());
    EXPECT_EQ(index.of_account(1001), 0u);
    EXPECT_FALSE(index.taken(1, v6("fd01::7")));
}

}  // namespace
}  // namespace helper
