// The nft JSON walkers on rulesets recorded from the real nft (testdata/nft,
// made by its capture script), and the exact documents sent back to nft.
#include "firewall_nft.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "firewall_nft_tree.hpp"

#include "support.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {
namespace {

// Runs the listing reader, the walkers over its result and the builders of commands for nft
// against recorded, hand-written and generated rulesets. A text goes through nft_parse into a
// Ruleset; dropping_chains, device_rules and tagged_rules walk that, and the rules they return
// feed nft_remove and nft_document, whose output is compared byte for byte. The later tests give
// texts to tree::disagreement instead, which returns a description when two readings of one text
// differ. Shapes generates such texts from one seeded random engine, so the order of its draws
// decides what is tested.
std::string fixture_text(std::string_view name) {
    return support::read_file(std::string(CORVANE_TESTDATA_DIR) + "/nft/" + std::string(name));
}

// A text that does not parse is recorded as a failure, and the test goes on with a Ruleset that
// has no items; ASSERT cannot be used in a function that returns a value. The Ruleset is copied
// out of the local result, which is sound because copies share the storage that the items' views
// point into.
Ruleset fixture(std::string_view name) {
    auto parsed = nft_parse(fixture_text(name));
    EXPECT_TRUE(parsed) << name << ": " << parsed.error().text;
    return parsed ? *parsed : Ruleset();
}

// Works as fixture does, on JSON text given in place. The views in the result point into the
// Ruleset's own copy of the text, so the argument need not outlive the call.
Ruleset inline_json(std::string_view text) {
    auto parsed = nft_parse(std::string(text));
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Ruleset();
}

// One listing and the chains expected from it, in listing order; an empty vector means that no
// chain may be reported.
struct ChainCase {
    const char* ruleset;  // a fixture file, or JSON text when it begins with "{"
    std::vector<Chain> dropping;
};

// googletest finds this overload by its name and argument type and uses it to print a parameter.
// The cut at 24 characters keeps a long inline ruleset out of the test output.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << std::string_view(c.ruleset).substr(0, 24); }

// Needs no state of its own. The plain TEST further down that uses this name forms a separate
// suite, since the instantiated one is registered with the prefix "Rulesets/".
class DroppingChains : public testing::TestWithParam<ChainCase> {};

// The first character alone decides how the source is read, so an inline text starting with "["
// would be looked up as a file name. Texts of that sort are tested in
// SkipsRulesetsThatAreNotObjects, which calls inline_json directly.
TEST_P(DroppingChains, FindsTheInputChainsThatDrop) {
    const std::string_view source = GetParam().ruleset;
    const Ruleset ruleset = source.starts_with('{') ? inline_json(source) : fixture(source);
    EXPECT_EQ(dropping_chains(ruleset), GetParam().dropping) << source;
}

// Family, table and name, in that order. The two differ in the case of the chain's name as well as
// in family, and names are compared exactly.
const Chain INET_INPUT{"inet", "filter", "input"};
const Chain IP_INPUT{"ip", "filter", "INPUT"};

// Without a drop policy, the chain's last rule decides, and within it the last element of "expr".
// In the inline case ending in reject, chain c has no policy and its only rule is [counter,
// reject]: the last element is an object holding "reject", so {"ip", "t", "c"} is expected.
// Turning the two elements round would leave counter last and the chain unreported.
INSTANTIATE_TEST_SUITE_P(
    Rulesets, DroppingChains,
    testing::Values(
        ChainCase{"empty.json", {}},
        // Policy drop; the forward chain beside it is never watched.
        ChainCase{"inet-drop.json", {INET_INPUT}},
        // Both in listing order: policy drop, and policy accept ending in reject.
        ChainCase{"ip-drop-inet-reject.json", {IP_INPUT, INET_INPUT}},
        // A reject, or a drop, followed by a rule ending in accept or counter.
        ChainCase{"reject-then-accept.json", {}},
        // nat with hook input, forward, a chain without hook, bridge, arp, netdev.
        ChainCase{"never-watched.json", {}},
        // The nft-based iptables: its REJECT is an "xt" statement, not a reject.
        ChainCase{"iptables-nft.json", {IP_INPUT}}, ChainCase{"tagged.json", {INET_INPUT, IP_INPUT}},
        // A rule listed before its chain matches nothing.
        ChainCase{R"({"nftables":[{"rule":{"family":"ip","table":"t","chain":"c","expr":[{"drop":null}]}},
                      {"chain":{"family":"ip","table":"t","name":"c","type":"filter","hook":"input"}}]})",
                  {}},
        ChainCase{R"({"nftables":[{"chain":{"family":"ip","table":"t","name":"c","type":"filter","hook":"input"}},
                      {"rule":{"family":"ip","table":"t","chain":"c","expr":[{"counter":null},{"reject":{}}]}}]})",
                  {{"ip", "t", "c"}}},
        // Rules of another family, table or chain do not touch the chain.
        ChainCase{R"({"nftables":[{"chain":{"family":"ip","table":"t","name":"c","type":"filter","hook":"input"}},
                      {"rule":{"family":"ip6","table":"t","chain":"c","expr":[{"drop":null}]}},
                      {"rule":{"family":"ip","table":"u","chain":"c","expr":[{"drop":null}]}},
                      {"rule":{"family":"ip","table":"t","chain":"C","expr":[{"drop":null}]}}]})",
                  {}},
        // The last element must be an object holding drop or reject.
        ChainCase{R"({"nftables":[{"chain":{"family":"ip","table":"t","name":"c","type":"filter","hook":"input"}},
                      {"rule":{"family":"ip","table":"t","chain":"c","expr":["drop"]}},
                      {"chain":{"family":"ip","table":"t","name":"d","type":"filter","hook":"input"}},
                      {"rule":{"family":"ip","table":"t","chain":"d","expr":[]}},
                      {"chain":{"family":"ip","table":"t","name":"e","type":"filter","hook":"input"}},
                      {"rule":{"family":"ip","table":"t","chain":"e","expr":{"drop":null}}}]})",
                  {}},
        // Family, type, hook and policy are exact strings.
        ChainCase{R"({"nftables":[
                      {"chain":{"family":"INET","table":"t","name":"a","type":"filter","hook":"input","policy":"drop"}},
                      {"chain":{"family":"inet","table":"t","name":"b","type":"Filter","hook":"input","policy":"drop"}},
                      {"chain":{"family":"inet","table":"t","name":"c","type":"filter","hook":"INPUT","policy":"drop"}},
                      {"chain":{"family":"inet","table":"t","name":"d","type":"filter","hook":"input","policy":"DROP"}},
                      {"chain":{"family":"inet","table":1,"name":"e","type":"filter","hook":"input","policy":"drop"}},
                      {"chain":{"family":"inet","table":"t","name":"f","type":"filter","hook":"input","policy":"drop"}}]})",
                  {{"inet", "t", "f"}}},
        // Shapes that do not fit are skipped, not errors.
        ChainCase{R"({"nftables":{"chain":{}}})", {}}, ChainCase{R"({"other":[]})", {}},
        ChainCase{R"({"nftables":[1,"x",null,[],{"chain":7},{"rule":[]},{"chain":{"family":"ip"}}]})", {}}),
    [](const testing::TestParamInfo<ChainCase>& param) {
        std::string name;
        for (const char c : std::string_view(param.param.ruleset).substr(0, 40)) {
            // googletest accepts only letters, digits and underscores in a parameter's name, so
            // dots and hyphens are dropped. The cast matters because isalnum is undefined for a
            // negative char.
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        }
        // The index keeps the names unique, since the inline cases share one word. Index 1 becomes
        // "1_inetdropjson" and index 7, the first inline case, "7_inline". Inserting a case in the
        // middle renames those after it.
        return std::to_string(param.index) + "_" + (param.param.ruleset[0] == '{' ? "inline" : name);
    });

// "nftables" counts only as a member of the outermost object. The last text has a well-formed one
// inside an array, and its chain must not surface as an item. These texts are valid JSON, so
// parsing succeeds and yields nothing rather than an error.
TEST(DroppingChains, SkipsRulesetsThatAreNotObjects) {
    for (const char* text : {"[]", R"("nftables")", "null", R"([{"nftables":[{"chain":{}}]}])"}) {
        const Ruleset ruleset = inline_json(text);
        EXPECT_TRUE(dropping_chains(ruleset).empty()) << text;
        EXPECT_TRUE(ruleset.items().empty()) << text;
    }
}

// Reduces each rule to its comment and handle, enough to tell the fixture's rules apart in a
// failure message. A rule lacking either member makes at() throw, which googletest reports as a
// failure of the test.
std::vector<std::pair<std::string, std::int64_t>> places(const std::vector<Json>& rules) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const Json& r : rules)
        out.emplace_back(r.at("comment").get<std::string>(), r.at("handle").get<std::int64_t>());
    return out;
}

// The whole comment has to match, not its beginning: "corvane-tunnel:ctun10" starts with the tag
// of ctun1, and taking it would mean removing another device's rule.
TEST(TaggedRules, TakesExactlyTheDevicesOwnRules) {
    const Ruleset ruleset = fixture("tagged.json");
    const auto rules = device_rules(ruleset, "ctun1");
    // inet input, ip INPUT and the plain chain ip other, in listing order;
    // ctun10, the tag alone, eth0 and Ctun1 stay out.
    using Places = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(places(rules),
              (Places{{"corvane-tunnel:ctun1", 2}, {"corvane-tunnel:ctun1", 3}, {"corvane-tunnel:ctun1", 4}}));
    // Stops the test on a wrong count, because rules[0] is read next. The comparison expects the
    // first matching rule to be item 3 of the recorded listing, counted from 0, so a new recording
    // of tagged.json has to keep it there.
    ASSERT_EQ(rules.size(), 3u);
    // A copy of the listed rule, whole.
    EXPECT_EQ(rules[0], tree::items(*tree::parse(fixture_text("tagged.json")))[3].at("rule"));
}

// Here the name after the tag is judged by the predicate name_ok instead of being compared with
// one device. Rules are returned one by one in listing order, not gathered by name, so ctun1
// appears three times.
TEST(TaggedRules, TheSweepTakesEveryTunnelName) {
    const Ruleset ruleset = fixture("tagged.json");
    std::vector<std::string> comments;
    for (const Json& r : tagged_rules(ruleset, name_ok)) comments.push_back(r.at("comment"));
    EXPECT_EQ(comments,
              (std::vector<std::string>{"corvane-tunnel:ctun1", "corvane-tunnel:ctun10", "corvane-tunnel:ctundns",
                                        "corvane-tunnel:ctun1", "corvane-tunnel:ctun1"}));
}

// Four near misses and hits in one listing: a comment that is an array, a rule that is a string, a
// comment beside the rule instead of in it, and one proper rule. The proper one has no family,
// table, chain or handle and is still taken, so the comment alone selects it.
TEST(TaggedRules, SkipsCommentsThatAreNotStrings) {
    const Ruleset ruleset = inline_json(R"({"nftables":[{"rule":{"comment":["corvane-tunnel:ctun1"]}},
        {"rule":"corvane-tunnel:ctun1"},{"comment":"corvane-tunnel:ctun1"},{"rule":{"comment":"corvane-tunnel:ctun1"}}]})");
    const auto rules = device_rules(ruleset, "ctun1");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0], Json({{"comment", "corvane-tunnel:ctun1"}}));
}

// Comparing bytes is possible because the JSON library's default object keeps its keys sorted:
// "chain" comes out before "comment" whatever order the builder sets them in. The chain's three
// fields end up as "family", "table" and "chain" of the rule.
TEST(NftDocument, InsertCommandBytes) {
    const std::vector<Json> commands = {nft_insert_command(INET_INPUT, "ctun0")};
    EXPECT_EQ(nft_document(commands),
              R"({"nftables":[{"insert":{"rule":{"chain":"input","comment":"corvane-tunnel:ctun0",)"
              R"("expr":[{"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"ctun0"}},{"accept":null}],)"
              R"("family":"inet","table":"filter"}}}]})");
}

// The helper's own table, its chain at the prerouting hook, and the device's
// rule there, in one document; the rule covers IPv4 and IPv6 alike.
TEST(NftDocument, ReversePathCommandBytes) {
    // Order matters within the document: nft carries out the commands in sequence, and the chain
    // needs its table, as the rule needs its chain. The "fib" match is true when the kernel finds
    // no route back to the source address through the interface the packet came in on, and such
    // packets are dropped.
    EXPECT_EQ(nft_document(nft_reverse_commands("ctun0")),
              R"({"nftables":[{"add":{"table":{"family":"inet","name":"corvane_tunnel"}}},)"
              R"({"add":{"chain":{"family":"inet","hook":"prerouting","name":"prerouting","policy":"accept",)"
              R"("prio":-300,"table":"corvane_tunnel","type":"filter"}}},)"
              R"({"add":{"rule":{"chain":"prerouting","comment":"corvane-tunnel:ctun0",)"
              R"("expr":[{"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"ctun0"}},)"
              R"({"match":{"left":{"fib":{"flags":["saddr","iif"],"result":"oif"}},"op":"==","right":false}},)"
              R"({"drop":null}],"family":"inet","table":"corvane_tunnel"}}}]})");
    // Deleting the table takes its chain and the rules in it along, so one command undoes the
    // three above and no handle has to be known.
    EXPECT_EQ(nft_document(std::vector<Json>{nft_drop_own_table()}),
              R"({"nftables":[{"delete":{"table":{"family":"inet","name":"corvane_tunnel"}}}]})");
}

// Of each listed rule only family, table, chain and handle go back; the comment and the statements
// are left out, because nft identifies a rule to delete by its handle within the table.
TEST(NftDocument, DeleteCommandBytesFromTheListing) {
    const Ruleset ruleset = fixture("tagged.json");
    const auto rules = device_rules(ruleset, "ctun1");
    EXPECT_EQ(nft_document(nft_remove(rules)),
              R"({"nftables":[{"delete":{"rule":{"chain":"input","family":"inet","handle":2,"table":"filter"}}},)"
              R"({"delete":{"rule":{"chain":"INPUT","family":"ip","handle":3,"table":"filter"}}},)"
              R"({"delete":{"rule":{"chain":"other","family":"ip","handle":4,"table":"filter"}}}]})");
}

// The handles are the largest unsigned and the smallest signed 64-bit integers. A detour through a
// double would round the first to 18446744073709551616 and name a different rule. Members the
// listing lacks are sent as null rather than omitted, and unrelated ones such as "zeta" are
// dropped.
TEST(NftDocument, HandlesGoBackAsNftPrintedThem) {
    const Ruleset listed = inline_json(R"({"nftables":[
        {"rule":{"table":"t","family":"ip","chain":"c","handle":18446744073709551615,"comment":"corvane-tunnel:ctun1"}},
        {"rule":{"handle":-9223372036854775808,"comment":"corvane-tunnel:ctun1"}},
        {"rule":{"comment":"corvane-tunnel:ctun1","zeta":1}}]})");
    EXPECT_EQ(
        nft_document(nft_remove(device_rules(listed, "ctun1"))),
        R"({"nftables":[{"delete":{"rule":{"chain":"c","family":"ip","handle":18446744073709551615,"table":"t"}}},)"
        R"({"delete":{"rule":{"chain":null,"family":null,"handle":-9223372036854775808,"table":null}}},)"
        R"({"delete":{"rule":{"chain":null,"family":null,"handle":null,"table":null}}}]})");
}

TEST(NftDocument, EmptyAndSortedAtEveryLevel) {
    // No commands still make a complete document with an empty array, not an empty string.
    EXPECT_EQ(nft_document({}), R"({"nftables":[]})");
    const std::vector<Json> commands = {Json::parse(R"({"b":{"z":1,"a":[{"y":true,"B":false}]},"a":"é"})")};
    // Keys are ordered by byte value, so "B" precedes "y", at the nested level as at the outer
    // one. The "é" stays as UTF-8 and is not turned into an escape.
    EXPECT_EQ(nft_document(commands), R"({"nftables":[{"a":"é","b":{"a":[{"B":false,"y":true}],"z":1}}]})");
}

struct ParseCase {
    std::string text;
    std::string message;
};

// The expected texts contain the JSON library's own wording, so a library release that rewords its
// errors breaks this test without a change here. Columns count from 1: in "table" the "t" can only
// begin "true", so the "a" at column 2 is the fault, and in "{} {}" the second object begins at
// column 4.
TEST(NftParse, FaultsNameTheReadersReason) {
    const ParseCase cases[] = {
        {"",
         "nft printed JSON this helper cannot read: parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal"},
        {"table inet filter {",
         "nft printed JSON this helper cannot read: parse error at line 1, column 2: syntax "
         "error while parsing value - invalid literal; last read: 'ta'"},
        {"{} {}",
         "nft printed JSON this helper cannot read: parse error at line 1, column 4: syntax error while "
         "parsing value - unexpected '{'; expected end of input"},
    };
    for (const auto& c : cases) {
        const auto parsed = nft_parse(c.text);
        // The error is read on the next lines, which is only valid when parsing failed, hence
        // ASSERT.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, Kind::Other);
        EXPECT_EQ(parsed.error().text, c.message) << c.text;
    }
}

// Exactly 256 levels are accepted, so the limit is inclusive. Both texts are well-formed, which
// leaves depth as the only ground for refusing the second; at 100000 levels it also shows that the
// refusal comes before the nesting can exhaust the stack.
TEST(NftParse, RefusesNestingPastTheLimit) {
    const std::string fits = std::string(NFT_DEPTH_MAX, '[') + std::string(NFT_DEPTH_MAX, ']');
    EXPECT_TRUE(nft_parse(fits));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto parsed = nft_parse(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, "nft printed JSON this helper cannot read: nested deeper than 256");
}

TEST(NftParse, ReadsWhatNftPrints) {
    // Six items, because elements that are neither chain nor rule keep their place with both
    // optionals empty. That is what lets the indexes below follow the order of the listing.
    const Ruleset ruleset = fixture("inet-drop.json");
    ASSERT_EQ(ruleset.items().size(), 6u);
    // The metainfo and the table are neither chains nor rules.
    EXPECT_FALSE(ruleset.items()[0].chain || ruleset.items()[0].rule);
    ASSERT_TRUE(ruleset.items()[2].chain);
    EXPECT_EQ(ruleset.items()[2].chain->name, "input");
}

// Rulesets of every shape the walkers meet or could meet, from a fixed seed:
// members repeated, missing or of other types, items that are not objects,
// chains and rules in one item, statements of every kind, handles of every
// JSON type, escapes, white space, and nesting up to the limit.
class Shapes {
   public:
    // A fixed seed makes a failure repeatable with the same build. Other toolchains may produce
    // other texts, since the standard leaves the algorithms of the distributions and of shuffle,
    // and the order in which operands of + are evaluated, to the implementation.
    explicit Shapes(std::uint32_t seed) : random_(seed) {}

    // Half the draws (6 to 11) give the ordinary form, an object with one "nftables" array. The
    // others vary the outermost level: a bare scalar or array, "nftables" as an object, "nftables"
    // given twice, or other members around it.
    std::string ruleset() {
        switch (pick(12)) {
            case 0: return scalar();
            case 1: return "[" + items() + "]";
            case 2: return object({{"nftables", "{" + quoted("chain") + ":{}}"}});
            // The second "nftables" replaces the first, so the items of the array must not survive
            // when a scalar follows it.
            case 3: return object({{"nftables", "[" + items() + "]"}, {"nftables", scalar()}});
            case 4: return object({{"nftables", "[" + items() + "]"}, {"nftables", "[" + items() + "]"}});
            case 5: return object({{"other", "[]"}, {"nftables", "[" + items() + "]"}, {"metainfo", value(3)}});
            default: return object({{"nftables", "[" + items() + "]"}});
        }
    }

   private:
    using Members = std::vector<std::pair<std::string, std::string>>;

    // Gives 0 to n - 1 with equal chance. n must be at least 1, as 0 - 1 wraps round to the
    // largest size_t. Used as a condition, pick(8) is true seven times in eight and pick(8) == 0
    // once in eight.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    // The reference points into the caller's initializer list, which lasts only until the end of
    // the full expression, so the result has to be copied or used up there. An entry written twice
    // is drawn twice as often, and the list must not be empty.
    template <class T>
    const T& one_of(std::initializer_list<T> list) {
        return *(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size())));
    }
    std::string space() { return one_of<std::string>({"", "", "", " ", "\n  ", "\t"}); }

    // A key or string, now and then spelled with escapes.
    std::string quoted(std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            if (pick(20) == 0)
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else if (c == '/' && pick(2) == 0)
                out += "\\/";
            else
                out += c;
        }
        return out + "\"";
    }

    // Keys are plain text and get quoted here, while values are inserted as finished JSON:
    // {"drop", "null"} becomes "drop":null. Members are written out as listed, so a repeated key
    // stays repeated, which a JSON object built in memory could not express.
    std::string object(const Members& members) {
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ",";
            out += space() + quoted(members[i].first) + space() + ":" + space() + members[i].second;
        }
        return out + space() + "}";
    }

    // A member list in a random order, some repeated with another value.
    std::string shuffled(Members members) {
        std::shuffle(members.begin(), members.end(), random_);
        if (!members.empty() && pick(5) == 0) {
            // One list in five gets a repeated member. "twice" refers into the vector that is
            // about to grow, but the new pair is built from it before insert moves an element. The
            // random position, which may be the end, lets either occurrence come last, and the
            // last is the one that counts.
            const auto& twice = members[pick(members.size())];
            members.insert(members.begin() + static_cast<std::ptrdiff_t>(pick(members.size() + 1)),
                           {twice.first, pick(2) ? value(2) : twice.second});
        }
        return object(members);
    }

    // Holds the ends of the 64-bit integer range and strings the walkers look for in other places.
    // Numbers with a fraction or an exponent are included because the scanner leaves such texts to
    // the library's reader, so generated rulesets take both paths.
    std::string scalar() {
        return one_of<std::string>({"null", "true", "false", "0", "-7", "18446744073709551615", "-9223372036854775808",
                                    "1.5e3", "2.0", "\"\"", "\"drop\"", "\"corvane-tunnel:ctun0\""});
    }

    // Each nested call lowers depth by one and at 0 only a scalar is possible, so value(3) nests
    // at most three containers. Above 0, a third of the draws end in a scalar anyway.
    std::string value(int depth) {
        if (depth <= 0 || pick(3) == 0) return scalar();
        if (pick(2) == 0) {
            std::string out = "[";
            for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth - 1);
            return out + "]";
        }
        // The keys are mostly names the walkers know, here at depths where they must be ignored,
        // and one may be drawn twice in the same object.
        Members m;
        for (std::size_t i = 0, n = pick(4); i < n; ++i)
            m.emplace_back(one_of<std::string>({"a", "drop", "reject", "chain", "rule", "expr", "family"}),
                           value(depth - 1));
        return object(m);
    }

    // A string member the walkers compare, or something else in its place.
    std::string text(std::initializer_list<std::string> likely) {
        if (pick(8) == 0) return value(2);
        return quoted(one_of<std::string>(likely));
    }

    // "inet" takes two of the nine places so that matching rulesets come up more often; "INET" and
    // the empty string are near misses.
    std::string family() { return text({"inet", "inet", "ip", "ip6", "INET", "bridge", "arp", "netdev", ""}); }
    std::string table() { return text({"filter", "filter", "t", "Filter"}); }
    std::string chain_name() { return text({"input", "input", "INPUT", "forward", "c"}); }

    // Besides valid tags there are near misses: the tag without a name, a capital letter, a
    // foreign device, a character in front, a trailing space. A walker comparing only a prefix or
    // trimming the text would take some of them.
    std::string comment() {
        return text({"corvane-tunnel:ctun0", "corvane-tunnel:ctun1", "corvane-tunnel:ctun10",
                     "corvane-tunnel:", "corvane-tunnel:Ctun1", "corvane-tunnel:ctundns", "corvane-tunnel:eth0",
                     "corvane-tunnel", "xcorvane-tunnel:ctun0", "corvane-tunnel:ctun0 "});
    }

    // Cases 0, 1 and 6 make the rule count as dropping when they come last; 6 does so although
    // "accept" stands beside "drop", because holding the key is enough. Case 5 has REJECT only as
    // a value and case 7 is a bare string, so neither counts.
    std::string statement() {
        switch (pick(9)) {
            case 0: return "{\"drop\":null}";
            case 1:
                return object(
                    {{"reject", pick(2) ? "{}" : object({{"type", "\"icmpx\""}, {"expr", "\"port-unreachable\""}})}});
            case 2: return "{\"accept\":null}";
            case 3: return "{\"counter\":{\"packets\":0,\"bytes\":0}}";
            case 4:
                return object({{"match", object({{"op", "\"==\""},
                                                 {"left", "{\"meta\":{\"key\":\"iifname\"}}"},
                                                 {"right", "\"ctun0\""}})}});
            case 5: return object({{"xt", "{\"type\":\"target\",\"name\":\"REJECT\"}"}});
            case 6: return object({{"accept", "null"}, {"drop", "null"}});
            case 7: return "\"drop\"";
            default: return value(3);
        }
    }

    // Half the draws give an array of one to four statements. The rest are forms that never count
    // as dropping: an empty array, an object in place of the array, and a scalar.
    std::string expr() {
        switch (pick(6)) {
            case 0: return "[]";
            case 1: return "{\"drop\":null}";
            case 2: return scalar();
            default: {
                std::string out = "[";
                for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) out += (i ? "," : "") + space() + statement();
                return out + "]";
            }
        }
    }

    std::string chain() {
        if (pick(10) == 0) return value(2);
        // About half the chains are proper input chains in which only family and policy vary.
        // Without them, a chain with matching family, type, hook and policy would be too rare for
        // the floor on dropping rulesets in the test below.
        if (pick(2) == 0) {
            // An input chain as nft lists it; its rules below often name it.
            return shuffled({{"family", quoted(one_of<std::string>({"inet", "ip", "ip6"}))},
                             {"table", quoted("filter")},
                             {"name", quoted("input")},
                             {"type", quoted("filter")},
                             {"hook", quoted("input")},
                             {"policy", quoted(one_of<std::string>({"drop", "accept"}))}});
        }
        // The looser form: each of the five naming members is left out one time in eight, "policy"
        // half the time, and the values include wrong case and other hooks.
        Members m;
        if (pick(8)) m.emplace_back("family", family());
        if (pick(8)) m.emplace_back("table", table());
        if (pick(8)) m.emplace_back("name", chain_name());
        if (pick(8)) m.emplace_back("type", text({"filter", "filter", "nat", "route", "Filter"}));
        if (pick(8)) m.emplace_back("hook", text({"input", "input", "forward", "output", "INPUT"}));
        if (pick(2)) m.emplace_back("policy", text({"drop", "accept", "DROP"}));
        if (pick(2)) m.emplace_back("handle", scalar());
        if (pick(3) == 0) m.emplace_back("prio", "0");
        return shuffled(m);
    }

    // Members are left out independently, so a rule may have a tag but no handle, or statements
    // but no chain. Three handles in four are ordinary numbers; the others may be of a different
    // JSON type.
    std::string rule() {
        if (pick(12) == 0) return value(2);
        Members m;
        if (pick(8)) m.emplace_back("family", family());
        if (pick(8)) m.emplace_back("table", table());
        if (pick(8)) m.emplace_back("chain", chain_name());
        if (pick(6)) m.emplace_back("handle", pick(4) ? std::to_string(pick(100000)) : value(2));
        if (pick(5)) m.emplace_back("comment", comment());
        if (pick(8)) m.emplace_back("expr", expr());
        return shuffled(m);
    }

    // Of fourteen draws, five give a lone rule and three a lone chain. The others mix both kinds
    // in one item, repeat "rule" so that the second replaces the first, or give elements without
    // either.
    std::string item() {
        switch (pick(14)) {
            case 0: return scalar();
            case 1: return value(2);
            case 2: return object({{"chain", chain()}, {"rule", rule()}});
            case 3: return object({{"rule", rule()}, {"rule", rule()}});
            case 4: return object({{"table", "{\"family\":\"inet\",\"name\":\"filter\",\"handle\":1}"}});
            case 5: return object({{"metainfo", value(2)}, {"rule", rule()}});
            case 6:
            case 7:
            case 8: return object({{"chain", chain()}});
            default: return object({{"rule", rule()}});
        }
    }

    // Gives 0 to 15 elements joined by commas, without the brackets, which ruleset adds.
    std::string items() {
        std::string out;
        for (std::size_t i = 0, n = pick(16); i < n; ++i) out += (i ? "," : "") + space() + item();
        return out;
    }

    // Shared by every method, so adding or removing a single draw changes all the texts generated
    // after it.
    std::mt19937 random_;
};

TEST(TrimmedReading, FindsWhatTheWholeTreeFinds) {
    std::vector<std::string> texts;
    for (const char* name : {"empty.json", "firewalld.json", "inet-drop.json", "ip-drop-inet-reject.json",
                             "iptables-nft.json", "never-watched.json", "reject-then-accept.json", "tagged.json"})
        texts.push_back(fixture_text(name));
    // Nesting at the limit and past it, inside a rule and around the items.
    for (const int depth : {NFT_DEPTH_MAX - 4, NFT_DEPTH_MAX - 3, NFT_DEPTH_MAX - 2, NFT_DEPTH_MAX - 1}) {
        const std::string deep =
            std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
        // Four levels are already open at the handle: the outer object, the array, the item and
        // the rule. With 252 brackets the nesting is 4 + 252 = 256 and fits; 253 and more go past
        // the limit.
        texts.push_back(R"({"nftables":[{"rule":{"comment":"corvane-tunnel:ctun0","handle":)" + deep + "}}]}");
        // A stray comma follows the deep value, so a text past the limit has two faults, and both
        // readings have to report the same one.
        texts.push_back(R"({"nftables":[{"rule":{"comment":"corvane-tunnel:ctun0","handle":)" + deep + ",}}]}");
    }
    for (const std::size_t depth : {255u, 256u, 257u, 258u}) {
        // Bare nesting on both sides of the limit: 256 fits, 257 does not. The variants check that
        // a scalar adds no level, that an object counts as one like an array, and that an unclosed
        // bracket or trailing text is judged alike near the limit.
        texts.push_back(std::string(depth, '[') + std::string(depth, ']'));
        texts.push_back(std::string(depth, '[') + "0" + std::string(depth, ']'));
        texts.push_back(std::string(depth, '[') + "0" + std::string(depth - 1, ']'));
        texts.push_back(std::string(depth - 1, '[') + "{\"a\":0}" + std::string(depth - 1, ']'));
        texts.push_back(std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']') + "x");
    }
    // Small faults and oddities: a number too large for a double, half of a surrogate pair, a byte
    // that cannot occur in UTF-8, text after the end.
    for (const char* odd : {"", " ", "{}", "{} {}", "[1,]", "{\"nftables\":[1e400]}", "{\"a\":1,}", "\"\\ud800\"",
                            "{\"nftables\":[{\"rule\":{\"comment\":\"corvane-tunnel:ctun0\"}}]} x", "nul", "\xff"})
        texts.emplace_back(odd);

    Shapes shapes(20261230);
    // Separate from the engine inside Shapes, so that choosing where to spoil a text does not
    // alter the rulesets that follow.
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        std::string text = shapes.ruleset();
        texts.push_back(text);
        // The same text spoilt at one place: both readings must fail (or not) alike.
        if (!text.empty()) {
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
            // The kind of damage repeats every 3 rounds and the character every 10, so they
            // combine freely. For i = 7 the remainders are 1 and 7: a backslash is inserted.
            // Overwriting may put back the character already there, leaving the text valid.
            switch (i % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, "{}[],:\"\\x0"[i % 10]); break;
                default: text[at] = "{}[],:\"\\e1"[i % 10]; break;
            }
            texts.push_back(std::move(text));
        }
    }

    // The list has 8047 texts: 47 fixed ones and 4000 generated, each with a spoilt copy. The
    // floors at the end therefore ask for more than 2682 texts read, and more than 402 each with
    // tagged rules and with dropping chains; otherwise agreement could be reached on texts that
    // exercise nothing.
    std::size_t read = 0, tagged = 0, dropping = 0;
    for (const std::string& text : texts) {
        const auto differs = tree::disagreement(text);
        // Dereferencing differs in the message is sound, because googletest evaluates the streamed
        // part only when the check fails, and then it holds a value.
        ASSERT_FALSE(differs) << *differs << "\n" << text;
        if (auto ruleset = nft_parse(text)) {
            ++read;
            tagged += tagged_rules(*ruleset, name_ok).empty() ? 0 : 1;
            dropping += dropping_chains(*ruleset).empty() ? 0 : 1;
        }
    }
    // The cases reach every path: texts read and refused, rules found, chains that drop.
    EXPECT_GT(read, texts.size() / 3);
    EXPECT_LT(read, texts.size());
    EXPECT_GT(tagged, texts.size() / 20);
    EXPECT_GT(dropping, texts.size() / 20);
}

// A listing in nft's own compact layout: the inet filter input chain that
// drops, and each device's accept rule and reverse-path rule.
std::string compact_listing(int devices) {
    std::string text =
        R"({"nftables":[{"metainfo":{"version":"1.0.6","release_name":"Lester Gooch #5","json_schema_version":1}},)"
        R"({"table":{"family":"inet","name":"filter","handle":1}},)"
        R"({"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input",)"
        R"("prio":0,"policy":"drop"}},{"table":{"family":"inet","name":"corvane_tunnel","handle":2}},)"
        R"({"chain":{"family":"inet","table":"corvane_tunnel","name":"prerouting","handle":1,"type":"filter",)"
        R"("hook":"prerouting","prio":-300,"policy":"accept"}})";
    for (int d = 0; d < devices; ++d) {
        // Doubled braces are how fmt writes a literal one. The leading comma is right even for the
        // first device, as five items already precede it. Device 0 gets handle 2, and the same
        // number again in the other table, since rule handles are counted per table.
        text += fmt::format(
            R"(,{{"rule":{{"family":"inet","table":"filter","chain":"input","handle":{},)"
            R"("comment":"corvane-tunnel:ctun{}","expr":[{{"match":{{"op":"==","left":{{"meta":{{"key":"iifname"}}}},)"
            R"("right":"ctun{}"}}}},{{"accept":null}}]}}}})",
            d + 2, d, d);
        text += fmt::format(
            R"(,{{"rule":{{"family":"inet","table":"corvane_tunnel","chain":"prerouting","handle":{},)"
            R"("comment":"corvane-tunnel:ctun{}","expr":[{{"match":{{"op":"==","left":{{"meta":{{"key":"iifname"}}}},)"
            R"("right":"ctun{}"}}}},{{"match":{{"op":"==","left":{{"fib":{{"flags":["saddr","iif"],"result":"oif"}}}},)"
            R"("right":false}}}},{{"drop":null}}]}}}})",
            d + 2, d, d);
    }
    return text + "]}";
}

// What nft prints, and the strings it may print (escapes, any UTF-8, handles
// past 64 bits), the scanner reads itself, to what the library's reader finds.
TEST(NftScanner, ReadsWhatNftPrintsItself) {
    std::vector<std::string> texts;
    for (const char* name : {"empty.json", "firewalld.json", "inet-drop.json", "ip-drop-inet-reject.json",
                             "iptables-nft.json", "never-watched.json", "reject-then-accept.json", "tagged.json"})
        texts.push_back(fixture_text(name));
    texts.push_back(compact_listing(64));
    // The first handle is 2^64, one more than an unsigned 64-bit integer holds. Escapes are placed
    // in a comment, in a chain's family and in a key, so a scanner comparing undecoded text would
    // miss these matches.
    texts.emplace_back(R"({"nftables":[{"rule":{"family":"ip","table":"t","chain":"c","handle":18446744073709551616,)"
                       R"("comment":"corvane-tunnel:ctun\u0030","expr":[{"drop":null}]}},)"
                       R"({"rule":{"comment":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é€😀","handle":-0}},)"
                       R"({"chain":{"family":"in\u0065t","table":"filter","name":"input","type":"filter",)"
                       R"("hook":"input","policy":"drop"}},)"
                       "{\"rule\":{\"family\":\"inet\",\"table\":\"filter\",\"chain\":\"input\",\r\n\t"
                       R"("c\u006fmment":"corvane-tunnel:ctun1","expr":[{"reject":{"type":"icmpx"}}]}}]})");
    // A run of 308 nines is just under 1e308 and still fits a double, whose largest value is about
    // 1.8e308; one more digit would be out of range. The same digits inside a string are subject
    // to no such limit.
    texts.push_back("{\"nftables\":[{\"rule\":{\"comment\":\"" + std::string(300, '9') + "\",\"handle\":" +
                    std::string(308, '9') + "}}]}");
    for (const std::string& text : texts) {
        const auto parsed = nft_parse(text);
        ASSERT_TRUE(parsed) << text.substr(0, 80);
        // Agreement alone would not show this, because a text handed over to the library's reader
        // gives the right items too.
        EXPECT_TRUE(parsed->scanned()) << text.substr(0, 80);
        const auto differs = tree::disagreement(text);
        EXPECT_FALSE(differs) << *differs << "\n" << text.substr(0, 80);
    }
    const Ruleset escaped = inline_json(texts[texts.size() - 2]);
    EXPECT_EQ(device_rules(escaped, "ctun0").size(), 1u);
    EXPECT_EQ(dropping_chains(escaped), (std::vector<Chain>{INET_INPUT}));
}

// Texts at every check the scanner makes, valid and faulty: the scanner and
// the library's reader agree on each (the same items, or the same reason).
TEST(NftScanner, AgreesWithTheLibrarysReader) {
    using namespace std::string_literals;
    // Left open after "comment": so that each use supplies the value and the closing brackets, or
    // leaves them out to make a fault.
    const std::string rule = R"({"nftables":[{"rule":{"comment":)";
    // The grouping is only for the reader: the loop below asks for agreement, not for success or
    // failure, and some strings in the faulty group are valid, being the last accepted value
    // beside the first refused one. The literals with the suffix s contain a zero byte, at which a
    // plain literal would be cut off.
    std::vector<std::string> texts = {
        // Valid, as the scanner takes them or leaves them to the library.
        "{}", "[]", "0", "-0", "null", "true", "false", R"("")", " \t\r\n{} \n", "1.5", "-2e3", "1E+2", "0.0",
        "\xef\xbb\xbf{}", std::string(309, '9'), std::string(400, '9'), "-" + std::string(400, '9'), "1e400",
        R"({"nftables":[1e400]})", R"({"nftables":[0.5,{"rule":{"comment":"corvane-tunnel:ctun0","handle":2.5}}]})",
        rule + R"("corvane-tunnel:ctun0\u0000"}}]})", rule + R"("\u0000"}}]})", R"({"n\u0066tables":[{"rule":{}}]})",
        // Members repeated: the last counts; of another type: missing.
        R"({"nftables":[{"rule":{"comment":"corvane-tunnel:ctun0","comment":"corvane-tunnel:ctun1"}}]})",
        R"({"nftables":[{"rule":{"comment":"corvane-tunnel:ctun0","comment":7}}]})",
        R"({"nftables":[{"rule":{"comment":"x"},"rule":{"comment":"corvane-tunnel:ctun0"}}]})",
        R"({"nftables":[{"chain":{"name":"a"}}],"nftables":[{"chain":{"name":"b"}}]})",
        R"({"nftables":[{"chain":{"name":"a"}}],"nftables":7})",
        R"({"nftables":[{"rule":{"expr":[{"drop":null}],"expr":[{"accept":null}]}}]})",
        R"({"nftables":[{"rule":{"expr":[{"accept":null,"drop":{"x":[1,{"reject":2}]}}]}}]})",
        R"({"nftables":[{"rule":{"expr":[{"drop":null},7]}},{"rule":{"expr":[{"drop":null},[]]}}]})",
        R"({"nftables":[{"chain":{"family":["inet"],"table":{"a":"b"},"name":null,"type":true,"hook":1}}]})",
        // Faulty.
        "", " ", "{", "[", "}", "]", "{} {}", "[1,]", "[,1]", "[1 2]", "{,}", "{\"a\"}", "{\"a\" 1}", "{\"a\":}",
        "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{1:2}", "{'a':1}", "tru", "nul", "nulll", "truex", "falsey", "01", "-",
        "-a", "--1", "+1", "1.", ".5", "1e", "1e+", "0x10", "1 x", "\"abc", "\"\\", "\"\\q\"", "\"\\u12\"",
        "\"\\u12g4\"", "\"\\uD800\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"", "\"\\uDC00\"", "\"\\uDBFF\\uDFFF\"",
        "\"\x01\"", "\"\x1f\"", "\"\t\"", "\"\x7f\"", "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xc2\x80\"", "\"\xc2\"",
        "\"\xe0\x80\x80\"", "\"\xe0\xa0\x80\"", "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xef\xbf\xbf\"",
        "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\"", "\"\xe2\x82\xac\"", "\"\x80\"", "\"\xff\"", "\xef\xbb{}",
        "\xef{}", "{\"a\":1}\x00"s, "{\"a\":\"\x00\"}"s, "{\"a\":1}\xff", "/* */{}",
        rule + R"("corvane-tunnel:ctun0}}]})", rule + R"("corvane-tunnel:ctun0"}}])", rule + R"("\q"}}]})",
        R"({"nftables":[{"rule":{"expr":[{"drop":null]}}]})", R"({"nftables":[{"rule":{"expr":[{"drop":nul}]}}]})",
        R"({"nftables":[{"rule":{"expr":[{"match":{"left":[1,2,}}}]}}]})",
    };
    // Nesting about the limit, in a rule, in a skipped statement and bare.
    for (const std::size_t depth : {250u, 253u, 254u, 255u, 256u, 257u, 258u, 400u}) {
        // The depths are chosen for the levels around them: a statement's value lies inside six,
        // so 250 reaches exactly 256, while a handle lies inside four and a bare text inside none,
        // which puts their edges at 252 and 256.
        const std::string open(depth, '['), close(depth, ']');
        texts.push_back(open + close);
        texts.push_back(open + close + "]");
        texts.push_back(open + "{\"a\":" + open + close + "}" + close);
        texts.push_back(rule + R"("corvane-tunnel:ctun0","handle":)" + open + close + "}}]}");
        texts.push_back(R"({"nftables":[{"rule":{"expr":[{"match":)" + open + close + "}]}}]}");
        texts.push_back(R"({"nftables":[{"rule":{"expr":[{"match":)" + open + close + ",}]}}]}");
    }
    for (const std::string& text : texts) {
        // EXPECT lets the loop go on, so one run lists every text on which the readings differ;
        // the message shows only the first 100 characters because the nested texts are long.
        const auto differs = tree::disagreement(text);
        EXPECT_FALSE(differs) << *differs << "\n" << text.substr(0, 100);
    }
}

}  // namespace
}  // namespace tunnel::firewall
