/*
 * Checks show and the two JSON writers by building requests and replies by hand and comparing
 * whole strings, so a change of one character in the wording fails. A few shared requests serve
 * the table-driven tests: one table covers the plain words, another the coloured ones and a third
 * the JSON. The remaining tests cover the cut of long lists, the two JSON layouts and bytes that
 * are not UTF-8.
 */
#include "show.hpp"

#include <gtest/gtest.h>

namespace ctl {
namespace {

namespace wire = tunnel::wire;
using tunnel::Kind;

// The parse result is dereferenced without a check, so these two helpers must be given literals
// that parse.
tunnel::Ipv4 v4(std::string_view t) { return *tunnel::parse_ipv4(t); }
tunnel::Ipv6 v6(std::string_view t) { return *tunnel::parse_ipv6(t); }

// The IPv6 address comes before the IPv4 one in this initializer, the reverse of the order in the
// words that show prints.
const wire::Request open_ctun0{wire::Request::Open{{"ctun0", v6("fd12:3456:789a::1"), v4("198.18.0.1"), 1280}}};
// The IPv4 route is given twice on purpose: the words and the JSON repeat it, while the count of
// addresses takes it once, giving 2 in total and not 3.
const wire::Request routes_two{
    wire::Request::Routes{"ctun0", {{v4("198.18.0.7"), v4("198.18.0.7")}, {v6("fd12:3456:789a::7")}}}};
const wire::Request names_one{wire::Request::Names{{{"www", "office", v4("198.18.0.7"), v6("fd12:3456:789a::7")}}}};
const wire::Request close_ctun0{wire::Request::Close{"ctun0"}};

TEST(CtlShow, PlainWords) {
    struct Case {
        // A reference is enough even for the rows that build their request in place: a temporary
        // bound to a reference member in a braced aggregate lives as long as the aggregate, here
        // the `cases` array. Building a row with parentheses would lose that.
        const wire::Request& request;
        wire::Reply reply;
        bool ok;
        std::string_view text;
    };
    // A held reply appears with both outcomes: to an open it is a refusal, to routes it is a
    // success with something withheld. The done reply to an open covers the mismatch, and the last
    // row has a newline in the device name, which must come out escaped.
    const Case cases[] = {
        {open_ctun0, {wire::Reply::Created{true}}, true, "opened ctun0 with 198.18.0.1 and fd12:3456:789a::1"},
        {open_ctun0,
         {wire::Reply::Created{false}},
         true,
         "opened ctun0 with 198.18.0.1; IPv6 is off for it on this host"},
        {open_ctun0,
         {wire::Reply::Refused{Kind::InvalidInput, "a tunnel device's MTU is 1280"}},
         false,
         "open ctun0 refused (code 1, invalid input): a tunnel device's MTU is 1280"},
        {open_ctun0,
         {wire::Reply::Held{{{v4("198.18.0.1")}, {}}}},
         false,
         "open ctun0 refused: Another user or program on this computer already uses 198.18.0.1"},
        {open_ctun0,
         {wire::Reply::Done{}},
         false,
         "the helper answered open ctun0 with a done reply, which does not fit"},
        {routes_two, {wire::Reply::Done{}}, true, "ctun0 routes 198.18.0.7, 198.18.0.7, fd12:3456:789a::7"},
        {routes_two,
         {wire::Reply::Held{{{v4("198.18.0.7")}, {}}}},
         true,
         "ctun0 routes 1 of 2 addresses; withheld: Another user or program on this computer already uses 198.18.0.7"},
        {routes_two,
         {wire::Reply::Refused{Kind::TimedOut, "Too many route changes in a second"}},
         false,
         "routes of ctun0 refused (code 5, timed out): Too many route changes in a second"},
        {wire::Request{wire::Request::Routes{"ctun0", {}}}, {wire::Reply::Done{}}, true, "ctun0 routes nothing"},
        {names_one,
         {wire::Reply::Named{true}},
         true,
         "asked for www.office.corvane; systemd-resolved sends .corvane names to the helper"},
        {names_one,
         {wire::Reply::Named{false}},
         true,
         "asked for www.office.corvane; systemd-resolved does not send .corvane names to the helper; 127.83.72.1 "
         "answers them"},
        {wire::Request{wire::Request::Names{}},
         {wire::Reply::Named{true}},
         true,
         "withdrew every name; systemd-resolved sends .corvane names to the helper"},
        {close_ctun0, {wire::Reply::Done{}}, true, "closed ctun0"},
        {close_ctun0,
         {wire::Reply::Refused{Kind::PermissionDenied, "this connection did not open that device"}},
         false,
         "close of ctun0 refused (code 3, permission denied): this connection did not open that device"},
        {wire::Request{wire::Request::Close{"ctun\n0"}},
         {wire::Reply::Refused{Kind::Other, "x"}},
         false,
         "close of \"ctun\\n0\" refused (code 0, other): x"},
    };
    // The flag is compared in the struct and again in the JSON, since show stores it in both
    // places.
    for (const auto& c : cases) {
        auto shown = show(c.request, c.reply);
        EXPECT_EQ(shown.ok, c.ok) << c.text;
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.json["ok"], c.ok) << c.text;
    }
}

// On a terminal the states stand out, and nothing else changes.
TEST(CtlShow, ColouredStates) {
    // show takes a plain Paint by default, so colour has to be passed in; no terminal is needed
    // for this test.
    const Paint on{true};
    struct Case {
        const wire::Request& request;
        wire::Reply reply;
        std::string_view text;
    };
    // The expected text shows where colour starts and stops: just the state word, or the note that
    // IPv6 is off, is wrapped. The last two rows expect no escapes even with colour on, for a
    // closed device and for a reply that does not fit.
    const Case cases[] = {
        {open_ctun0, {wire::Reply::Created{true}}, "\033[32mopened\033[0m ctun0 with 198.18.0.1 and fd12:3456:789a::1"},
        {open_ctun0,
         {wire::Reply::Created{false}},
         "\033[32mopened\033[0m ctun0 with 198.18.0.1; \033[33mIPv6 is off for it on this host\033[0m"},
        {open_ctun0,
         {wire::Reply::Refused{Kind::InvalidInput, "a tunnel device's MTU is 1280"}},
         "open ctun0 \033[1;31mrefused\033[0m (code 1, invalid input): a tunnel device's MTU is 1280"},
        {open_ctun0,
         {wire::Reply::Held{{{v4("198.18.0.1")}, {}}}},
         "open ctun0 \033[1;31mrefused\033[0m: Another user or program on this computer already uses 198.18.0.1"},
        {close_ctun0, {wire::Reply::Done{}}, "closed ctun0"},
        {close_ctun0,
         {wire::Reply::Named{true}},
         "the helper answered close of ctun0 with a named reply, which does not fit"},
    };
    // Each case is shown twice, with and without colour. The flag and the JSON must be the same
    // both times, so an escape sequence that leaked into the object would fail here.
    for (const auto& c : cases) {
        const auto coloured = show(c.request, c.reply, on);
        const auto plain = show(c.request, c.reply);
        EXPECT_EQ(coloured.text, c.text);
        EXPECT_EQ(coloured.ok, plain.ok) << c.text;
        EXPECT_EQ(coloured.json, plain.json) << c.text;
    }
}

TEST(CtlShow, LongListsAreCutInWordsOnly) {
    wire::Request::Routes routes{"ctun0", {}};
    for (int i = 0; i < 10; ++i) routes.routes.v4.push_back(tunnel::Ipv4{{198, 18, 1, static_cast<std::uint8_t>(i)}});
    auto shown = show({routes}, {wire::Reply::Done{}});
    // The first eight are printed in the order given, and the remaining 10 - 8 = 2 appear as a
    // count.
    EXPECT_EQ(shown.text,
              "ctun0 routes 198.18.1.0, 198.18.1.1, 198.18.1.2, 198.18.1.3, 198.18.1.4, 198.18.1.5, 198.18.1.6, "
              "198.18.1.7 and 2 more");
    // The JSON must still carry the full ten.
    EXPECT_EQ(shown.json["v4"].size(), 10u);
}

// nlohmann::json keeps object keys sorted, so the expected lines are in alphabetical order and not
// in the order in which show adds the fields. A new field has to be put at its sorted place.
TEST(CtlShow, JsonObjects) {
    struct Case {
        const wire::Request& request;
        wire::Reply reply;
        std::string_view line;
    };
    // The held row has an empty IPv4 list, which must print as [] and keep its key. The refused
    // row has both the number and its meaning, beside the message.
    const Case cases[] = {
        {open_ctun0,
         {wire::Reply::Created{true}},
         R"({"device":"ctun0","ipv6":true,"mtu":1280,"ok":true,"reply":"created","request":"open","v4":"198.18.0.1","v6":"fd12:3456:789a::1"})"},
        {routes_two,
         {wire::Reply::Held{{{}, {v6("fd12:3456:789a::7")}}}},
         R"({"device":"ctun0","held":{"v4":[],"v6":["fd12:3456:789a::7"]},"message":"Another user or program on this computer already uses fd12:3456:789a::7","ok":true,"reply":"held","request":"routes","v4":["198.18.0.7","198.18.0.7"],"v6":["fd12:3456:789a::7"]})"},
        {names_one,
         {wire::Reply::Named{false}},
         R"({"answering":false,"names":[{"name":"www.office.corvane","v4":"198.18.0.7","v6":"fd12:3456:789a::7"}],"ok":true,"reply":"named","request":"names"})"},
        {close_ctun0,
         {wire::Reply::Refused{Kind::NotFound, "gone"}},
         R"({"code":4,"device":"ctun0","meaning":"not found","message":"gone","ok":false,"reply":"refused","request":"close"})"},
    };
    // Comparing the whole line also catches a key that should not be there, which a check of
    // single fields would miss.
    for (const auto& c : cases) EXPECT_EQ(json_line(show(c.request, c.reply).json), c.line);
}

TEST(CtlShow, JsonShortAndPretty) {
    // The innermost braces hold a single string, which nlohmann::json reads as an array of one; a
    // list of pairs that start with a string becomes an object.
    const nlohmann::json object = {{"request", "close"}, {"device", "ctun0"}, {"held", {{"v4", {"198.18.0.7"}}}}};
    EXPECT_EQ(json_text(object, Json::Short), R"({"device":"ctun0","held":{"v4":["198.18.0.7"]},"request":"close"})");
    EXPECT_EQ(json_text(object, Json::Pretty),
              "{\n"
              "  \"device\": \"ctun0\",\n"
              "  \"held\": {\n"
              "    \"v4\": [\n"
              "      \"198.18.0.7\"\n"
              "    ]\n"
              "  },\n"
              "  \"request\": \"close\"\n"
              "}");
    // Pretty output needs its own check for a bad byte, because json_text calls dump itself for
    // that layout instead of going through json_line.
    EXPECT_EQ(json_text(nlohmann::json{{"device", "ctun\xff"}}, Json::Pretty), "{\n  \"device\": \"ctun\ufffd\"\n}");
}

TEST(CtlShow, JsonReplacesBytesThatAreNotUtf8) {
    // The byte 0xFF can never occur in UTF-8. It reaches the JSON unchanged in the device name,
    // and the error handler swaps it for the three bytes EF BF BD when the object is written.
    auto shown = show({wire::Request::Close{"ctun\xff"}}, {wire::Reply::Done{}});
    EXPECT_EQ(json_line(shown.json),
              "{\"device\":\"ctun\xEF\xBF\xBD\",\"ok\":true,\"reply\":\"done\",\"request\":\"close\"}");
}

}  // namespace
}  // namespace ctl
