// The readers of `iptables -S INPUT` output: does INPUT drop, and which device
// rules does it hold.
#include "firewall_iptables.hpp"

#include <gtest/gtest.h>

namespace tunnel::firewall {
namespace {

// One listing and the verdict input_drops has to give for it; the listing doubles as the failure
// message.
struct DropCase {
    std::string_view listing;
    bool drops;
};

// Pins the order of the decision: a DROP policy wins whatever rules follow, and without one only
// the last INPUT rule counts. The cases also fix the tolerance for input: CRLF line ends, a
// missing final newline, and runs of blanks or a tab between tokens are accepted, while a
// lower-case "drop" is not a target.
TEST(InputDrops, PolicyOrLastRule) {
    const DropCase cases[] = {
        {"-P INPUT DROP\n", true},
        {"-P INPUT DROP", true},
        {"-P INPUT DROP\r\n-A INPUT -i lo -j ACCEPT\r\n", true},
        {"-P INPUT ACCEPT\n-A INPUT -j REJECT\n", true},
        {"-P INPUT ACCEPT\n-A INPUT -p tcp -j DROP\n", true},
        {"-P INPUT ACCEPT\n-A INPUT -j REJECT --reject-with icmp-port-unreachable\n", true},
        {"-P INPUT ACCEPT\n-A INPUT -j REJECT\n-A INPUT -i lo -j ACCEPT\n", false},
        {"-P INPUT ACCEPT\n", false},
        {"", false},
        // Other chains do not count, and neither do their policies.
        {"-P INPUT ACCEPT\n-P FORWARD DROP\n-A FORWARD -j DROP\n-N X\n-A X -j DROP\n", false},
        // Only the token after the first -j counts.
        {"-P INPUT ACCEPT\n-A INPUT -j ACCEPT -m comment --comment DROP\n", false},
        {"-P INPUT ACCEPT\n-A INPUT -m comment --comment x -j DROP -j ACCEPT\n", true},
        {"-P INPUT ACCEPT\n-A INPUT -p tcp\n", false},
        {"-P INPUT ACCEPT\n-A INPUT -j\n", false},
        {"-P INPUT ACCEPT\n-A INPUT -j drop\n", false},
        {"-P INPUT ACCEPT\n-A INPUT  -j\tREJECT\n", true},
        // The policy line must end in " DROP"; a rule before the policy still counts as the last.
        {"-P INPUT DROPPED\n", false},
        {"-A INPUT -j DROP\n-P INPUT ACCEPT\n", true},
        // Short lines and lines without the blank after INPUT are skipped.
        {"-P INPUT\n-A INPUT\n-A INPUTS -j DROP\n", false},
        {"-P INPUT ACCEPT\n-A INPUT -j DROP\n\n-AINPUT -j ACCEPT\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(input_drops(c.listing), c.drops) << c.listing;
}

// Names are expected in listing order with duplicates, since the readers neither sort nor merge.
struct NamesCase {
    std::string_view listing;
    std::vector<std::string> names;
};

// Names may be 4 to 15 characters long here: "ctun" alone passes, ctunabc123def45 has 15 and
// passes, ctunabc123def456 has 16 and does not, as Linux interface names hold at most 15. The
// rule's text must match to the character, so a doubled blank, a trailing blank or an extra match
// rules a line out. "ctun1+" is refused because + is the iptables wildcard and not part of a
// device's name.
TEST(DeviceRuleNames, OnlyTheExactRuleOfATunnelName) {
    const NamesCase cases[] = {
        {"-P INPUT DROP\n-A INPUT -i ctun7 -j ACCEPT\n-A INPUT -i eth0 -j ACCEPT\n"
         "-A INPUT -i ctun7 -p tcp -j ACCEPT\n",
         {"ctun7"}},
        {"-A INPUT -i ctun1 -j ACCEPT\r\n-A INPUT -i ctun1 -j ACCEPT\n-A INPUT -i ctundns -j ACCEPT",
         {"ctun1", "ctun1", "ctundns"}},
        {"-A INPUT -i ctun -j ACCEPT\n-A INPUT -i ctunabc123def45 -j ACCEPT\n-A INPUT -i ctunabc123def456 -j ACCEPT\n",
         {"ctun", "ctunabc123def45"}},
        {"-A INPUT -i Ctun1 -j ACCEPT\n-A INPUT -i ctun1 -j ACCEPT \n-A INPUT  -i ctun1 -j ACCEPT\n"
         "-A FORWARD -i ctun1 -j ACCEPT\n-A INPUT -i ctun1+ -j ACCEPT\n-A INPUT -i ctun1 -j DROP\n",
         {}},
        {"-A INPUT -i  -j ACCEPT\n-A INPUT -i -j ACCEPT\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(device_rule_names(c.listing), c.names) << c.listing;
}

// An added option such as --loose makes it a different rule, even though the device name and the
// target agree. An accept rule for the same device must not show up here either, since the two
// kinds of rule are looked for separately.
TEST(RpfilterRuleNames, OnlyTheExactReversePathRuleOfATunnelName) {
    const NamesCase cases[] = {
        {"-P PREROUTING ACCEPT\n-A PREROUTING -i ctun7 -m rpfilter --invert -j DROP\n"
         "-A PREROUTING -i eth0 -m rpfilter --invert -j DROP\n",
         {"ctun7"}},
        {"-A PREROUTING -i ctun1 -m rpfilter --invert -j DROP\r\n-A PREROUTING -i ctun1 -m rpfilter --invert -j DROP",
         {"ctun1", "ctun1"}},
        // Other matches, chains, targets and the accept rule are not it.
        {"-A PREROUTING -i ctun1 -m rpfilter -j DROP\n-A PREROUTING -i ctun1 -m rpfilter --invert -j ACCEPT\n"
         "-A INPUT -i ctun1 -m rpfilter --invert -j DROP\n-A INPUT -i ctun1 -j ACCEPT\n"
         "-A PREROUTING -i ctun1 -m rpfilter --loose --invert -j DROP\n"
         "-A PREROUTING -i ctunabc123def456 -m rpfilter --invert -j DROP\n",
         {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rpfilter_rule_names(c.listing), c.names) << c.listing;
}

// The order of the paths is compared too, not just the set, and a path of one family in the
// other's list would make it edit the wrong rules.
TEST(IptablesPaths, EachFamilyItsOwnProgram) {
    const auto paths = [](Family family) {
        // A reference suffices: iptables_program returns one of two constants that live as long as
        // the program.
        const auto& all = iptables_program(family).paths;
        return std::vector<std::string_view>(all.begin(), all.end());
    };
    EXPECT_EQ(paths(Family::V4),
              (std::vector<std::string_view>{"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"}));
    EXPECT_EQ(paths(Family::V6),
              (std::vector<std::string_view>{"/usr/sbin/ip6tables", "/sbin/ip6tables", "/usr/bin/ip6tables"}));
}

}  // namespace
}  // namespace tunnel::firewall
