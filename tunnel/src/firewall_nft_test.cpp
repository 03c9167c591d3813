// The nft JSON walkers on rulesets recorded from the real nft (testdata/nft,
// made by its capture script), and the exact documents sent back to nft.
#include "firewall_nft.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {
namespace {

// Reads a recorded ruleset through nft_parse, the reader the backend itself uses, so a fixture
// that no longer parses shows up in each test that loads it.
Json fixture(std::string_view name) {
    const std::string text = support::read_file(std::string(CORVANE_TESTDATA_DIR) + "/nft/" + std::string(name));
    auto parsed = nft_parse(text);
    // The message is streamed only when the expectation fails, so error() is reached only on a
    // result that holds an error.
    EXPECT_TRUE(parsed) << name << ": " << parsed.error().text;
    // The expectation above does not end the test. After a failed parse the caller gets a null
    // value, for which nft_items gives no items, so the walkers still run and the caller's own
    // checks fail as well.
    return parsed ? *parsed : Json();
}

// The same for JSON written in the test. The text need not be a ruleset: the key order test passes
// a bare object through it.
Json inline_json(std::string_view text) {
    auto parsed = nft_parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

struct ChainCase {
    const char* ruleset;  // a fixture file, or JSON text when it begins with "{"
    // Compared as a whole vector, so order and number count too; empty means that no chain of the
    // ruleset may be reported.
    std::vector<Chain> dropping;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChainCase. The cut at 24 characters keeps inline rulesets from filling the test output.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << std::string_view(c.ruleset).substr(0, 24); }

class DroppingChains : public testing::TestWithParam<ChainCase> {};

TEST_P(DroppingChains, FindsTheInputChainsThatDrop) {
    const std::string_view source = GetParam().ruleset;
    // The first character tells the two sources apart, so an inline ruleset must open with the
    // brace itself, with no blank or newline before it.
    const Json ruleset = source.starts_with('{') ? inline_json(source) : fixture(source);
    EXPECT_EQ(dropping_chains(ruleset), GetParam().dropping) << source;
}

// Chain equality compares all three strings exactly, so `input` and `INPUT` are different names
// and each constant has to be spelled as its fixtures list it.
const Chain INET_INPUT{"inet", "filter", "input"};
const Chain IP_INPUT{"ip", "filter", "INPUT"};

// A chain gets into the result by its policy or by the last element of its last rule. In the
// inline case whose rule holds `counter` and then `reject`, the chain has no policy at all, so the
// reject alone yields {"ip","t","c"}. Cases expecting an empty list each break one condition, and
// a case with several chains breaks it in several ways at once.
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
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
        // dashes and the dot of a file name are left out.
        std::string name;
        for (const char c : std::string_view(param.param.ruleset).substr(0, 40)) {
            // The cast is needed because isalnum is undefined for a negative char, which a
            // non-ASCII byte can be.
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        }
        // The index keeps the names unique, since every inline case has the same word:
        // inet-drop.json becomes 1_inetdropjson, and the first inline case 7_inline. Putting a
        // case in the middle renumbers those after it.
        return std::to_string(param.index) + "_" + (param.param.ruleset[0] == '{' ? "inline" : name);
    });

// A plain TEST can share the suite name because the parameterized one is registered as
// Rulesets/DroppingChains. The roots tried are an array, a string that equals the expected key,
// and null; each must give an empty result and not throw.
TEST(DroppingChains, SkipsRulesetsThatAreNotObjects) {
    EXPECT_TRUE(dropping_chains(Json::array()).empty());
    EXPECT_TRUE(dropping_chains(Json("nftables")).empty());
    EXPECT_TRUE(nft_items(Json(nullptr)).empty());
}

// Reduces each rule to its comment and handle, enough to tell apart rules with the same tag. at()
// throws when a member is missing, which GoogleTest reports as a failure of the calling test.
std::vector<std::pair<std::string, std::int64_t>> places(const std::vector<Json>& rules) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const Json& r : rules)
        out.emplace_back(r.at("comment").get<std::string>(), r.at("handle").get<std::int64_t>());
    return out;
}

TEST(TaggedRules, TakesExactlyTheDevicesOwnRules) {
    // nft_items gives a view into this object, so the ruleset is kept in a variable for as long as
    // its items are used.
    const Json ruleset = fixture("tagged.json");
    const auto rules = device_rules(nft_items(ruleset), "ctun1");
    // inet input, ip INPUT and the plain chain ip other, in listing order;
    // ctun10, the tag alone, eth0 and Ctun1 stay out.
    using Places = std::vector<std::pair<std::string, std::int64_t>>;
    // All three comments are equal, so the handles 2, 3 and 4 are what shows that three different
    // rules were taken, in listing order.
    EXPECT_EQ(places(rules),
              (Places{{"corvane-tunnel:ctun1", 2}, {"corvane-tunnel:ctun1", 3}, {"corvane-tunnel:ctun1", 4}}));
    // Ends the test here when the count is wrong, because the next line reads the first element.
    ASSERT_EQ(rules.size(), 3u);
    // The index counts every listed item and not only rules, so recapturing the fixture with
    // another table or chain in front moves it.
    EXPECT_EQ(rules[0], nft_items(ruleset)[3].at("rule"));  // a copy of the listed rule, whole
}

// The same walker with a test of shape in place of one name, as the sweep calls it. For
// `corvane-tunnel:ctun10` the predicate sees `ctun10`. Devices are mixed in listing order, and
// ctun1 comes up three times because duplicates are not merged.
TEST(TaggedRules, TheSweepTakesEveryTunnelName) {
    const Json ruleset = fixture("tagged.json");
    std::vector<std::string> comments;
    for (const Json& r : tagged_rules(nft_items(ruleset), name_ok)) comments.push_back(r.at("comment"));
    EXPECT_EQ(comments,
              (std::vector<std::string>{"corvane-tunnel:ctun1", "corvane-tunnel:ctun10", "corvane-tunnel:ctundns",
                                        "corvane-tunnel:ctun1", "corvane-tunnel:ctun1"}));
}

// Only the last of the four items fits. The others hold the tag in an array, directly as the value
// of `rule`, or in a comment outside any rule.
TEST(TaggedRules, SkipsCommentsThatAreNotStrings) {
    const Json ruleset = inline_json(R"({"nftables":[{"rule":{"comment":["corvane-tunnel:ctun1"]}},
        {"rule":"corvane-tunnel:ctun1"},{"comment":"corvane-tunnel:ctun1"},{"rule":{"comment":"corvane-tunnel:ctun1"}}]})");
    const auto rules = device_rules(nft_items(ruleset), "ctun1");
    ASSERT_EQ(rules.size(), 1u);
    // The JSON library reads a list of pairs that begin with strings as an object, so this is an
    // object with one member and not an array.
    EXPECT_EQ(rules[0], Json({{"comment", "corvane-tunnel:ctun1"}}));
}

// Bytes are compared, so spacing and key order are fixed along with the content. The command is
// `insert` and not `add`, because nft appends an added rule, which would then stand behind rules
// that already drop.
TEST(NftDocument, InsertCommandBytes) {
    const std::vector<Json> commands = {nft_insert_command(INET_INPUT, "ctun0")};
    EXPECT_EQ(nft_document(commands),
              R"({"nftables":[{"insert":{"rule":{"chain":"input","comment":"corvane-tunnel:ctun0",)"
              R"("expr":[{"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"ctun0"}},{"accept":null}],)"
              R"("family":"inet","table":"filter"}}}]})");
}

TEST(NftDocument, ReversePathCommandBytes) {
    // The tag and the interface match are the same as in the accept rule, so one search by tag
    // finds both rules for deletion.
    const std::string head = R"({"nftables":[{"insert":{"rule":{"chain":"input","comment":"corvane-tunnel:ctun0",)"
                             R"("expr":[{"match":{"left":{"meta":{"key":"iifname"}},"op":"==","right":"ctun0"}},)";
    // The lookup asks for a route back to the source address through the arriving interface. A
    // result of false means there is none, and only then is the drop after it reached.
    const std::string fib =
        R"({"match":{"left":{"fib":{"flags":["saddr","iif"],"result":"oif"}},"op":"==","right":false}},{"drop":null}],)";
    struct Case {
        Chain chain;
        bool sees_ipv6;
        std::string document;  // for the chains that see IPv6
    };
    // An inet chain sees IPv4 too, so its rule first matches nfproto ipv6; without that, IPv4
    // packets would go through the lookup and could be dropped. An ip6 chain needs no such match,
    // and an ip chain gets no rule, so its document stays empty.
    const Case cases[] = {
        {INET_INPUT, true,
         head + R"({"match":{"left":{"meta":{"key":"nfproto"}},"op":"==","right":"ipv6"}},)" + fib +
             R"("family":"inet","table":"filter"}}}]})"},
        {Chain{"ip6", "filter", "input"}, true, head + fib + R"("family":"ip6","table":"filter"}}}]})"},
        {Chain{"ip", "filter", "input"}, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sees_ipv6(c.chain), c.sees_ipv6) << c.chain.family;
        if (c.sees_ipv6) {
            EXPECT_EQ(nft_document(std::vector<Json>{nft_rpfilter_command(c.chain, "ctun0")}), c.document);
        }
    }
}

// Goes the whole way of a removal, from listing over tagged rules to delete document. Only chain,
// family, handle and table are sent back; comment and expression are left out.
TEST(NftDocument, DeleteCommandBytesFromTheListing) {
    const Json ruleset = fixture("tagged.json");
    const auto rules = device_rules(nft_items(ruleset), "ctun1");
    EXPECT_EQ(nft_document(nft_remove(rules)),
              R"({"nftables":[{"delete":{"rule":{"chain":"input","family":"inet","handle":2,"table":"filter"}}},)"
              R"({"delete":{"rule":{"chain":"INPUT","family":"ip","handle":3,"table":"filter"}}},)"
              R"({"delete":{"rule":{"chain":"other","family":"ip","handle":4,"table":"filter"}}}]})");
}

// Handles are passed on as JSON values without conversion. The first is the largest unsigned
// 64-bit number, which would turn into -1 as a signed one; the second is the smallest signed
// number. A member missing from the listing goes out as null, and the rule still gets its command.
TEST(NftDocument, HandlesGoBackAsNftPrintedThem) {
    const Json listed = inline_json(R"({"nftables":[
        {"rule":{"table":"t","family":"ip","chain":"c","handle":18446744073709551615,"comment":"corvane-tunnel:ctun1"}},
        {"rule":{"handle":-9223372036854775808,"comment":"corvane-tunnel:ctun1"}},
        {"rule":{"comment":"corvane-tunnel:ctun1","zeta":1}}]})");
    EXPECT_EQ(
        nft_document(nft_remove(device_rules(nft_items(listed), "ctun1"))),
        R"({"nftables":[{"delete":{"rule":{"chain":"c","family":"ip","handle":18446744073709551615,"table":"t"}}},)"
        R"({"delete":{"rule":{"chain":null,"family":null,"handle":-9223372036854775808,"table":null}}},)"
        R"({"delete":{"rule":{"chain":null,"family":null,"handle":null,"table":null}}}]})");
}

// Keys are ordered by byte value, so `B` comes before `y`, while arrays keep their order.
// Non-ASCII text stays as UTF-8 and is not escaped, and no commands at all still make a valid
// document with an empty array.
TEST(NftDocument, EmptyAndSortedAtEveryLevel) {
    EXPECT_EQ(nft_document({}), R"({"nftables":[]})");
    const std::vector<Json> commands = {inline_json(R"({"b":{"z":1,"a":[{"y":true,"B":false}]},"a":"é"})")};
    EXPECT_EQ(nft_document(commands), R"({"nftables":[{"a":"é","b":{"a":[{"B":false,"y":true}],"z":1}}]})");
}

struct ParseCase {
    std::string text;
    std::string message;
};

// The whole text is compared, including the JSON library's wording, so a library update that
// rewords its errors fails here. The column is where reading stopped: in `table`, the `t` could
// begin `true`, but the `a` in column 2 cannot follow it.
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
        // Ends the test when a text parses after all, since error() may only be read from a failed
        // result.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, Kind::Other);
        EXPECT_EQ(parsed.error().text, c.message) << c.text;
    }
}

TEST(NftParse, RefusesNestingPastTheLimit) {
    // The limit is inclusive: exactly 256 arrays inside one another still parse.
    const std::string fits = std::string(NFT_DEPTH_MAX, '[') + std::string(NFT_DEPTH_MAX, ']');
    EXPECT_TRUE(nft_parse(fits));
    // Balanced and otherwise valid JSON, so its depth is the only reason to refuse it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto parsed = nft_parse(deep);
    ASSERT_FALSE(parsed);
    // The number is written out here, so a change of NFT_DEPTH_MAX has to be made in this text
    // too.
    EXPECT_EQ(parsed.error().text, "nft printed JSON this helper cannot read: nested deeper than 256");
}

TEST(NftParse, ReadsWhatNftPrints) {
    const Json ruleset = fixture("inet-drop.json");
    // nft_items does not filter: the metainfo entry that nft prints first is counted among the
    // six, and the walkers have to pass over such items themselves.
    ASSERT_EQ(nft_items(ruleset).size(), 6u);
    EXPECT_TRUE(nft_items(ruleset)[0].contains("metainfo"));
}

}  // namespace
}  // namespace tunnel::firewall
