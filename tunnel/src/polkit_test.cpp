#include "polkit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunnel::polkit {
namespace {

Ipv4 v4(const char* text) { return *parse_ipv4(text); }
Ipv6 v6(const char* text) { return *parse_ipv6(text); }

TEST(ParseStartTime, TakesField22AfterTheLastParenthesis) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...
    const std::string tail = " S 1 7 7 0 -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 57383 9330688 948";
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> start;
    };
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
    EXPECT_EQ(compact(std::vector{v4("198.18.0.9"), v4("198.18.0.7"), v4("198.18.0.7")}),
              "198.18.0.7/32 198.18.0.9/32");
    std::vector<Ipv4> many;
    for (int i = 0; i < 200; ++i) many.push_back(v4(("198.18.0." + std::to_string(i)).c_str()));
    many.push_back(v4("198.19.3.1"));
    EXPECT_EQ(compact(many), "198.18.0.0/24 198.19.3.0/24");
    // 17 /24s spread over two /16s: widened once more.
    std::vector<Ipv4> spread;
    for (int i = 0; i < 17; ++i) spread.push_back(v4(("198.18." + std::to_string(i) + ".1").c_str()));
    spread.push_back(v4("198.19.0.1"));
    EXPECT_EQ(compact(spread), "198.18.0.0/16 198.19.0.0/16");
    EXPECT_EQ(compact(std::vector{v6("fd00:1::7")}), "fd00:1::7/128");
    std::vector<Ipv6> many6;
    for (int i = 0; i < 20; ++i) many6.push_back(v6(("fd12:3456:789a::" + std::to_string(i + 1)).c_str()));
    EXPECT_EQ(compact(many6), "fd12:3456:789a::/120");
}

TEST(CheckArgs, NamesTheProcessAndPassesTheDetailsWithoutInteraction) {
    const Subject who{731, 57383, 4000};
    const auto args = check_args(OPEN_ACTION, who, open_details({"ctun0", v6("fd00:1::1"), v4("198.18.0.1"), 1280}));
    const std::vector<std::string> want = {"call",
                                           "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority",
                                           "CheckAuthorization",
                                           "(sa{sv})sa{ss}us",
                                           "unix-process",
                                           "3",
                                           "pid",
                                           "u",
                                           "731",
                                           "start-time",
                                           "t",
                                           "57383",
                                           "uid",
                                           "i",
                                           "4000",
                                           "com.corvane.tunnel.open",
                                           "3",
                                           "device",
                                           "ctun0",
                                           "ipv4",
                                           "198.18.0.1",
                                           "ipv6",
                                           "fd00:1::1",
                                           "0",
                                           ""};
    EXPECT_EQ(args, want);
}

TEST(Details, RoutesAndNames) {
    const DeviceSpec spec{"ctun0", v6("fd00:1::1"), v4("198.18.0.1"), 1280};
    const Details routes = routes_details(spec, std::vector{v4("198.18.0.7")}, std::vector<Ipv6>{});
    const Details want = {{"device", "ctun0"},          {"ipv4", "198.18.0.1"}, {"ipv6", "fd00:1::1"},
                          {"routes4", "198.18.0.7/32"}, {"routes6", ""},        {"routes4_count", "1"},
                          {"routes6_count", "0"}};
    EXPECT_EQ(routes, want);
    const NameEntry web{"web", "office", v4("198.18.0.7"), std::nullopt};
    const NameEntry db{"db", "lab", v4("198.18.0.8"), std::nullopt};
    const Details names = names_details(std::vector{web, db});
    EXPECT_EQ(names, (Details{{"names", "web.office.corvane db.lab.corvane"}, {"names_count", "2"}}));
}

TEST(ParseAnswer, ReadsTheVerdict) {
    const std::string unread = "polkit answered what this helper does not read";
    struct Case {
        std::string_view answer;
        std::optional<bool> authorized;
    };
    const Case cases[] = {
        {"(bba{ss}) true false 1 \"device\" \"ctun0\"\n", true},
        {"(bba{ss}) false false 0\n", false},
        {"(bba{ss}) false true 0\n", false},  // a challenge is no yes: nobody is asked
        {"(bba{ss}) yes false 0", std::nullopt},
        {"(bba{ss}) true", std::nullopt},
        {"(bb) true false", std::nullopt},
        {"b true", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_answer(c.answer);
        if (c.authorized)
            EXPECT_EQ(got, *c.authorized) << c.answer;
        else
            EXPECT_EQ(got, std::unexpected(make_error(Kind::Other, unread))) << c.answer;
    }
}

TEST(ListsName, FindsTheWholeQuotedName) {
    EXPECT_TRUE(lists_name("as 2 \"org.freedesktop.DBus\" \"org.freedesktop.PolicyKit1\"\n", SERVICE));
    EXPECT_FALSE(lists_name("as 1 \"org.freedesktop.DBus\"\n", SERVICE));
    EXPECT_FALSE(lists_name("as 1 \"org.freedesktop.PolicyKit1.x\"", SERVICE));
    EXPECT_FALSE(lists_name("s \"org.freedesktop.PolicyKit1\"", SERVICE));
    EXPECT_FALSE(lists_name("", SERVICE));
}

}  // namespace
}  // namespace tunnel::polkit
