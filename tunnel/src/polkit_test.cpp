/*
 * Feeds fixed texts, addresses and message bodies to the polkit helpers and compares the results
 * with exact values, so no test here asks a bus or a running polkit. The first half covers what
 * goes into a request: the start time, the route prefixes, the details and the encoded body. The
 * second half covers what comes back: the verdict or error in a reply, and the list of bus names.
 * Refused input is tested beside accepted input, because a misread answer would change who is
 * authorized.
 */
#include "polkit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunnel::polkit {
namespace {

// For text that parses: the result is dereferenced unchecked.
Ipv4 v4(const char* text) { return *parse_ipv4(text); }
Ipv6 v6(const char* text) { return *parse_ipv6(text); }

// A command name may itself hold blanks and parentheses, so fields are counted from the last
// closing one. The state after it is field 3, which makes the start time the 20th word of the
// tail.
TEST(ParseStartTime, TakesField22AfterTheLastParenthesis) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...
    const std::string tail = " S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 57383 9330688 948";
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> start;
    };
    // 18446744073709551615 is the largest 64-bit value, and one more must give nothing instead of
    // wrapping to 0. A sign is refused as well, even a plus.
    const Case cases[] = {
        {"7 (bash)" + tail, 57383},
        {"7 (a b) c)" + tail, 57383},  // a command name with blanks and a parenthesis
        {"7 (x) S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 18446744073709551615", 18446744073709551615u},
        {"7 (x) S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 18446744073709551616", std::nullopt},
        {"7 (x) S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0", std::nullopt},  // too short
        {"7 (x) S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 +5 1", std::nullopt},
        {"7 (x) S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 -5 1", std::nullopt},
        {"7 x S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 5 1", std::nullopt},  // no parenthesis
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_start_time(c.stat), c.start) << c.stat;
}

TEST(Compact, ListsFewAddressesAndWidensPrefixesForMany) {
    EXPECT_EQ(compact(std::vector<Ipv4>{}), "");
    // The input is unsorted and holds .7 twice; the result is ascending and names each address
    // once.
    EXPECT_EQ(compact(std::vector{v4("198.18.0.9"), v4("198.18.0.7"), v4("198.18.0.7")}),
              "198.18.0.7/32 198.18.0.9/32");
    std::vector<Ipv4> many;
    // With the one added below, these are 201 addresses, more than the 16 listed singly. Cutting 8
    // bits leaves two /24s, which is few enough to stop.
    for (int i = 0; i < 200; ++i) many.push_back(v4(("198.18.0." + std::to_string(i)).c_str()));
    many.push_back(v4("198.19.3.1"));
    EXPECT_EQ(compact(many), "198.18.0.0/24 198.19.3.0/24");
    // 17 /24s spread over two /16s: widened once more.
    std::vector<Ipv4> spread;
    // These 17 prefixes and the one added next make 18 distinct /24s, still over 16, so another 8
    // bits go and two /16s remain.
    for (int i = 0; i < 17; ++i) spread.push_back(v4(("198.18." + std::to_string(i) + ".1").c_str()));
    spread.push_back(v4("198.19.0.1"));
    EXPECT_EQ(compact(spread), "198.18.0.0/16 198.19.0.0/16");
    EXPECT_EQ(compact(std::vector{v6("fd00:1::7")}), "fd00:1::7/128");
    std::vector<Ipv6> many6;
    // The decimal digits are read as hexadecimal, so the last address ends in 0x20. All 20 differ
    // only in their last 8 bits and fall into one /120.
    for (int i = 0; i < 20; ++i) many6.push_back(v6(("fd12:3456:789a::" + std::to_string(i + 1)).c_str()));
    EXPECT_EQ(compact(many6), "fd12:3456:789a::/120");
}

TEST(Details, RoutesAndNames) {
    const DeviceSpec spec{"ctun0", v6("fd00:1::1"), v4("198.18.0.1"), 1280};
    const Details routes = routes_details(spec, std::vector{v4("198.18.0.7")}, std::vector<Ipv6>{});
    // Details is a vector, so the order of the pairs is compared too. An empty family keeps its
    // key with an empty text and a count of 0.
    const Details want = {{"device", "ctun0"},          {"ipv4", "198.18.0.1"}, {"ipv6", "fd00:1::1"},
                          {"routes4", "198.18.0.7/32"}, {"routes6", ""},        {"routes4_count", "1"},
                          {"routes6_count", "0"}};
    EXPECT_EQ(routes, want);
    const names::NameEntry web{"web", "office", v4("198.18.0.7"), std::nullopt};
    const names::NameEntry db{"db", "lab", v4("198.18.0.8"), std::nullopt};
    const Details names = names_details(std::vector{web, db});
    EXPECT_EQ(names, (Details{{"names", "web.office.corvane db.lab.corvane"}, {"names_count", "2"}}));
}

TEST(CheckBody, NamesTheProcessAndPassesTheDetailsWithoutInteraction) {
    const Subject who{731, 57383, 4000};
    const Bytes body = check_body(OPEN_ACTION, who, {{"device", "ctun0"}});
    dbus::Reader r(body, false);
    EXPECT_EQ(r.string(), "unix-process");
    // Entries start on multiples of 8: pid fills 24 to 40, start-time 40 to 72 because its value
    // is padded to begin at 64, and uid 72 to 88.
    ASSERT_EQ(r.u32(), 64u);  // the subject's a{sv}: 24 to 88, from its first entry to its end
    ASSERT_TRUE(r.align(8));
    const std::pair<const char*, const char*> fields[] = {{"pid", "u"}, {"start-time", "t"}, {"uid", "i"}};
    for (auto [key, type] : fields) {
        ASSERT_TRUE(r.align(8));
        EXPECT_EQ(r.string(), key);
        EXPECT_EQ(r.signature(), type);
        if (std::string_view(type) == "t") {
            ASSERT_TRUE(r.align(8));
            // The 64-bit start time is read as two halves, the low one first.
            const auto low = r.u32(), high = r.u32();
            EXPECT_EQ(low, 57383u);
            EXPECT_EQ(high, 0u);
        } else {
            EXPECT_EQ(r.u32(), std::string_view(key) == "pid" ? 731u : 4000u);
        }
    }
    EXPECT_EQ(r.string(), "com.corvane.tunnel.open");
    ASSERT_TRUE(r.skip("a{ss}"));
    EXPECT_EQ(r.u32(), 0u);     // flags: no interaction
    EXPECT_EQ(r.string(), "");  // no cancellation
    EXPECT_TRUE(r.at_end());
}

TEST(ReadAnswer, ReadsTheVerdictOrTheError) {
    auto answer = [](std::uint8_t type, std::string signature, Bytes body, std::string error = {}) {
        dbus::Message m;
        m.type = type;
        m.signature = std::move(signature);
        m.body = std::move(body);
        m.error_name = std::move(error);
        return m;
    };
    const std::string unread = "polkit answered what this helper does not read";
    // Two booleans of 4 bytes each, authorized and then challenge, an array length of 0, and 4
    // bytes of padding before the array's 8-byte aligned entries: 16 bytes.
    const Bytes yes = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes no = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes challenge = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes two = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bba{ss})", yes)), true);
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bba{ss})", no)), false);
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bba{ss})", challenge)), false);
    // A D-Bus boolean is 0 or 1, so a 2 must be an error and not count as yes.
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bba{ss})", two)), std::unexpected(make_error(Kind::Other, unread)));
    // The bytes are those of a yes; the signature alone makes the answer unreadable.
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bb)", yes)), std::unexpected(make_error(Kind::Other, unread)));
    EXPECT_EQ(read_answer(answer(dbus::RETURN, "(bba{ss})", {1, 0, 0})),
              std::unexpected(make_error(Kind::Other, unread)));
    dbus::Writer text;
    text.string("Action com.corvane.tunnel.nope is not registered");
    EXPECT_EQ(read_answer(answer(dbus::ERROR, "s", text.bytes(), "org.freedesktop.PolicyKit1.Error.Failed")),
              std::unexpected(make_error(Kind::Other,
                                         "polkit: org.freedesktop.PolicyKit1.Error.Failed: Action "
                                         "com.corvane.tunnel.nope is not registered")));
    EXPECT_EQ(read_answer(answer(dbus::SIGNAL, "(bba{ss})", yes)), std::unexpected(make_error(Kind::Other, unread)));
}

TEST(ListsName, FindsTheWholeQuotedName) {
    EXPECT_TRUE(lists_name("as 2 \"org.freedesktop.DBus\" \"org.freedesktop.PolicyKit1\"\n", SERVICE));
    EXPECT_FALSE(lists_name("as 1 \"org.freedesktop.DBus\"\n", SERVICE));
    // The wanted name is only the beginning of the listed one, so the closing quote has to be part
    // of the match.
    EXPECT_FALSE(lists_name("as 1 \"org.freedesktop.PolicyKit1.x\"", SERVICE));
    EXPECT_FALSE(lists_name("s \"org.freedesktop.PolicyKit1\"", SERVICE));
    EXPECT_FALSE(lists_name("", SERVICE));
}

}  // namespace
}  // namespace tunnel::polkit
