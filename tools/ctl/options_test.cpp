/*
 * Holds parse, check_rules and unreachable_status to exact results: which Options a command line
 * gives, which message a mistake gives, and which exit status a failed connection gives. The
 * larger tests walk a table of cases, and an ASSERT on the Result comes before its value or error
 * is read, since reading the wrong one is not allowed. Values that break a device rule parse
 * without complaint here and fail only once check_rules is called on them. No helper is contacted
 * and no state is shared, so the tests can run in any order.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <vector>

namespace ctl {
namespace {

using tunnel::Ipv4;
using tunnel::Ipv6;

// Dereferences the result without a test, so it is only for literals that are known to parse. The
// same goes for v6.
Ipv4 v4(std::string_view t) { return *tunnel::parse_ipv4(t); }
Ipv6 v6(std::string_view t) { return *tunnel::parse_ipv6(t); }

// Lets a test write the arguments as a braced list. The vector lives until the call is over, which
// is as long as parse needs its span.
tunnel::Result<Options> run(std::vector<std::string_view> args) { return parse(args); }

// The four words set only the command and the device, so what is checked besides them are the
// defaults of Options and the MTU that parse fills in.
TEST(CtlOptions, OpenWithDefaults) {
    auto o = run({"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->socket, "/run/corvane-tunnel/helper.sock");
    EXPECT_EQ(o->json, Json::Off);
    EXPECT_TRUE(o->legend);
    EXPECT_TRUE(o->color);
    EXPECT_TRUE(o->hold);
    // DeviceSpec takes the IPv6 address before the IPv4 one, the reverse of the order on the
    // command line.
    EXPECT_EQ(o->spec, (tunnel::DeviceSpec{"ctun0", v6("fd12:3456:789a::1"), v4("198.18.0.1"), 1280}));
    EXPECT_FALSE(o->send_routes);
    EXPECT_FALSE(o->send_names);
}

TEST(CtlOptions, RoutesAndNamesAnywhereOnTheLine) {
    auto o = run({"--route", "198.18.0.7", "open", "ctun0", "--json", "198.18.0.1", "fd12:3456:789a::1", "--route",
                  "fd12:3456:789a::7", "--name", "www.office=198.18.0.7,fd12:3456:789a::7", "--name",
                  "db.office.corvane=198.18.0.8", "--socket", "/tmp/s", "--no-wait", "--mtu", "1500"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->socket, "/tmp/s");
    EXPECT_EQ(o->json, Json::Short);
    EXPECT_FALSE(o->hold);
    // parse accepts 1500 although check_rules would refuse it.
    EXPECT_EQ(o->spec.mtu, 1500);
    EXPECT_EQ(o->routes4, std::vector<Ipv4>{v4("198.18.0.7")});
    EXPECT_EQ(o->routes6, std::vector<Ipv6>{v6("fd12:3456:789a::7")});
    EXPECT_TRUE(o->send_routes);
    ASSERT_EQ(o->names.size(), 2u);
    EXPECT_EQ(o->names[0], (tunnel::names::NameEntry{"www", "office", v4("198.18.0.7"), v6("fd12:3456:789a::7")}));
    // The written-out domain is gone: "db.office.corvane" and "db.office" give the same entry.
    EXPECT_EQ(o->names[1], (tunnel::names::NameEntry{"db", "office", v4("198.18.0.8"), std::nullopt}));
}

TEST(CtlOptions, EmptyListsOnRequest) {
    auto o = run({"open", "ctun0", "198.18.0.1", "fd00::1", "--routes-none", "--names-none"});
    ASSERT_TRUE(o);
    // The flags are true while the lists are empty. That pair means "send an empty list", as
    // against the defaults, where the flags are false and nothing is to be sent.
    EXPECT_TRUE(o->send_routes);
    EXPECT_TRUE(o->send_names);
    EXPECT_TRUE(o->routes4.empty() && o->routes6.empty() && o->names.empty());
}

TEST(CtlOptions, ValuesThatTheHelperJudgesPassUnchecked) {
    // The tool is also for trying refusals: rules are the helper's to apply.
    auto o = run({"open", "Bad-Name", "10.0.0.1", "fe80::1", "--route", "8.8.8.8", "--name", "A_.b=1.2.3.4"});
    ASSERT_TRUE(o) << o.error().text;
    // The line has no --unchecked, and still nothing is refused: parse does not call check_rules,
    // so each value comes through as written.
    EXPECT_EQ(o->spec.name, "Bad-Name");
    EXPECT_EQ(o->names[0].first, "A_");
}

TEST(CtlOptions, HelpAndVersion) {
    struct Case {
        std::vector<std::string_view> args;
        Command command;
    };
    // The word help goes through the command table, the dashed forms through the option table.
    // "open ctun0 --help" lacks two addresses and still succeeds, because parse returns before it
    // counts operands. With both --version and --help on the line, help wins though it comes last.
    const Case cases[] = {
        {{"help"}, Command::Help},
        {{"--help"}, Command::Help},
        {{"-h"}, Command::Help},
        {{"open", "ctun0", "--help"}, Command::Help},  // answers whatever else the line says
        {{"--version"}, Command::Version},
        {{"--version", "open"}, Command::Version},
        {{"--version", "--help"}, Command::Help},
        {{"-V"}, Command::Version},
        {{"status", "-V"}, Command::Version},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        ASSERT_TRUE(o) << c.args[0] << ": " << o.error().text;
        EXPECT_EQ(o->command, c.command) << c.args[0];
    }
    EXPECT_TRUE(usage().starts_with("usage: corvane-tunnel-ctl "));
    EXPECT_TRUE(usage().ends_with("\n"));
    EXPECT_TRUE(version().starts_with("corvane-tunnel-ctl (corvane-tunnel-helper) "));
    EXPECT_TRUE(version().ends_with("\n"));
}

// getopt's long options: "--opt value" and "--opt=value" alike, and "--" ends
// the options so that what follows is taken as written.
TEST(CtlOptions, GnuForms) {
    struct Case {
        std::vector<std::string_view> args;
        std::string socket;
        std::string device;
    };
    // In the third case only the first "=" cuts, so the path keeps its own. In the fourth --socket
    // takes the next argument even though it looks like an option, which is why json must still be
    // Off below. In the last two "--" turns "--json" into a device name, and a lone "-" is an
    // ordinary operand.
    const Case cases[] = {
        {{"--socket", "/tmp/a", "open", "ctun0", "198.18.0.1", "fd00::1"}, "/tmp/a", "ctun0"},
        {{"--socket=/tmp/a", "open", "ctun0", "198.18.0.1", "fd00::1"}, "/tmp/a", "ctun0"},
        {{"--socket=/tmp/a=b", "open", "ctun0", "198.18.0.1", "fd00::1"}, "/tmp/a=b", "ctun0"},
        {{"--socket", "--json", "open", "ctun0", "198.18.0.1", "fd00::1"}, "--json", "ctun0"},
        {{"open", "--", "--json", "198.18.0.1", "fd00::1"}, std::string(tunnel::seqpacket::DEFAULT_PATH), "--json"},
        {{"--", "open", "-", "198.18.0.1", "fd00::1"}, std::string(tunnel::seqpacket::DEFAULT_PATH), "-"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        ASSERT_TRUE(o) << c.args[0] << ": " << o.error().text;
        EXPECT_EQ(o->socket, c.socket);
        EXPECT_EQ(o->spec.name, c.device);
        EXPECT_EQ(o->json, Json::Off);
    }
    auto o = run({"--timeout=5", "--mtu=1280", "--route=198.18.0.7", "--name=www.office=198.18.0.7", "open", "ctun0",
                  "198.18.0.1", "fd00::1"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->timeout, std::chrono::seconds(5));
    EXPECT_EQ(o->routes4, std::vector<Ipv4>{v4("198.18.0.7")});
    ASSERT_EQ(o->names.size(), 1u);
    EXPECT_EQ(o->names[0], (tunnel::names::NameEntry{"www", "office", v4("198.18.0.7"), std::nullopt}));
}

// Each broken rule is told with the value that breaks it.
TEST(CtlOptions, RulesNameTheValueThatBreaksThem) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view text;
    };
    // The third case breaks two rules and expects the IPv4 message, since the first breach ends
    // the check. ctundns expects the reason made for it, not the general one about names. The
    // route fd12:3456:789b::7 differs from the device's prefix in the sixth octet, the last one
    // that counts. Names that break a rule appear in quotes, names that pass appear bare.
    const Case cases[] = {
        {{"open", "ctun0", "198.17.0.1", "fd00::1"}, "198.17.0.1 is outside 198.18.0.0/15"},
        {{"open", "ctun0", "198.18.0.1", "fe80::1"}, "fe80::1 is outside fd00::/8"},
        {{"open", "ctun0", "10.0.0.1", "fe80::1"}, "10.0.0.1 is outside 198.18.0.0/15"},
        {{"open", "Bad-Name", "198.18.0.1", "fd00::1"},
         "\"Bad-Name\" is not a tunnel device name, which is ctun and up to 11 of a-z0-9"},
        {{"open", "ctundns", "198.18.0.1", "fd00::1"},
         "ctundns is the helper's own link for its DNS responder, not a tunnel device"},
        {{"--mtu", "1500", "open", "ctun0", "198.18.0.1", "fd00::1"},
         "--mtu 1500 is not 1280, the only MTU a tunnel device has"},
        {{"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--route", "8.8.8.8"},
         "--route 8.8.8.8 is outside 198.18.0.0/15"},
        {{"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--route", "fd12:3456:789b::7"},
         "--route fd12:3456:789b::7 is outside fd12:3456:789a::/48, the device's own /48"},
        {{"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--route", "::"},
         "--route :: is outside fd12:3456:789a::/48, the device's own /48"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "--name", "A_.b=198.18.0.7"},
         "--name \"A_.b\": \"A_\" is not a name label, which is 1 to 32 of a-z, 0-9 and single -"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "--name", "www.office=1.2.3.4"},
         "--name www.office: 1.2.3.4 is outside 198.18.0.0/15"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "--name", "www.office=198.18.0.7,fe80::7"},
         "--name www.office: fe80::7 is outside fd00::/8"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        // Parsing has to succeed, or the case would test the form of a value instead of a device
        // rule.
        ASSERT_TRUE(o) << c.text << ": " << o.error().text;
        auto checked = check_rules(*o);
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().kind, tunnel::Kind::InvalidInput);
        EXPECT_EQ(checked.error().text, c.text);
    }
    auto good = run({"open", "ctun0", "198.19.255.1", "fd12:3456:789a::1", "--route", "198.18.0.7", "--route",
                     "fd12:3456:789a:ffff::7", "--name", "www.office=198.18.0.7,fd12::7"});
    ASSERT_TRUE(good);
    EXPECT_TRUE(check_rules(*good));
}

// Without an operand status_device stays unset, which is how "all devices" differs from one named
// device. An option after the operand is still read as an option.
TEST(CtlOptions, Status) {
    auto all = run({"--json", "status"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->command, Command::Status);
    EXPECT_EQ(all->json, Json::Short);
    EXPECT_EQ(all->status_device, std::nullopt);
    auto one = run({"status", "ctun0", "--socket=/tmp/s"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status_device, "ctun0");
    EXPECT_EQ(one->socket, "/tmp/s");
}

// How the output is asked for: --json's forms (its value only after "=", so
// that the next argument stays an operand), --no-legend and --no-color.
TEST(CtlOptions, OutputForms) {
    struct Case {
        std::vector<std::string_view> args;
        Json json;
        bool legend;
        bool color;
    };
    // Each --json sets the form anew, and a bare one counts as short, so "--json=pretty --json"
    // ends up short. The rows for --no-legend and --no-color check that each switch leaves the
    // other alone.
    const Case cases[] = {
        {{"status"}, Json::Off, true, true},
        {{"--json", "status"}, Json::Short, true, true},
        {{"--json=short", "status"}, Json::Short, true, true},
        {{"status", "--json=pretty"}, Json::Pretty, true, true},
        {{"--json=pretty", "--json", "status"}, Json::Short, true, true},  // the last one wins
        {{"--json=short", "--json=pretty", "status"}, Json::Pretty, true, true},
        {{"status", "--no-legend"}, Json::Off, false, true},
        {{"--no-color", "status", "ctun0"}, Json::Off, true, false},
        {{"--no-legend", "--no-color", "--json=pretty", "status"}, Json::Pretty, false, false},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        ASSERT_TRUE(o) << c.args[0] << ": " << o.error().text;
        EXPECT_EQ(o->command, Command::Status) << c.args[0];
        EXPECT_EQ(o->json, c.json) << c.args[0];
        EXPECT_EQ(o->legend, c.legend) << c.args[0];
        EXPECT_EQ(o->color, c.color) << c.args[0];
    }
    // "--json pretty": pretty is an operand, here open's device name.
    auto o = run({"--json", "open", "pretty", "198.18.0.1", "fd00::1"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->json, Json::Short);
    EXPECT_EQ(o->spec.name, "pretty");
}

// What is left when connecting fails: a script tells a helper that is not
// there from one that refused.
TEST(CtlOptions, ExitStatusWhenTheHelperCannotBeReached) {
    struct Case {
        int error_number;
        int status;
    };
    // Goes through os_error, so the cases cover its mapping from errno to Kind along with the
    // choice of status. Only the first two may give NO_HELPER.
    const Case cases[] = {
        {ENOENT, NO_HELPER},        // no socket file (or no directory)
        {ECONNREFUSED, NO_HELPER},  // a socket file nobody listens at
        {EACCES, FAILED},           // a helper may be there; this user may not reach it
        {EAGAIN, FAILED},           // a helper so busy that its queue is full
        {ETIMEDOUT, FAILED},       {ENOTSOCK, FAILED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unreachable_status(tunnel::os_error(c.error_number)), c.status) << c.error_number;
    // An error made by the tool itself, with no errno behind it, counts as FAILED too.
    EXPECT_EQ(unreachable_status(tunnel::Error{tunnel::Kind::InvalidInput, "a socket path is too long", std::nullopt}),
              FAILED);
    // A script can tell these apart only while the numbers differ.
    EXPECT_NE(NO_HELPER, FAILED);
    EXPECT_NE(NO_HELPER, WRONG_LINE);
}

TEST(CtlOptions, Mistakes) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view text;
    };
    // Several cases hold two mistakes and fix which one is told: "--json=yes" has no command
    // either, and "--mtu= open" lacks operands, but option errors come first. "-V=1" is unknown as
    // a whole because short options are not cut at "=", and "--sock" shows that a shortened name
    // is not accepted. 70000 overflows 16 bits, "12a" leaves a character unread, and a timeout of
    // 0 is just below the lowest value.
    const Case cases[] = {
        {{}, "no command given; the commands are open, help and status"},
        {{"close", "ctun0"}, "unknown command close; the commands are open, help and status"},
        {{"help", "me"}, "help takes no operands"},
        {{"status", "ctun0", "ctun1"}, "status takes at most one device name"},
        {{"--json=yes"}, "--json wants short or pretty: yes"},
        {{"--json="}, "--json wants short or pretty: "},
        {{"--json=PRETTY"}, "--json wants short or pretty: PRETTY"},
        {{"--no-legend=1"}, "--no-legend takes no value"},
        {{"--no-color=always"}, "--no-color takes no value"},
        {{"-V=1"}, "unknown option -V=1"},
        {{"-v"}, "unknown option -v"},
        {{"--version=2"}, "--version takes no value"},
        {{"--socket"}, "--socket needs a value"},
        {{"-x"}, "unknown option -x"},
        {{"--sock=/tmp/a"}, "unknown option --sock"},
        {{"--mtu=", "open"}, "--mtu wants a number from 0 to 65535: "},
        {{"open", "ctun0", "198.18.0.1"}, "open needs a device name, an IPv4 address and an IPv6 address"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "extra"},
         "open needs a device name, an IPv4 address and an IPv6 address"},
        {{"open", "ctun0", "fd00::1", "fd00::1"}, "the device's address is not an IPv4 address: fd00::1"},
        {{"open", "ctun0", "198.18.0.1", "198.18.0.2"}, "the device's address is not an IPv6 address: 198.18.0.2"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "--route"}, "--route needs a value"},
        {{"open", "ctun0", "198.18.0.1", "fd00::1", "--route", "198.18.0.256"},
         "--route is not an IPv4 or IPv6 address: 198.18.0.256"},
        {{"--mtu", "70000"}, "--mtu wants a number from 0 to 65535: 70000"},
        {{"--mtu", "12a"}, "--mtu wants a number from 0 to 65535: 12a"},
        {{"--timeout", "0"}, "--timeout wants a number from 1 to 3600: 0"},
        {{"--name", "www=198.18.0.7"}, "--name wants <first>.<second>=<ipv4>[,<ipv6>]: www=198.18.0.7"},
        {{"--name", "www.office"}, "--name wants <first>.<second>=<ipv4>[,<ipv6>]: www.office"},
        {{"--name", "a.b=fd00::1"}, "--name is not an IPv4 address: fd00::1"},
        {{"--name", "a.b=198.18.0.1,198.18.0.2"}, "--name is not an IPv6 address: 198.18.0.2"},
        {{"--sweep"}, "unknown option --sweep"},
    };
    // The messages print c.text instead of c.args[0], since the first case has no arguments at
    // all.
    for (const auto& c : cases) {
        auto o = parse(c.args);
        ASSERT_FALSE(o) << c.text;
        EXPECT_EQ(o.error().kind, tunnel::Kind::InvalidInput);
        // The whole text is compared, so rewording a message in the parser means changing its case
        // here.
        EXPECT_EQ(o.error().text, c.text);
    }
}

}  // namespace
}  // namespace ctl
