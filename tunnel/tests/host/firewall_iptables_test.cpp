// The iptables backend against Debian's iptables and ip6tables, once with the
// default nft-based variant and once with the legacy one at the fixed paths;
// allow reaches iptables for real only with the legacy variant, whose tables
// nft does not see. Stand-ins only for refusals the real programs do not make.
#include <gtest/gtest.h>

#include "firewall.hpp"
#include "firewall_iptables.hpp"
#include "firewall_support.hpp"
#include "support.hpp"

namespace tunnel::firewall {
namespace {

using support::must;
using Lines = std::vector<std::string>;

// Puts rules into the INPUT and raw PREROUTING chains with the real commands, calls the backend or
// the public allow, revoke, restore and sweep, and compares return values and chain listings. The
// Backend tests call the per-family functions under both variants; the Legacy tests drive the
// public calls with nft hidden. The chains are the state that commands and calls share, so the
// variant has to be chosen before the first rule goes in. Expected listings are mostly whole
// chains, so a test counts on starting with empty chains and an ACCEPT policy.
const char* program(Family family) { return family == Family::V4 ? "iptables" : "ip6tables"; }

// The policy line comes first and the rules follow in chain order, so comparing the whole string
// also checks the position of a rule and that nothing else was added.
std::string listing(Family family) { return must(std::string(program(family)) + " -S INPUT"); }

// The reverse-path rules.
std::string raw_listing(Family family = Family::V6) {
    // Without -t raw, iptables would look in the filter table, which has no PREROUTING chain.
    return must(std::string(program(family)) + " -t raw -S PREROUTING");
}

// rpfilter matches packets that pass the reverse-path lookup; --invert turns that round, so DROP
// takes those whose source is not reached through ctun0.
const std::string RAW_CTUN0 = "-P PREROUTING ACCEPT\n-A PREROUTING -i ctun0 -m rpfilter --invert -j DROP\n";

enum class Variant { Nft, Legacy };

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Variant.
void PrintTo(Variant v, std::ostream* os) { *os << (v == Variant::Nft ? "nft-based" : "legacy"); }

// Each TEST_P below runs once per variant and must hold for both, so the expected listings are
// texts that the two variants print alike.
class Backend : public testing::TestWithParam<Variant> {
   protected:
    void SetUp() override {
        support::system_bus();
        // This comes before a test's first command, so that the rules set by hand and the
        // backend's calls reach the same tables. The nft-based variant is the default and needs no
        // step.
        if (GetParam() == Variant::Legacy) support::use_legacy_iptables();
    }
};

// Follows one chain through four states per family; each step builds on the rules left by the one
// before, so their order matters.
TEST_P(Backend, ReadsWhetherInputDrops) {
    for (const Family family : {Family::V4, Family::V6}) {
        const std::string p = program(family);
        EXPECT_EQ(iptables_dropping(family), false) << p;
        must(p + " -A INPUT -j REJECT");
        // A closing REJECT without conditions counts as dropping even though the policy is still
        // ACCEPT.
        EXPECT_EQ(iptables_dropping(family), true) << p;
        must(p + " -A INPUT -i lo -j ACCEPT");
        // The REJECT is still in the chain but no longer its last rule, and the answer goes back
        // to false.
        EXPECT_EQ(iptables_dropping(family), false) << p;
        must(p + " -P INPUT DROP");
        // A DROP policy is enough by itself, whatever rule stands last.
        EXPECT_EQ(iptables_dropping(family), true) << p;
    }
}

// The result of iptables_accept tells whether it inserted a rule: true for the first call, false
// for the second, which finds the rule in place.
TEST_P(Backend, AcceptInsertsOnceAtTheTop) {
    for (const Family family : {Family::V4, Family::V6}) {
        const std::string p = program(family);
        must(p + " -A INPUT -j DROP");
        EXPECT_EQ(iptables_present(family, "ctun0"), false);
        EXPECT_EQ(iptables_accept(family, "ctun0"), true);
        EXPECT_EQ(iptables_present(family, "ctun0"), true);
        EXPECT_EQ(iptables_accept(family, "ctun0"), false);
        // iptables acts on the first matching rule that ends the walk, so the accept has to stand
        // above the DROP to have an effect.
        EXPECT_EQ(listing(family), "-P INPUT ACCEPT\n-A INPUT -i ctun0 -j ACCEPT\n-A INPUT -j DROP\n") << p;
    }
}

TEST_P(Backend, WithdrawTakesEveryCopy) {
    for (const Family family : {Family::V4, Family::V6}) {
        const std::string p = program(family);
        // iptables does not look for duplicates: every -I adds another identical rule, which is
        // how three copies arise.
        for (int i = 0; i < 3; ++i) must(p + " -I INPUT -i ctun7 -j ACCEPT");
        // Same device, but with an extra match. It must survive, because withdrawal goes by the
        // exact rule and not by the device name.
        must(p + " -A INPUT -i ctun7 -p tcp -j ACCEPT");
        EXPECT_EQ(iptables_withdraw(family, "ctun7"), Status());
        EXPECT_EQ(listing(family), "-P INPUT ACCEPT\n-A INPUT -i ctun7 -p tcp -j ACCEPT\n") << p;
        // Withdrawing with no copy left is a success, so a caller may repeat it.
        EXPECT_EQ(iptables_withdraw(family, "ctun7"), Status());
    }
}

// Pins the limit of four deletions per withdrawal: of five copies, 5 - 4 = 1 remains, and that is
// reported as an error instead of passing for success.
TEST_P(Backend, AFifthCopyOutlastsTheWithdrawal) {
    for (int i = 0; i < 5; ++i) must("iptables -I INPUT -i ctun7 -j ACCEPT");
    EXPECT_EQ(iptables_withdraw(Family::V4, "ctun7"),
              Status(fail(Kind::Other, "iptables still holds the rule after 4 deletions")));
    EXPECT_EQ(listing(Family::V4), "-P INPUT ACCEPT\n-A INPUT -i ctun7 -j ACCEPT\n");
}

TEST_P(Backend, LeftoversAreTheExactTunnelRules) {
    must("iptables -A INPUT -i ctun7 -j ACCEPT");
    must("iptables -A INPUT -i eth0 -j ACCEPT");
    must("iptables -A INPUT -i ctun7 -p tcp -j ACCEPT");
    must("ip6tables -A INPUT -i ctun2 -j ACCEPT");
    must("ip6tables -A INPUT -i ctun1 -j ACCEPT");
    EXPECT_EQ(iptables_leftovers(Family::V4), Lines{"ctun7"});
    // Names come in chain order, not sorted: ctun2 was appended first.
    EXPECT_EQ(iptables_leftovers(Family::V6), (Lines{"ctun2", "ctun1"}));
    // A reverse-path rule whose accept rule is gone is a leftover too; one
    // beside its accept rule is not named twice.
    must("ip6tables -t raw -A PREROUTING -i ctun1 -m rpfilter --invert -j DROP");
    must("ip6tables -t raw -A PREROUTING -i ctun5 -m rpfilter --invert -j DROP");
    must("ip6tables -t raw -A PREROUTING -i eth0 -m rpfilter --invert -j DROP");
    // Lacks --invert, so it is not the rule the helper writes and ctun6 must not be named.
    must("ip6tables -t raw -A PREROUTING -i ctun6 -m rpfilter -j DROP");
    // Names from accept rules come first, then those found through the raw table alone. ctun1 has
    // both rules and appears once; ctun5 has the raw rule only.
    EXPECT_EQ(iptables_leftovers(Family::V6), (Lines{"ctun2", "ctun1", "ctun5"}));
    must("iptables -t raw -A PREROUTING -i ctun8 -m rpfilter --invert -j DROP");
    EXPECT_EQ(iptables_leftovers(Family::V4), (Lines{"ctun7", "ctun8"}));
}

TEST_P(Backend, ReversePathRuleOnceAtTheTopAndWithdrawnWithTheAccept) {
    for (const Family family : {Family::V4, Family::V6}) {
        const std::string p = program(family);
        // An accept already in the chain would end the walk through raw PREROUTING, so a
        // reverse-path rule placed after it would never be reached.
        must(p + " -t raw -A PREROUTING -j ACCEPT");
        EXPECT_EQ(rpfilter_present(family, "ctun0"), false) << p;
        EXPECT_EQ(rpfilter_insert(family, "ctun0"), true) << p;
        EXPECT_EQ(rpfilter_present(family, "ctun0"), true) << p;
        EXPECT_EQ(rpfilter_insert(family, "ctun0"), false) << p;
        EXPECT_EQ(raw_listing(family),
                  "-P PREROUTING ACCEPT\n-A PREROUTING -i ctun0 -m rpfilter --invert -j DROP\n-A PREROUTING -j "
                  "ACCEPT\n")
            << p;
        must(p + " -I INPUT -i ctun0 -j ACCEPT");
        // Makes a second copy beside the inserted one, so the withdrawal has to clear several raw
        // rules as well as the INPUT rule.
        must(p + " -t raw -I PREROUTING -i ctun0 -m rpfilter --invert -j DROP");
        EXPECT_EQ(iptables_withdraw(family, "ctun0"), Status()) << p;
        EXPECT_EQ(listing(family), "-P INPUT ACCEPT\n") << p;
        EXPECT_EQ(raw_listing(family), "-P PREROUTING ACCEPT\n-A PREROUTING -j ACCEPT\n") << p;
    }
    // One family's withdrawal leaves the other's rule alone.
    EXPECT_EQ(rpfilter_insert(Family::V6, "ctun0"), true);
    EXPECT_EQ(iptables_withdraw(Family::V4, "ctun0"), Status());
    EXPECT_EQ(rpfilter_present(Family::V6, "ctun0"), true);
}

// IPv4 is swept before IPv6. ctun3 has a rule in both families and is noted twice, and both notes
// say iptables. ctun4 has an accept and a raw rule in IPv6 but gets one note.
TEST_P(Backend, SweepNotesEachFamilyInTurn) {
    must("iptables -A INPUT -i ctun3 -j ACCEPT");
    must("iptables -A INPUT -i eth0 -j ACCEPT");
    must("ip6tables -A INPUT -i ctun3 -j ACCEPT");
    must("ip6tables -A INPUT -i ctun4 -j ACCEPT");
    must("ip6tables -t raw -A PREROUTING -i ctun4 -m rpfilter --invert -j DROP");
    must("ip6tables -t raw -A PREROUTING -i ctun5 -m rpfilter --invert -j DROP");
    // The rules put in by hand carry no corvane-tunnel comment, and no nft note is expected even
    // with the nft-based variant.
    EXPECT_EQ(sweep(), (Lines{"removed ctun3 from iptables", "removed ctun3 from iptables",
                              "removed ctun4 from iptables", "removed ctun5 from iptables"}));
    EXPECT_EQ(listing(Family::V4), "-P INPUT ACCEPT\n-A INPUT -i eth0 -j ACCEPT\n");
    EXPECT_EQ(listing(Family::V6), "-P INPUT ACCEPT\n");
    EXPECT_EQ(raw_listing(), "-P PREROUTING ACCEPT\n");
}

INSTANTIATE_TEST_SUITE_P(Iptables, Backend, testing::Values(Variant::Nft, Variant::Legacy),
                         [](const testing::TestParamInfo<Variant>& param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the hyphenated text from PrintTo would not do.
                             return param.param == Variant::Nft ? "NftVariant" : "Legacy";
                         });

// The default variant writes nft rules too: allow sees a dropping nft chain
// and takes the nft backend, whose rule iptables then lists as well.
TEST(IptablesNftVariant, AllowPicksNft) {
    support::system_bus();
    // With the nft-based variant this creates the chain INPUT in the nft table ip filter with
    // policy drop, which is what allow then finds.
    must("iptables -P INPUT DROP");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    const Applied applied = Applied::nft().with(Applied::Reverse::Nft);
    EXPECT_EQ(*allowed, (Allowed{{}, applied}));
    EXPECT_EQ(support::nft_chain("ip", "filter", "INPUT").front(),
              R"(iifname "ctun0" accept comment "corvane-tunnel:ctun0")");
    // revoke returns a message on failure, so nullopt means the rules were taken back.
    EXPECT_EQ(revoke("ctun0", applied), std::nullopt);
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
}

// Legacy iptables beside nft: the accept rules in iptables, the reverse-path
// rule in the helper's own nft table (which iptables-legacy never sees).
TEST(IptablesLegacyBesideNft, ReversePathRuleInTheHelpersTable) {
    support::system_bus();
    support::use_legacy_iptables();
    must("iptables -P INPUT DROP");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // The two flags stand for IPv4 and IPv6. Only IPv4 drops here, so only its flag is set, while
    // the reverse-path rule is recorded separately as an nft one.
    const Applied applied = Applied::iptables(true, false).with(Applied::Reverse::Nft);
    EXPECT_EQ(*allowed, (Allowed{{}, applied}));
    EXPECT_EQ(support::nft_chain("inet", "corvane_tunnel", "prerouting"),
              Lines{R"(iifname "ctun0" fib saddr . iif oif missing drop comment "corvane-tunnel:ctun0")"});
    EXPECT_EQ(raw_listing(Family::V4), "-P PREROUTING ACCEPT\n");
    EXPECT_EQ(revoke("ctun0", applied), std::nullopt);
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
    // A failing list command shows that the table itself is gone, not just emptied.
    EXPECT_NE(support::sh("nft list table inet corvane_tunnel").status, 0);
}

// A host of legacy iptables alone, without nft: the reverse-path rules go
// into the raw tables of both families.
class Legacy : public testing::Test {
   protected:
    void SetUp() override {
        support::system_bus();
        support::use_legacy_iptables();
        // With nft present the reverse-path rule would go into the helper's nft table, as in the
        // test above; hiding it leads to the raw tables and Reverse::Raw.
        support::hide("/usr/sbin", "nft");
    }
    // A stand-in for one program that runs the legacy one except for `operation`.
    static void refuse(const std::string& name, const std::string& operation, const std::string& message, int code) {
        support::standin("/usr/sbin", name,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do if [ \"$a\" = '" +
                             operation + "' ]; then echo '" + message + "' >&2; exit " + std::to_string(code) +
                             "; fi; done\n"
                             "exec /usr/sbin/" +
                             name + "-legacy \"$@\"\n");
    }
};

// The families drop in the two different ways, IPv4 by its policy and IPv6 by a closing REJECT,
// and both must be recognised in one allow.
TEST_F(Legacy, AllowAndRevokeBothFamilies) {
    must("iptables -P INPUT DROP");
    must("ip6tables -A INPUT -j REJECT");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    const Applied applied = Applied::iptables(true, true).with(Applied::Reverse::Raw);
    EXPECT_EQ(*allowed, (Allowed{{}, applied}));
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n-A INPUT -i ctun0 -j ACCEPT\n");
    // iptables prints the default reject type although the rule was added without one, hence the
    // longer REJECT line.
    EXPECT_EQ(
        listing(Family::V6),
        "-P INPUT ACCEPT\n-A INPUT -i ctun0 -j ACCEPT\n-A INPUT -j REJECT --reject-with icmp6-port-unreachable\n");
    EXPECT_EQ(raw_listing(Family::V4), RAW_CTUN0);
    EXPECT_EQ(raw_listing(Family::V6), RAW_CTUN0);
    EXPECT_EQ(revoke("ctun0", applied), std::nullopt);
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
    EXPECT_EQ(listing(Family::V6), "-P INPUT ACCEPT\n-A INPUT -j REJECT --reject-with icmp6-port-unreachable\n");
    EXPECT_EQ(raw_listing(Family::V4), "-P PREROUTING ACCEPT\n");
    EXPECT_EQ(raw_listing(Family::V6), "-P PREROUTING ACCEPT\n");
}

// Where the reverse-path rule is refused (an ip6tables or kernel without the
// rpfilter match), the device gets its allowance with a note, and the
// withdrawal takes the accept rule alone.
TEST_F(Legacy, ARefusedReversePathRuleIsANote) {
    must("ip6tables -P INPUT DROP");
    // Refuses any command that names the match, whether it checks or inserts. The code is 2
    // because `-C` exits with 1 for a rule that is merely absent.
    refuse("ip6tables", "rpfilter", "ip6tables: no rpfilter match here", 2);
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // Reverse::Raw is recorded although IPv6 has no such rule; it covers both families, and revoke
    // must still remove the IPv4 one.
    const Applied applied = Applied::iptables(false, true).with(Applied::Reverse::Raw);
    EXPECT_EQ(
        *allowed,
        (Allowed{{"ip6tables: ip6tables -t raw -C PREROUTING failed: ip6tables: no rpfilter match here"}, applied}));
    EXPECT_EQ(listing(Family::V6), "-P INPUT DROP\n-A INPUT -i ctun0 -j ACCEPT\n");
    // IPv4 gets its reverse-path rule although its INPUT accepts.
    EXPECT_EQ(raw_listing(Family::V4), RAW_CTUN0);
    // ip6tables still refuses rpfilter here, and the withdrawal must succeed all the same.
    EXPECT_EQ(revoke("ctun0", applied), std::nullopt);
    EXPECT_EQ(listing(Family::V6), "-P INPUT DROP\n");
    EXPECT_EQ(raw_listing(Family::V4), "-P PREROUTING ACCEPT\n");
}

TEST_F(Legacy, OnlyTheFamilyThatDrops) {
    must("ip6tables -P INPUT DROP");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{}, Applied::iptables(false, true).with(Applied::Reverse::Raw)}));
    // The reverse-path rules do not depend on which family drops, but the accept rule does: IPv4
    // gets none.
    EXPECT_EQ(listing(Family::V4), "-P INPUT ACCEPT\n");
}

TEST_F(Legacy, WithoutIp6tablesOnlyIpv4) {
    support::hide("/usr/sbin", "ip6tables");
    must("iptables -P INPUT DROP");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{}, Applied::iptables(true, false).with(Applied::Reverse::Raw)}));
    // The grant claims IPv6 too, though ip6tables is absent. A missing program must not turn the
    // revoke into a failure.
    EXPECT_EQ(revoke("ctun0", Applied::iptables(true, true).with(Applied::Reverse::Raw)), std::nullopt);
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
    EXPECT_EQ(raw_listing(Family::V4), "-P PREROUTING ACCEPT\n");
}

TEST_F(Legacy, NeitherDropsNothingChanges) {
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // When neither family drops, no reverse mode is recorded either, unlike a family that accepts
    // beside one that drops.
    EXPECT_EQ(*allowed, (Allowed{{}, Applied::none()}));
    EXPECT_EQ(listing(Family::V4), "-P INPUT ACCEPT\n");
}

TEST_F(Legacy, AnUnreadableFamilyBesideOneThatDoesNotDropIsANote) {
    refuse("ip6tables", "-S", "ip6tables: broken table", 1);
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // The prefix says iptables for either family; only the program's own message shows that
    // ip6tables failed.
    EXPECT_EQ(*allowed, (Allowed{{"iptables: iptables -S INPUT failed: ip6tables: broken table"}, Applied::none()}));
}

// With one family known to drop and the other unreadable, allow fails and inserts nothing, where
// the test before it got by with a note. The second half swaps the families.
TEST_F(Legacy, AnUnreadableFamilyBesideOneThatDropsFails) {
    must("iptables -P INPUT DROP");
    refuse("ip6tables", "-S", "ip6tables: broken table", 1);
    EXPECT_EQ(allow("ctun0"), Result<Allowed>(fail(Kind::Other,
                                                   "ip6tables could not be read while iptables drops "
                                                   "input: iptables -S INPUT failed: ip6tables: broken table")));
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");

    support::use_legacy_iptables();
    must("iptables -P INPUT ACCEPT");
    must("ip6tables -P INPUT DROP");
    refuse("iptables", "-S", "iptables: broken table", 1);
    EXPECT_EQ(allow("ctun0"), Result<Allowed>(fail(Kind::Other,
                                                   "iptables could not be read while ip6tables drops "
                                                   "input: iptables -S INPUT failed: iptables: broken table")));
    EXPECT_EQ(must("ip6tables-legacy -S INPUT"), "-P INPUT DROP\n");
}

// The real lock: another program holds it past iptables's own 3-second wait.
TEST_F(Legacy, AHeldLockEndsAllow) {
    must("iptables -P INPUT DROP");
    // The 8 seconds outlast the 3-second wait, and the short sleep lets flock take the lock before
    // allow starts. The redirection keeps the background job from holding the command's output
    // open.
    must("flock /run/xtables.lock sleep 8 >/dev/null 2>&1 & sleep 0.2");
    const auto allowed = allow("ctun0");
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().kind, Kind::WouldBlock);
    EXPECT_EQ(allowed.error().text,
              "iptables -S INPUT failed: Can't lock /run/xtables.lock: Resource temporarily unavailable\n"
              "Another app is currently holding the xtables lock. Stopped waiting after 3s.");
}

// Only ip6tables says the lock is held: allow gives up although IPv4 could be done.
TEST_F(Legacy, ALockHeldForIpv6Only) {
    must("iptables -P INPUT DROP");
    refuse("ip6tables", "-S", "Another app is currently holding the xtables lock. Stopped waiting after 3s.", 4);
    const auto allowed = allow("ctun0");
    ASSERT_FALSE(allowed);
    // The lock message gives WouldBlock, not the Other of an unreadable table, and allow returns
    // it as the error even though iptables itself answers.
    EXPECT_EQ(allowed.error(), make_error(Kind::WouldBlock,
                                          "iptables -S INPUT failed: Another app is currently "
                                          "holding the xtables lock. Stopped waiting after 3s."));
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
}

TEST_F(Legacy, AFailedIpv6InsertTakesTheIpv4RuleBack) {
    must("iptables -P INPUT DROP");
    must("ip6tables-legacy -P INPUT DROP");
    // Reading and checking still work, so allow gets as far as inserting. IPv4 comes first, so its
    // accept rule is already in when the IPv6 insert fails and has to be taken out again.
    refuse("ip6tables", "-I", "ip6tables: No chain/target/match by that name.", 1);
    EXPECT_EQ(
        allow("ctun0"),
        Result<Allowed>(fail(Kind::Other, "iptables -I INPUT failed: ip6tables: No chain/target/match by that name.")));
    EXPECT_EQ(listing(Family::V4), "-P INPUT DROP\n");
}

TEST_F(Legacy, RevokeWithdrawsIpv6AlsoWhenIpv4Fails) {
    must("iptables -I INPUT -i ctun0 -j ACCEPT");
    must("ip6tables -I INPUT -i ctun0 -j ACCEPT");
    // The withdrawal checks for the rule before deleting it, so a failing check leaves the IPv4
    // rule in place, as the last listing shows.
    refuse("iptables", "-C", "iptables: can not check", 2);
    // The message names only the family that failed; the IPv6 rule is gone by then.
    EXPECT_EQ(revoke("ctun0", Applied::iptables(true, true)),
              "firewall rule for ctun0 (iptables) not removed: iptables -C INPUT failed: iptables: can not check");
    EXPECT_EQ(must("ip6tables -S INPUT"), "-P INPUT ACCEPT\n");
    EXPECT_EQ(must("iptables-legacy -S INPUT"), "-P INPUT ACCEPT\n-A INPUT -i ctun0 -j ACCEPT\n");
}

TEST_F(Legacy, RestorePutsBackWhatWentMissing) {
    must("iptables -P INPUT DROP");
    must("ip6tables -P INPUT DROP");
    ASSERT_TRUE(allow("ctun0"));
    ASSERT_TRUE(allow("ctun1"));
    must("ip6tables -D INPUT -i ctun1 -j ACCEPT");
    const Applied applied = Applied::iptables(true, true).with(Applied::Reverse::Raw);
    const Grant grants[] = {{"ctun0", applied}, {"ctun1", applied}};
    // One entry per grant, in the order given; the flag is true where a rule had to be put back,
    // so ctun0, still complete, gets false.
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}, {"ctun1", true}}));
    // Each insert goes to the top, so the restored ctun1 rule stands above the older ctun0 one.
    EXPECT_EQ(listing(Family::V6), "-P INPUT DROP\n-A INPUT -i ctun1 -j ACCEPT\n-A INPUT -i ctun0 -j ACCEPT\n");
    // A reverse-path rule gone by itself is put back as well, in either family.
    for (const Family family : {Family::V4, Family::V6}) {
        must(std::string(program(family)) + " -t raw -D PREROUTING -i ctun0 -m rpfilter --invert -j DROP");
        // Only the ctun0 raw rule of one family is missing in each round, and that alone makes its
        // flag true.
        EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}, {"ctun1", false}}));
        EXPECT_EQ(rpfilter_present(family, "ctun0"), true);
    }
}

TEST_F(Legacy, RestoreStopsAtAFailedIpv4Insert) {
    // This exit code came with WouldBlock in the lock test above; with this message the result is
    // Other, so the code alone does not decide the kind.
    refuse("iptables", "-I", "iptables: Resource temporarily unavailable.", 4);
    const Grant grants[] = {{"ctun0", Applied::iptables(true, true)}};
    EXPECT_EQ(
        restore(grants),
        (std::vector<Restored>{{"ctun0", std::unexpected(make_error(Kind::Other,
                                                                    "iptables -I INPUT failed: iptables: Resource "
                                                                    "temporarily unavailable."))}}));
    // The IPv4 insert failed first, and the IPv6 rule of the same grant was not put in after it.
    EXPECT_EQ(listing(Family::V6), "-P INPUT ACCEPT\n");
}

}  // namespace
}  // namespace tunnel::firewall
