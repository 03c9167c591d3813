/*
 * Checks the device rules and the text of held_text with tables of cases, one loop per table. The
 * rule tests reduce a result to its error text through outcome and compare that with the expected
 * string, so they pin which check answered and not just that one did. Most specs start from good()
 * and change only what the case is about.
 */
#include "tunnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

// The text must be a valid address, as value() is taken without looking at the result first.
Ipv4 v4(const char* text) { return parse_ipv4(text).value(); }
Ipv6 v6(const char* text) { return parse_ipv6(text).value(); }

// These repeat the messages of tunnel.cpp word for word, so rewording one there fails the tests
// until it is changed here too.
constexpr const char* NAME_TEXT = "a tunnel device is named ctun and up to 11 of a-z0-9";
constexpr const char* RANGE_TEXT = "an address lies outside the tunnel address ranges";
constexpr const char* MTU_TEXT = "a tunnel device's MTU is 1280";

// The text of the error, or "" for success.
template <class R>
std::string outcome(const R& result) {
    // Success and an error with an empty text would look alike here. The kind is checked on the
    // way, so a case with the right text but another kind fails as well.
    if (result) return "";
    EXPECT_EQ(result.error().kind, Kind::InvalidInput);
    return result.error().text;
}

// Passes every check of validate, and its /48 is fd12:3456:789a, which the route cases below rely
// on. The fields follow DeviceSpec, where v6 comes before v4.
DeviceSpec good() { return DeviceSpec{"ctun0", v6("fd12:3456:789a::1"), v4("198.18.0.1"), 1280}; }

// The two expectations differ only for "ctundns", which has the right shape but is reserved.
// "ctundns0" is allowed, because the reservation is an exact match and not a prefix.
TEST(Names, ShapeAndReservedName) {
    struct Case {
        std::string name;
        bool shape;    // name_ok
        bool allowed;  // check_name
    };
    // "ctunabc123def45" is 4 + 11 = 15 bytes and passes; one more digit fails. The name with a NUL
    // is built with an explicit length of 5, since a plain literal would end at the NUL and turn
    // into the valid "ctun".
    const Case cases[] = {
        {"ctun", true, true},
        {"ctun0", true, true},
        {"ctunabc123def45", true, true},  // 15 bytes
        {"ctunabc123def456", false, false},
        {"ctundns", true, false},
        {"ctundns0", true, true},
        {"Ctun0", false, false},
        {"CTUN0", false, false},
        {"ctun-0", false, false},
        {"ctunA", false, false},
        {"ctun_0", false, false},
        {"ctun 0", false, false},
        {"ctun0\n", false, false},
        {std::string("ctun\0", 5), false, false},
        {"ctun\xc3\xa9", false, false},
        {"ctu", false, false},
        {"", false, false},
        {" ctun0", false, false},
        {"xctun0", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_ok(c.name), c.shape) << c.name;
        EXPECT_EQ(outcome(check_name(c.name)), c.allowed ? "" : NAME_TEXT) << c.name;
    }
}

TEST(Validate, CasesInOrder) {
    struct Case {
        const char* what;
        DeviceSpec spec;
        const char* expected;
    };
    // Each call changes a fresh copy of good(), so cases cannot affect one another.
    auto with = [](auto change) {
        DeviceSpec s = good();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"good", good(), ""},
        {"lowest v4", with([](auto& s) { s.v4 = v4("198.18.0.0"); }), ""},
        {"highest v4", with([](auto& s) { s.v4 = v4("198.19.255.255"); }), ""},
        {"below v4", with([](auto& s) { s.v4 = v4("198.17.255.255"); }), RANGE_TEXT},
        {"above v4", with([](auto& s) { s.v4 = v4("198.20.0.0"); }), RANGE_TEXT},
        {"v4 wrong first", with([](auto& s) { s.v4 = v4("10.18.0.1"); }), RANGE_TEXT},
        {"lowest v6", with([](auto& s) { s.v6 = v6("fd00::"); }), ""},
        {"high v6", with([](auto& s) { s.v6 = v6("fdff:ffff::"); }), ""},
        {"fc00", with([](auto& s) { s.v6 = v6("fc00::1"); }), RANGE_TEXT},
        {"link local", with([](auto& s) { s.v6 = v6("fe80::1"); }), RANGE_TEXT},
        {"mtu 1500", with([](auto& s) { s.mtu = 1500; }), MTU_TEXT},
        {"mtu 1279", with([](auto& s) { s.mtu = 1279; }), MTU_TEXT},
        {"mtu 0", with([](auto& s) { s.mtu = 0; }), MTU_TEXT},
        {"reserved name", with([](auto& s) { s.name = "ctundns"; }), NAME_TEXT},
        {"name before address", with([](auto& s) {
             // Two faults at once: the expected text shows which check comes first.
             s.name = "eth0";
             s.v4 = v4("10.0.0.1");
         }),
         NAME_TEXT},
        {"address before mtu", with([](auto& s) {
             s.v6 = v6("fe80::1");
             s.mtu = 1500;
         }),
         RANGE_TEXT},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate(c.spec)), c.expected) << c.what;
}

TEST(ValidateRoutes, CasesInOrder) {
    constexpr const char* COUNT = "a device holds at most ROUTES_MAX routes";
    constexpr const char* OUT4 = "a route lies outside the IPv4 tunnel range";
    constexpr const char* OUT6 = "a route lies outside the device's own /48";
    struct Case {
        const char* what;
        std::string name;
        std::vector<Ipv4> v4s;
        std::vector<Ipv6> v6s;
        const char* expected;
    };
    // Together these reach the limit exactly, 1000 + 1000 = 2000, and must pass.
    const std::vector<Ipv4> many4(1000, v4("198.18.0.9"));
    const std::vector<Ipv6> many6(1000, v6("fd12:3456:789a::9"));
    std::vector<Ipv6> one_too_many6(1001, v6("fe80::1"));  // bad routes, but the count speaks first
    // A route equal to the device's own address and a repeated route are both accepted.
    // fd12:3456:789b differs from the own /48 only in the sixth octet, 9b against 9a, the last one
    // compared.
    const Case cases[] = {
        {"empty", "ctun0", {}, {}, ""},
        {"own /48", "ctun0", {}, {v6("fd12:3456:789a:ffff::5")}, ""},
        {"other /48", "ctun0", {}, {v6("fd12:3456:789b::5")}, OUT6},
        {"unspecified", "ctun0", {}, {v6("::")}, OUT6},
        {"device's own address", "ctun0", {}, {v6("fd12:3456:789a::1")}, ""},
        {"v4 edges", "ctun0", {v4("198.18.0.0"), v4("198.19.255.255")}, {}, ""},
        {"v4 below", "ctun0", {v4("198.18.0.1"), v4("198.17.255.255")}, {}, OUT4},
        {"v4 above", "ctun0", {v4("198.20.0.0")}, {}, OUT4},
        {"v4 before v6", "ctun0", {v4("10.0.0.1")}, {v6("::")}, OUT4},
        {"duplicates", "ctun0", {v4("198.18.0.1"), v4("198.18.0.1")}, {}, ""},
        {"2000 in total", "ctun0", many4, many6, ""},
        {"2001 in total", "ctun0", many4, one_too_many6, COUNT},
        {"name first", "ctundns", {}, {}, NAME_TEXT},
        {"name before count", "bad", many4, one_too_many6, NAME_TEXT},
    };
    for (const auto& c : cases) {
        // Only the name varies between cases; the /48 is the one from good().
        DeviceSpec spec = good();
        spec.name = c.name;
        EXPECT_EQ(outcome(validate_routes(spec, c.v4s, c.v6s)), c.expected) << c.what;
    }
}

TEST(ValidateRoutes, OnlyNameAndV6OfTheSpecCount) {
    // A stored spec with an address outside the ranges and another MTU still
    // judges routes by its name and /48.
    DeviceSpec spec{"ctun1", v6("fd00:1:2::"), v4("1.2.3.4"), 9000};
    // The first six octets are fd 00 00 01 00 02 in both addresses, so the route belongs to the
    // device although its fourth group is not zero.
    const Ipv6 route = v6("fd00:1:2:3::4");
    EXPECT_TRUE(validate_routes(spec, {}, std::span(&route, 1)));
}

// The limit of three covers both families together, IPv4 listed first. One IPv4 and three IPv6
// addresses print the first three and "1 more"; exactly three print no count at all.
TEST(HeldText, ListsThreeAndCountsTheRest) {
    struct Case {
        Held held;
        const char* expected;
    };
    const char* lead = "Another user or program on this computer already uses ";
    // The address written out with its zeros comes back as fd00::1, so the text is built from the
    // octets and uses the short form.
    const Case cases[] = {
        {{{v4("198.18.0.7")}, {}}, "198.18.0.7"},
        {{{}, {v6("fd00::1")}}, "fd00::1"},
        {{{v4("198.18.0.1"), v4("198.18.0.2")}, {v6("fd00:0:0:0:0:0:0:1")}}, "198.18.0.1, 198.18.0.2, fd00::1"},
        {{{v4("198.18.0.1")}, {v6("fd00::1"), v6("fd00::2"), v6("fd00::3")}},
         "198.18.0.1, fd00::1, fd00::2 and 1 more"},
        {{{v4("198.18.0.1"), v4("198.18.0.2"), v4("198.18.0.3"), v4("198.18.0.4")}, {v6("fd00::1")}},
         "198.18.0.1, 198.18.0.2, 198.18.0.3 and 2 more"},
    };
    for (const auto& c : cases) EXPECT_EQ(held_text(c.held), std::string(lead) + c.expected);
}

}  // namespace
}  // namespace tunnel
