// allow, revoke, restore and sweep against the real nft in the test's own
// network namespace, and the failures nft does not produce on demand through
// stand-ins at its path. firewalld is installed but not running (a private bus
// answers), so every allow here passes firewalld over without a note.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firewall.hpp"
#include "firewall_generation.hpp"
#include "firewall_nft.hpp"
#include "firewall_support.hpp"
#include "support.hpp"

namespace tunnel::firewall {
namespace {

using support::nft_chain;
using support::nft_load;
using Lines = std::vector<std::string>;

// The loopback rule serves as a marker: a rule put in ahead of it shows up before it in the
// listing. The forward chain drops as well but does not hook input, so it has to stay empty.
constexpr std::string_view INET_DROP = R"(
table inet filter {
  chain input { type filter hook input priority 0; policy drop; iifname "lo" accept; }
  chain forward { type filter hook forward priority 0; policy drop; }
}
)";

// Two base chains on the same hook, one dropping by policy and the other by a final bare reject
// under an accept policy. An accept in one nft base chain does not spare a packet the other, so a
// device needs a rule in both. In the inet chain the rule must also stand before the reject.
constexpr std::string_view IP_DROP_INET_REJECT = R"(
table ip filter {
  chain INPUT { type filter hook input priority 0; policy drop; iifname "lo" accept; }
}
table inet filter {
  chain input { type filter hook input priority 0; policy accept; ct state established,related accept; reject; }
}
)";

// Each chain here looks like a candidate in one respect and fails in another: the nat chain hooks
// input and holds a drop but is not a filter chain, the inet chain drops but hooks forward, and
// the bridge chain belongs to another family.
constexpr std::string_view NEVER_WATCHED = R"(
table ip nat {
  chain input { type nat hook input priority 100; policy accept; drop; }
}
table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; }
}
table bridge filter {
  chain input { type filter hook input priority 0; policy drop; }
}
)";

// Written exactly as nft lists the rule, quotes included, because the tests compare listing text
// and not parsed rules.
const std::string OURS_CTUN0 = R"(iifname "ctun0" accept comment "corvane-tunnel:ctun0")";

// A device's reverse-path rule, as the helper's own chain lists it.
std::string reverse_path(const std::string& device) {
    return fmt::format(R"(iifname "{0}" fib saddr . iif oif missing drop comment "corvane-tunnel:{0}")", device);
}

// The rules of the helper's own chain; "(no table)" when its table is gone.
Lines own_chain() {
    if (support::sh("nft list table inet corvane_tunnel").status != 0) return {"(no table)"};
    return nft_chain("inet", "corvane_tunnel", "prerouting");
}

// What allow records where nft is installed: the reverse-path rules in the helper's own table.
constexpr Applied NFT = Applied::nft().with(Applied::Reverse::Nft);
constexpr Applied NONE = Applied::none().with(Applied::Reverse::Nft);

class Nft : public testing::Test {
   protected:
    // With no bus at all, firewall-cmd fails to connect instead of answering that firewalld is not
    // running, and allow would then return a firewalld note. The comparisons with an empty note
    // list below depend on this bus.
    void SetUp() override { support::system_bus(); }
};

TEST_F(Nft, AllowPutsTheRuleFirstAndRevokeTakesItOut) {
    nft_load(INET_DROP);
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{}, NFT}));
    EXPECT_EQ(nft_chain("inet", "filter", "input"), (Lines{OURS_CTUN0, R"(iifname "lo" accept)"}));
    EXPECT_EQ(nft_chain("inet", "filter", "forward"), Lines{});
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});

    // A second allow finds the rules in place and adds none.
    const auto again = allow("ctun0");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->applied, NFT);
    EXPECT_EQ(nft_chain("inet", "filter", "input").size(), 2u);
    EXPECT_EQ(own_chain().size(), 1u);

    EXPECT_EQ(revoke("ctun0", NFT), std::nullopt);
    EXPECT_EQ(nft_chain("inet", "filter", "input"), Lines{R"(iifname "lo" accept)"});
    EXPECT_EQ(own_chain(), Lines{"(no table)"}) << "the table goes with its last rule";
    // Nothing left to take back is not a failure.
    EXPECT_EQ(revoke("ctun0", NFT), std::nullopt);
}

TEST_F(Nft, EveryDroppingChainGetsTheRule) {
    nft_load(IP_DROP_INET_REJECT);
    const auto allowed = allow("ctun1");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(allowed->applied, NFT);
    const std::string ours = R"(iifname "ctun1" accept comment "corvane-tunnel:ctun1")";
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT"), (Lines{ours, R"(iifname "lo" accept)"}));
    EXPECT_EQ(nft_chain("inet", "filter", "input"), (Lines{ours, "ct state established,related accept", "reject"}));

    // Another device's rules are not touched by this device's revoke.
    ASSERT_TRUE(allow("ctun10"));
    EXPECT_EQ(own_chain(), (Lines{reverse_path("ctun1"), reverse_path("ctun10")}));
    EXPECT_EQ(revoke("ctun1", NFT), std::nullopt);
    const std::string other = R"(iifname "ctun10" accept comment "corvane-tunnel:ctun10")";
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT"), (Lines{other, R"(iifname "lo" accept)"}));
    EXPECT_EQ(nft_chain("inet", "filter", "input"), (Lines{other, "ct state established,related accept", "reject"}));
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun10")});
}

TEST_F(Nft, ChainsThatNeverDropInputLeaveNothingToDo) {
    nft_load(NEVER_WATCHED);
    const std::string before = support::must("nft list ruleset");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // nft did not drop, and the nft-based iptables sees INPUT accepting; the
    // reverse-path rule goes in all the same, into a table of its own.
    EXPECT_EQ(*allowed, (Allowed{{}, NONE}));
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
    support::must("nft delete table inet corvane_tunnel");
    EXPECT_EQ(support::must("nft list ruleset"), before);
    const Grant grants[] = {{"ctun0", NONE}};
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
    EXPECT_EQ(revoke("ctun0", NONE), std::nullopt);
    EXPECT_EQ(support::must("nft list ruleset"), before);
}

TEST_F(Nft, ABadNameRunsNothing) {
    support::standin("/usr/sbin", "nft", "#!/bin/sh\necho ran >>/run/tmp/ran\nexit 1\n");
    const auto allowed = allow("ctundns");
    ASSERT_FALSE(allowed);
    // The prefix of 4 characters and up to 11 more make 15, the longest interface name Linux
    // takes. "ctundns" fits the letters and the length given here and is refused all the same.
    EXPECT_EQ(allowed.error(), make_error(Kind::InvalidInput, "a tunnel device is named ctun and up to 11 of a-z0-9"));
    EXPECT_FALSE(std::filesystem::exists("/run/tmp/ran"));
}

TEST_F(Nft, RestorePutsBackARuleDeletedByHand) {
    nft_load(IP_DROP_INET_REJECT);
    ASSERT_TRUE(allow("ctun0"));
    const long handle = support::nft_handle("inet", "filter", "input", "corvane-tunnel:ctun0");
    ASSERT_GT(handle, 0);
    support::must("nft delete rule inet filter input handle " + std::to_string(handle));

    const Grant grants[] = {{"ctun0", NFT}, {"ctun5", Applied::none()}};
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(nft_chain("inet", "filter", "input").front(), OURS_CTUN0);
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT").front(), OURS_CTUN0);
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT").size(), 2u);
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));

    // The reverse-path rule deleted by hand, and then its whole table.
    const long reverse = support::nft_handle("inet", "corvane_tunnel", "prerouting", "corvane-tunnel:ctun0");
    ASSERT_GT(reverse, 0);
    support::must("nft delete rule inet corvane_tunnel prerouting handle " + std::to_string(reverse));
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
    support::must("nft delete table inet corvane_tunnel");
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));
}

// The accept rule and the reverse-path rule go to nft in one document; when
// nft refuses that (here the helper's chain exists with another hook), the
// accept rule still goes in alone and the refused rule is a note.
TEST_F(Nft, AReverseRuleNftRefusesIsANoteAndTheAcceptRuleStays) {
    nft_load(INET_DROP);
    nft_load(R"(
table inet corvane_tunnel {
  chain prerouting { type filter hook input priority 0; policy accept; }
}
)");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(allowed->applied, NFT);
    ASSERT_EQ(allowed->notes.size(), 1u);
    EXPECT_TRUE(allowed->notes[0].starts_with("nft: nft failed: ")) << allowed->notes[0];
    EXPECT_NE(allowed->notes[0].find("Operation not supported"), std::string::npos) << allowed->notes[0];
    EXPECT_EQ(nft_chain("inet", "filter", "input"), (Lines{OURS_CTUN0, R"(iifname "lo" accept)"}));
    EXPECT_EQ(own_chain(), Lines{});
}

// An earlier version put the IPv6 reverse-path rule into the input chain,
// where iptables-nft cannot read it: it is not taken for the accept rule,
// and the sweep takes it with the rest.
TEST_F(Nft, AReversePathRuleOfAnEarlierVersionInAnInputChainIsSwept) {
    nft_load(INET_DROP);
    support::must(
        R"(nft insert rule inet filter input iifname ctun0 meta nfproto ipv6 fib saddr . iif oif missing drop )"
        R"(comment '"corvane-tunnel:ctun0"')");
    const Grant grants[] = {{"ctun0", NFT}};
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", true}}));
    EXPECT_EQ(nft_chain("inet", "filter", "input").size(), 3u);
    EXPECT_EQ(nft_chain("inet", "filter", "input").front(), OURS_CTUN0);
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));
    EXPECT_EQ(sweep(), Lines{"removed 3 nft rule(s)"});
    EXPECT_EQ(nft_chain("inet", "filter", "input"), Lines{R"(iifname "lo" accept)"});
    EXPECT_EQ(own_chain(), Lines{"(no table)"});
}

TEST_F(Nft, SweepTakesTunnelTagsAndLeavesOthers) {
    nft_load(R"(
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "ctun3" accept comment "corvane-tunnel:ctun3"
    iifname "eth0" accept comment "corvane-tunnel:eth0"
    iifname "ctundns" accept comment "corvane-tunnel:ctundns"
    accept comment "corvane-tunnel:"
  }
  chain helper { iifname "ctun3" accept comment "corvane-tunnel:ctun3"; }
}
table inet corvane_tunnel {
  chain prerouting { type filter hook prerouting priority -300; }
}
)");
    // The helper's own table goes whole, even without a rule.
    EXPECT_EQ(sweep(), Lines{"removed 3 nft rule(s)"});
    EXPECT_EQ(own_chain(), Lines{"(no table)"});
    EXPECT_EQ(nft_chain("inet", "filter", "input"),
              (Lines{R"(iifname "eth0" accept comment "corvane-tunnel:eth0")", R"(accept comment "corvane-tunnel:")"}));
    EXPECT_EQ(nft_chain("inet", "filter", "helper"), Lines{});
    EXPECT_EQ(sweep(), Lines{});
}

// A copy of the real nft that stand-ins can call after /usr/sbin/nft is replaced.
std::string real_nft() {
    static const std::string path = support::keep_real("/usr/sbin/nft");
    return path;
}

TEST_F(Nft, AKernelWithoutFibLookupsStillGetsTheAcceptRulesWithANote) {
    nft_load(IP_DROP_INET_REJECT);
    const std::string nft = real_nft();
    // nft as on a kernel without the fib expression: a document that uses it is refused.
    support::standin("/usr/sbin", "nft",
                     "#!/bin/sh\n"
                     "if [ \"$2\" = -f ]; then d=$(cat); case \"$d\" in *'\"fib\"'*) echo 'Error: Could not process "
                     "rule: No such file or directory' >&2; exit 1;; esac\n"
                     "  printf '%s' \"$d\" | exec " +
                         nft + " \"$@\"; fi\nexec " + nft + " \"$@\"\n");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{"nft: nft failed: Error: Could not process rule: No such file or directory"}, NFT}));
    EXPECT_EQ(nft_chain("inet", "filter", "input"),
              (Lines{OURS_CTUN0, "ct state established,related accept", "reject"}));
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT").front(), OURS_CTUN0);
    EXPECT_EQ(own_chain(), Lines{"(no table)"});
    // The restore pass tries the reverse-path rule again and finds nothing else to put back.
    const Grant grants[] = {{"ctun0", NFT}};
    EXPECT_EQ(restore(grants), (std::vector<Restored>{{"ctun0", false}}));
}

TEST_F(Nft, ARuleGoneBetweenListingAndDeletingIsNoFailure) {
    nft_load(IP_DROP_INET_REJECT);
    ASSERT_TRUE(allow("ctun0"));
    const std::string nft = real_nft();
    // The first delete batch finds one of its rules deleted by someone else
    // just before, so the whole batch fails; the second listing decides.
    support::standin("/usr/sbin", "nft",
                     "#!/bin/sh\n"
                     "if [ \"$2\" = -f ] && [ ! -e /run/tmp/raced ]; then\n"
                     "  touch /run/tmp/raced\n"
                     "  h=$(" +
                         nft +
                         " -a list chain inet filter input | sed -n 's/.*corvane-tunnel:ctun0.*# handle //p')\n"
                         "  " +
                         nft +
                         " delete rule inet filter input handle $h\n"
                         "fi\n"
                         "exec " +
                         nft + " \"$@\"\n");
    EXPECT_EQ(revoke("ctun0", NFT), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists("/run/tmp/raced"));
    EXPECT_EQ(nft_chain("ip", "filter", "INPUT"), Lines{R"(iifname "lo" accept)"});
    EXPECT_EQ(nft_chain("inet", "filter", "input"), (Lines{"ct state established,related accept", "reject"}));
}

TEST_F(Nft, TwoFailedDeleteBatchesReportTheSecond) {
    nft_load(INET_DROP);
    ASSERT_TRUE(allow("ctun0"));
    const std::string nft = real_nft();
    support::standin(
        "/usr/sbin", "nft",
        "#!/bin/sh\n"
        "if [ \"$2\" = -f ]; then n=$(cat /run/tmp/n 2>/dev/null || echo 0); n=$((n+1)); echo $n >/run/tmp/n\n"
        "  echo \"Error: batch $n refused\" >&2; exit 1; fi\n"
        "exec " +
            nft + " \"$@\"\n");
    EXPECT_EQ(revoke("ctun0", NFT), "firewall rule for ctun0 (nft) not removed: nft failed: Error: batch 2 refused");
    EXPECT_EQ(support::read_file("/run/tmp/n"), "2\n");
    EXPECT_EQ(nft_chain("inet", "filter", "input").front(), OURS_CTUN0);
    EXPECT_EQ(own_chain(), Lines{reverse_path("ctun0")});
}

TEST_F(Nft, SweepAfterAFailedBatchCountsWhatTheFreshListingShows) {
    const std::string nft = real_nft();
    const struct {
        // NFT is a placeholder for the path of the kept copy, filled in before the script is
        // written.
        const char* on_first_batch;  // shell run before the first delete batch fails
        Lines notes;
    } cases[] = {
        // Someone else removed every tagged rule meanwhile: nothing to note.
        {"NFT flush chain inet filter input", {}},
        // One of the two went: the second batch takes the other.
        {"NFT delete rule inet filter input handle $(NFT -a list chain inet filter input | sed -n 's/.*ctun3.*# handle "
         "//p')",
         {"removed 1 nft rule(s)"}},
    };
    for (const auto& c : cases) {
        // Both cases share one network namespace, so the flush makes each start from the same
        // chain.
        nft_load("flush ruleset\n" + std::string(INET_DROP));
        support::must(nft + R"( insert rule inet filter input iifname ctun3 accept comment '"corvane-tunnel:ctun3"')");
        support::must(nft + R"( insert rule inet filter input iifname ctun4 accept comment '"corvane-tunnel:ctun4"')");
        std::string step = c.on_first_batch;
        // Each search starts again from the beginning of the string, so the loop ends only because
        // the path put in does not contain NFT itself.
        for (auto at = step.find("NFT"); at != std::string::npos; at = step.find("NFT")) step.replace(at, 3, nft);
        support::standin("/usr/sbin", "nft",
                         "#!/bin/sh\n"
                         "if [ \"$2\" = -f ] && [ ! -e /run/tmp/failed ]; then\n"
                         "  touch /run/tmp/failed; " +
                             step +
                             "\n  echo 'Error: Could not process rule' >&2; exit 1\n"
                             "fi\n"
                             "exec " +
                             nft + " \"$@\"\n");
        // In the second case ctun3 goes during the failing batch, the new listing shows ctun4
        // alone, and the note says 1, not the 2 rules of the first listing.
        EXPECT_EQ(sweep(), c.notes) << c.on_first_batch;
        EXPECT_EQ(support::must("nft list ruleset").find("corvane-tunnel:"), std::string::npos);
        support::must("rm -f /run/tmp/failed");
    }
}

TEST_F(Nft, SweepNotesTheSecondFailedBatch) {
    nft_load(INET_DROP);
    ASSERT_TRUE(allow("ctun3"));
    const std::string nft = real_nft();
    support::standin("/usr/sbin", "nft",
                     "#!/bin/sh\n[ \"$2\" = -f ] && { echo 'Error: Could not process rule' >&2; exit 1; }\n"
                     "exec " +
                         nft + " \"$@\"\n");
    // One note for the two failures, and no count of removed rules beside it.
    EXPECT_EQ(sweep(), Lines{"nft not swept: nft failed: Error: Could not process rule"});
}

// The device's rule in every dropping chain already: nothing to insert, and
// nft is not even needed.
TEST_F(Nft, InsertOfRulesAlreadyThereRunsNothing) {
    nft_load(IP_DROP_INET_REJECT);
    ASSERT_TRUE(allow("ctun0"));
    auto listing = nft_listing();
    ASSERT_TRUE(listing && *listing);
    support::hide("/usr/sbin", "nft");
    const TaggedIndex tagged = tagged_index(**listing);
    EXPECT_EQ(nft_insert("ctun0", rules_for(tagged, "ctun0"), dropping_chains(**listing)), false);
    EXPECT_EQ(nft_insert("ctun1", rules_for(tagged, "ctun1"), dropping_chains(**listing)),
              Result<bool>(fail(Kind::NotFound, "nft is not installed")));
}

struct ListingCase {
    const char* name;
    const char* script;  // the stand-in nft
    // The note expected from allow, including the "nft: " prefix that names the step it came from.
    std::string note;
};

// GoogleTest finds this by its name and signature and prints the case's name in messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// Deriving from Nft keeps its SetUp, so the bus answers here too and the only note left is the one
// about nft.
class BrokenListing : public Nft, public testing::WithParamInterface<ListingCase> {};

// Whatever nft's listing does wrong, allow notes it and goes on to iptables,
// which here drops (legacy variant, so nft sees nothing of it).
TEST_P(BrokenListing, IsNotedAndIptablesIsTried) {
    support::use_legacy_iptables();
    support::must("iptables -P INPUT DROP");
    support::standin("/usr/sbin", "nft", GetParam().script);
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    // Only the IPv4 INPUT policy was set to drop, hence true for the first flag and false for the
    // second.
    EXPECT_EQ(*allowed, (Allowed{{GetParam().note}, Applied::iptables(true, false)}));
    EXPECT_EQ(support::must("iptables -S INPUT"), "-P INPUT DROP\n-A INPUT -i ctun0 -j ACCEPT\n");
    // revoke of an nft allowance reports the listing's error.
    EXPECT_EQ(revoke("ctun0", Applied::nft()),
              "firewall rule for ctun0 (nft) not removed: " + GetParam().note.substr(5));
}

// An exit status of 0 does not make a listing usable: empty output is a parse error at column 1.
// The word "table" fails at column 2, since after "t" JSON could only go on to "true". The
// lambda's names become part of the test names and so have to be plain letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Nft, BrokenListing,
    testing::Values(
        ListingCase{"Fails",
                    "#!/bin/sh\necho 'Error: cache initialization failed: Operation not permitted' >&2\nexit 1\n",
                    "nft: nft list ruleset failed: Error: cache initialization failed: Operation not permitted"},
        ListingCase{"PrintsNothing", "#!/bin/sh\nexit 0\n",
                    "nft: nft printed JSON this helper cannot read: parse error at line 1, column 1: syntax error "
                    "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        ListingCase{"PrintsText", "#!/bin/sh\necho 'table inet filter {'\n",
                    "nft: nft printed JSON this helper cannot read: parse error at line 1, column 2: syntax error "
                    "while parsing value - invalid literal; last read: 'ta'"},
        ListingCase{"Hangs", "#!/bin/sh\nexec sleep 30\n", "nft: ip did not finish within its deadline"}),
    [](const testing::TestParamInfo<ListingCase>& param) { return std::string(param.param.name); });

TEST_F(Nft, WithoutNftRestoreReportsEachDevice) {
    support::hide("/usr/sbin", "nft");
    const Grant grants[] = {{"ctun0", Applied::nft()}, {"ctun1", Applied::nft()}};
    const Error missing = make_error(Kind::NotFound, "nft is not installed");
    // nft is missing once, but each device gets its own entry with the error.
    EXPECT_EQ(restore(grants),
              (std::vector<Restored>{{"ctun0", std::unexpected(missing)}, {"ctun1", std::unexpected(missing)}}));
    // With nft gone, revoke has nothing to report, unlike the broken listings above, where nft is
    // there and its error is passed on.
    EXPECT_EQ(revoke("ctun0", Applied::nft()), std::nullopt);
}

TEST_F(Nft, RestoreOfNothingRunsNothing) {
    support::standin("/usr/sbin", "nft", "#!/bin/sh\necho ran >>/run/tmp/ran\nexit 1\n");
    EXPECT_EQ(restore({}), std::vector<Restored>{});
    // Grants of nothing are left out of the result, just as if the list had been empty.
    const Grant grants[] = {{"ctun0", Applied::none()}, {"ctun1", Applied::none()}};
    EXPECT_EQ(restore(grants), std::vector<Restored>{});
    EXPECT_EQ(revoke("ctun0", Applied::none()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists("/run/tmp/ran"));
}

// The kernel's count of ruleset changes: it moves with any change anybody
// makes (a listing is none), and the helper's own rules count too.
TEST_F(Nft, TheGenerationMovesWithEveryChangeAndOnlyThen) {
    const auto first = nft_generation();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(nft_generation(), *first);
    (void)support::must("nft list ruleset");
    EXPECT_EQ(nft_generation(), *first);
    nft_load(INET_DROP);
    const auto loaded = nft_generation();
    ASSERT_TRUE(loaded);
    EXPECT_NE(*loaded, *first);
    ASSERT_TRUE(allow("ctun0"));
    EXPECT_NE(nft_generation(), *loaded);
}

TEST_F(Nft, NoFirewallSoftwareAtAll) {
    // Missing programs are not worth a note: both allow and sweep come back with empty lists.
    for (const char* name : {"nft", "iptables", "ip6tables"}) support::hide("/usr/sbin", name);
    support::hide("/usr/bin", "firewall-cmd");
    const auto allowed = allow("ctun0");
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(*allowed, (Allowed{{}, Applied::none()}));
    EXPECT_EQ(sweep(), Lines{});
}

}  // namespace
}  // namespace tunnel::firewall
