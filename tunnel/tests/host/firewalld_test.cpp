// The firewalld backend against a real firewalld on a private system bus in
// the test's own namespaces (each case starts its own, so they are few), and
// firewall-cmd's answers that need no firewalld (stand-ins for refusals).
#include <gtest/gtest.h>

#include "firewall.hpp"
#include "firewall_support.hpp"
#include "firewalld.hpp"
#include "support.hpp"

namespace tunnel::firewall {
namespace {

using support::must;
using Lines = std::vector<std::string>;

// The names come on one line with a newline at its end, so an empty zone reads as "\n" and not as
// an empty string.
std::string trusted() { return must("firewall-cmd --zone=trusted --list-interfaces"); }

// The chain has no rules of its own, so an empty listing later means that nothing was inserted.
constexpr std::string_view INET_DROP = R"(
table inet filter {
  chain input { type filter hook input priority 0; policy drop; }
}
)";

// firewalld's own ruleset rejects input, and nft has a chain that drops as
// well: allow takes firewalld and touches nothing else.
TEST(Firewalld, AllowRestoreRevokeThenStopped) {
    support::Firewalld firewalld;
    ASSERT_TRUE(firewalld.running());
    support::nft_load(INET_DROP);
    must("firewall-cmd --zone=trusted --add-interface=eth1");

    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // nft is installed: the reverse-path rule goes into the helper's own table.
    EXPECT_EQ(*allowed, (Allowed{{}, Applied::firewalld().with(Applied::Reverse::Nft)}));
    EXPECT_EQ(trusted(), "eth1 ctun0\n");
    EXPECT_EQ(support::nft_chain("inet", "filter", "input"), Lines{});
    EXPECT_EQ(firewalld_devices(), Lines{"ctun0"});

    // Taken out of the zone behind the helper's back, and put back once.
    const Grant grants[] = {{"ctun0", Applied::firewalld()}};
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));
    must("firewall-cmd --zone=trusted --remove-interface=ctun0");
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));
    EXPECT_EQ(trusted(), "eth1 ctun0\n");

    EXPECT_EQ(revoke("ctun0", Applied::firewalld()), std::nullopt);
    EXPECT_EQ(trusted(), "eth1\n");

    // A reload drops the runtime binding: the allowance is gone, and taking it
    // back has nothing left to do. The helper's own table is not firewalld's:
    // the reload leaves it, and the revoke takes it.
    const Applied both = Applied::firewalld().with(Applied::Reverse::Nft);
    ASSERT_TRUE(allow("ctun0"));
    const Lines reverse{R"(iifname "ctun0" fib saddr . iif oif missing drop comment "corvane-tunnel:ctun0")"};
    EXPECT_EQ(support::nft_chain("inet", "corvane_tunnel", "prerouting"), reverse);
    must("firewall-cmd --reload");
    EXPECT_EQ(trusted(), "\n");
    EXPECT_EQ(support::nft_chain("inet", "corvane_tunnel", "prerouting"), reverse);
    EXPECT_EQ(revoke("ctun0", both), std::nullopt);
    EXPECT_NE(support::sh("nft list table inet corvane_tunnel").status, 0);

    firewalld.stop();
    EXPECT_EQ(support::sh("firewall-cmd --state").status, FIREWALLD_NOT_RUNNING);
    EXPECT_EQ(firewalld_running(), false);
    // Stopped, firewalld is passed over and the nft step is reached.
    const auto next = allow("ctun0");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, (Allowed{{}, Applied::nft().with(Applied::Reverse::Nft)}));
    // A firewalld allowance of a stopped firewalld has nothing to take back.
    EXPECT_EQ(revoke("ctun0", Applied::firewalld()), std::nullopt);
}

// Marks of ctun3 in all three places, from an earlier run; marks of other
// interfaces stay.
TEST(Firewalld, SweepNotesInOrder) {
    support::Firewalld firewalld;
    ASSERT_TRUE(firewalld.running());
    // Bound straight through firewall-cmd and not through allow: sweep has to recognise the device
    // by its name alone.
    must("firewall-cmd --zone=trusted --add-interface=ctun3");
    must("firewall-cmd --zone=trusted --add-interface=eth1");
    support::nft_load(R"(
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "ctun3" accept comment "corvane-tunnel:ctun3"
    iifname "eth0" accept comment "corvane-tunnel:eth0"
  }
}
)");
    // These rules carry no comment tag, so the nft step does not count them and they are left for
    // the iptables steps.
    must("iptables -I INPUT -i ctun3 -j ACCEPT");
    must("ip6tables -I INPUT -i ctun3 -j ACCEPT");

    // The order of the notes is the order of the steps: firewalld, nft, iptables, ip6tables. The
    // last two read the same because the note does not name the address family.
    EXPECT_EQ(sweep(), (Lines{"removed ctun3 from firewalld", "removed 1 nft rule(s)", "removed ctun3 from iptables",
                              "removed ctun3 from iptables"}));
    EXPECT_EQ(trusted(), "eth1\n");
    EXPECT_EQ(support::nft_chain("inet", "filter", "input"),
              Lines{R"(iifname "eth0" accept comment "corvane-tunnel:eth0")"});
    EXPECT_EQ(must("iptables -S INPUT"), "-P INPUT ACCEPT\n");
    EXPECT_EQ(must("ip6tables -S INPUT"), "-P INPUT ACCEPT\n");
    // A second pass with no notes shows that the first one left no mark it would still recognise.
    EXPECT_EQ(sweep(), Lines{});
}

// Without a system bus firewall-cmd cannot ask, and exits with 36: a note,
// and nft is tried.
TEST(FirewallCmd, StateUnreadableIsANote) {
    support::nft_load(INET_DROP);
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{"firewalld: firewall-cmd --state failed: Error: DBUS_ERROR: Failed to connect to "
                                  "socket /run/dbus/system_bus_socket: No such file or directory"},
                                 Applied::nft().with(Applied::Reverse::Nft)}));
    EXPECT_EQ(sweep(), (Lines{"firewalld not swept: firewall-cmd --state failed: Error: DBUS_ERROR: Failed to "
                              "connect to socket /run/dbus/system_bus_socket: No such file or directory",
                              "removed 2 nft rule(s)"}));  // the accept rule and the reverse-path rule
}

// A stand-in firewall-cmd that says running and logs its arguments.
void fake_firewalld(std::string_view on_add) {
    // on_add is shell text pasted into the branch for adding an interface, so a caller chooses
    // both output and exit status. The fixed interface list mixes a foreign name, two tunnel names
    // and one with a capital letter, to test the filter on names.
    support::standin("/usr/bin", "firewall-cmd",
                     "#!/bin/sh\necho \"$*\" >>/run/tmp/calls\n"
                     "case \"$*\" in\n"
                     "  --state) echo running ;;\n"
                     "  *--add-interface=*) " +
                         std::string(on_add) +
                         " ;;\n"
                         "  *--list-interfaces) echo 'eth1 ctun0 ctundns ctunA' ;;\n"
                         "  *) echo success ;;\n"
                         "esac\n");
}

TEST(FirewallCmd, AFailedAddEndsAllow) {
    support::nft_load(INET_DROP);
    fake_firewalld("echo 'Error: INVALID_INTERFACE: ctun0' >&2; exit 112");
    // Once firewalld says it is running, a refused add is the final error. Falling back to nft
    // would put rules in a chain while firewalld still rejects the device.
    EXPECT_EQ(allow("ctun0"),
              Result<Allowed>(fail(Kind::Other, "firewall-cmd failed: Error: INVALID_INTERFACE: ctun0")));
    // The state is asked first and the add is tried once; no retry or listing follows.
    EXPECT_EQ(support::read_file("/run/tmp/calls"), "--state\n--zone=trusted --add-interface=ctun0\n");
    EXPECT_EQ(support::nft_chain("inet", "filter", "input"), Lines{});
}

TEST(FirewallCmd, DoneWhateverItPrints) {
    fake_firewalld("echo 'Warning: ZONE_ALREADY_SET: ctun0'");
    // The exit status decides: a warning with status 0 is success.
    EXPECT_EQ(firewalld_interface(Action::Add, "ctun0"), Status());
    // eth1 lacks the prefix and ctunA has a capital letter, so both are left out. ctundns is
    // listed, although allow refuses it as a name.
    EXPECT_EQ(firewalld_devices(), (Lines{"ctun0", "ctundns"}));
}

TEST(FirewallCmd, OtherStateExitCodes) {
    const struct {
        const char* script;
        // Three outcomes are kept apart: running, not running, and an error when the state could
        // not be read.
        Result<bool> running;
    } cases[] = {
        {"#!/bin/sh\necho 'not running' >&2\nexit 252\n", false},
        {"#!/bin/sh\necho running\n", true},
        {"#!/bin/sh\necho 'Error: something' >&2\nexit 3\n",
         std::unexpected(make_error(Kind::Other, "firewall-cmd --state failed: Error: something"))},
        {"#!/bin/sh\nkill -9 $$\n", std::unexpected(make_error(Kind::Other, "firewall-cmd --state failed: "))},
    };
    // 252 is the one failing status here that means "not running"; 3 is an error with the text
    // from standard error. The script that kills itself prints nothing, so its message ends right
    // after the colon.
    for (const auto& c : cases) {
        support::standin("/usr/bin", "firewall-cmd", c.script);
        EXPECT_EQ(firewalld_running(), c.running) << c.script;
    }
    support::hide("/usr/bin", "firewall-cmd");
    // Without the program the state is simply false, so allow can pass on to the next step, while
    // asking for devices or changing the zone is an error.
    EXPECT_EQ(firewalld_running(), false);
    EXPECT_EQ(firewalld_devices(), Result<Lines>(fail(Kind::NotFound, "firewall-cmd is not installed")));
    EXPECT_EQ(firewalld_interface(Action::Remove, "ctun0"),
              Status(fail(Kind::NotFound, "firewall-cmd is not installed")));
}

TEST(FirewallCmd, RevokeOfAStoppedFirewalldRunsOnlyTheState) {
    support::standin("/usr/bin", "firewall-cmd", "#!/bin/sh\necho \"$*\" >>/run/tmp/calls\nexit 252\n");
    EXPECT_EQ(revoke("ctun0", Applied::firewalld()), std::nullopt);
    // The state call alone: with firewalld down no removal is tried, and the status 252 is not
    // reported as a failure.
    EXPECT_EQ(support::read_file("/run/tmp/calls"), "--state\n");
}

TEST(FirewallCmd, RevokeTriesRemovingWhenTheStateIsUnreadable) {
    support::standin("/usr/bin", "firewall-cmd",
                     "#!/bin/sh\necho \"$*\" >>/run/tmp/calls\n"
                     "[ \"$1\" = --state ] && { echo 'Error: bus' >&2; exit 3; }\n"
                     "echo 'Error: UNKNOWN_INTERFACE: ctun0' >&2; exit 9\n");
    EXPECT_EQ(revoke("ctun0", Applied::firewalld()),
              "firewall rule for ctun0 (firewalld) not removed: firewall-cmd failed: Error: UNKNOWN_INTERFACE: ctun0");
    // An unreadable state does not stop the removal. After the refusal the zone is listed to see
    // whether the device is still there; that listing fails as well, so the removal's error
    // stands.
    EXPECT_EQ(support::read_file("/run/tmp/calls"),
              "--state\n--zone=trusted --remove-interface=ctun0\n--zone=trusted --list-interfaces\n");
}

// A refused removal is a failure only while the zone still lists the device.
TEST(FirewallCmd, ARefusedRemovalLooksAtTheZone) {
    struct Case {
        const char* listing;
        // The text revoke should return, or empty when the refused removal does not matter.
        std::optional<std::string> answer;
    };
    // ctun00 must not pass for ctun0, so names are compared whole. A zone that lists nothing also
    // means the device is out. If the listing itself fails, nothing shows that the device is gone,
    // and the error given is the removal's "busy", not the listing's "bus".
    const Case cases[] = {
        {"echo eth1 ctun0", "firewall rule for ctun0 (firewalld) not removed: firewall-cmd failed: Error: busy"},
        {"echo eth1 ctun00", std::nullopt},
        {"true", std::nullopt},
        {"echo 'Error: bus' >&2; exit 3",
         "firewall rule for ctun0 (firewalld) not removed: firewall-cmd failed: Error: busy"},
    };
    for (const auto& c : cases) {
        support::standin("/usr/bin", "firewall-cmd",
                         std::string("#!/bin/sh\n"
                                     "case \"$*\" in\n"
                                     "--state) exit 0 ;;\n"
                                     "*--list-interfaces) ") +
                             c.listing +
                             " ;;\n"
                             "*) echo 'Error: busy' >&2; exit 9 ;;\n"
                             "esac\n");
        EXPECT_EQ(revoke("ctun0", Applied::firewalld()), c.answer) << c.listing;
    }
}

TEST(FirewallCmd, RestoreCopiesAFailedListingToEachDevice) {
    support::standin("/usr/bin", "firewall-cmd",
                     "#!/bin/sh\necho \"$*\" >>/run/tmp/calls\necho 'Error: bus' >&2\nexit 3\n");
    // ctun1 sits between the two firewalld grants to show that it is skipped and that the order of
    // the others is kept.
    const Grant grants[] = {
        {"ctun0", Applied::firewalld()}, {"ctun1", Applied::none()}, {"ctun2", Applied::firewalld()}};
    const Error error = make_error(Kind::Other, "firewall-cmd failed: Error: bus");
    EXPECT_EQ(restore(grants),
              (std::vector<Restored>{{"ctun0", std::unexpected(error)}, {"ctun2", std::unexpected(error)}}));
    // One listing serves both devices and its error is copied to each; restore does not ask for
    // the state first.
    EXPECT_EQ(support::read_file("/run/tmp/calls"), "--zone=trusted --list-interfaces\n");
}

}  // namespace
}  // namespace tunnel::firewall
