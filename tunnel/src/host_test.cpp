// The /proc route and address tables as the kernel writes them, and the
// prefix tests the device table asks.
#include "host.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::host;

// Dereferences the parse result unchecked, so these helpers take only valid literals.
Ipv4 v4(std::string_view text) { return *parse_ipv4(text); }
Ipv6 v6(std::string_view text) { return *parse_ipv6(text); }
// Keeps any bits set beyond the prefix. inside ignores them, but comparing two routes does not, so
// the network must be written exactly as the parser will return it.
V4Route r4(std::string_view network, std::uint8_t length) { return {number(v4(network)), length}; }
V6Route r6(std::string_view network, std::uint8_t length) { return {number(v6(network)), length}; }

// A file that cannot be read fails the expectation but does not stop the test; the empty list lets
// the caller go on to its own comparison without touching a missing value.
std::vector<std::string> recorded(std::string_view name) {
    auto lines = proc_lines(std::string(CORVANE_TESTDATA_DIR) + "/host/" + std::string(name));
    EXPECT_TRUE(lines) << lines.error().text;
    return lines ? *lines : std::vector<std::string>{};
}

TEST(ParseRoute, RecordedTable) {
    // The default route and everything on ctun0 stay out.
    EXPECT_EQ(parse_route(recorded("proc_net_route.txt")),
              (std::vector<V4Route>{r4("192.168.1.0", 24), r4("198.19.0.0", 16)}));
}

// The first case has only six digits: 0012C6 reads as 0x000012C6 and, bytes reversed, is C6120000,
// or 198.18.0.0. Lines ending at the mask are enough, as that is the eighth field. A leading plus
// sign is accepted in a number, while 0x, a minus sign, a ninth significant digit or a stray
// letter drops the line. The device prefix is matched by case, so Ctun0 counts as a host link.
TEST(ParseRoute, LineShapes) {
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT";
    const struct {
        const char* line;
        std::optional<V4Route> route;
    } cases[] = {
        // Host byte order on this machine: the bytes come reversed.
        {"eth0\t0012C6\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0", r4("198.18.0.0", 16)},
        {"eth0\t090012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", r4("198.18.0.9", 32)},
        {"eth0\t+090012c6\t0\t0001\t0\t0\t0\t+ffffffff", r4("198.18.0.9", 32)},
        {"eth0 0001A8C0 0 1 0 0 0 00FFFFFF 0 0 0", r4("192.168.1.0", 24)},
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", std::nullopt},  // default
        {"eth0\t090012C6\t0\t0001\t0\t0\t0", std::nullopt},                            // 7 fields
        {"eth0\t0x90012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"eth0\t-90012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"eth0\t1090012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"eth0\t090012C6\t0\t0001\t0\t0\t0\tFFFFFFFG", std::nullopt},
        {"ctun0\t090012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"ctundns\t0148537F\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"ctunx-y\t0148537F\t0\t0001\t0\t0\t0\tFFFFFFFF", std::nullopt},
        {"Ctun0\t090012C6\t0\t0001\t0\t0\t0\tFFFFFFFF", r4("198.18.0.9", 32)},
    };
    for (const auto& c : cases) {
        // The header goes first so that the case line sits at index 1, where the parser starts.
        const std::vector<std::string> lines = {header, c.line};
        const auto found = parse_route(lines);
        if (c.route)
            EXPECT_EQ(found, std::vector<V4Route>{*c.route}) << c.line;
        else
            EXPECT_TRUE(found.empty()) << c.line;
    }
    // The first line is the header, whatever it holds.
    const std::vector<std::string> no_header = {"eth0\t090012C6\t0\t0001\t0\t0\t0\tFFFFFFFF"};
    EXPECT_TRUE(parse_route(no_header).empty());
    // With no lines at all, the loop starting at index 1 never runs.
    EXPECT_TRUE(parse_route({}).empty());
}

// The vectors are compared in order, so addresses must come out in the order the file lists them.
TEST(ParseIfInet6, RecordedTable) {
    EXPECT_EQ(parse_if_inet6(recorded("proc_net_if_inet6.txt")),
              (std::vector<Ipv6>{v6("::1"), v6("fe80::4ce1:91ff:fed0:3acc"), v6("fe80::4848:25ff:fe1c:c145"),
                                 v6("fd12::1")}));
}

// An address must be exactly 32 digits: 31 and 33 are both refused. Unlike the numbers in the
// route tables, it may not begin with a plus sign, because parse_hex128 checks each character
// itself. The device must be the sixth and last field, so a missing or extra field drops the line.
TEST(ParseIfInet6, LineShapes) {
    const struct {
        const char* line;
        std::optional<Ipv6> address;
    } cases[] = {
        {"fd120000000000000000000000000005 03 80 00 80 eth0", v6("fd12::5")},
        {"FD120000000000000000000000000005 03 80 00 80 eth0", v6("fd12::5")},
        {"fe800000000000000000000000000001 03 40 20 80 eth0", v6("fe80::1")},
        {"fd120000000000000000000000000005 03 80 00 80 ctun9z", std::nullopt},
        {"fd120000000000000000000000000005 03 80 00 80 ctundns", std::nullopt},
        {"fd120000000000000000000000000005 03 80 00 80", std::nullopt},
        {"fd120000000000000000000000000005 03 80 00 80 eth0 extra", std::nullopt},
        {"fd12000000000000000000000000005 03 80 00 80 eth0", std::nullopt},
        {"fd1200000000000000000000000000050 03 80 00 80 eth0", std::nullopt},
        {"+d120000000000000000000000000005 03 80 00 80 eth0", std::nullopt},
        {"fd12000000000000000000000000000g 03 80 00 80 eth0", std::nullopt},
    };
    for (const auto& c : cases) {
        // This table has no header, so the case line stands alone and is parsed from index 0.
        const std::vector<std::string> lines = {c.line};
        const auto found = parse_if_inet6(lines);
        if (c.address)
            EXPECT_EQ(found, std::vector<Ipv6>{*c.address}) << c.line;
        else
            EXPECT_TRUE(found.empty()) << c.line;
    }
}

// fe80::/64 and ff00::/8 are expected twice because the parser keeps repeated routes instead of
// merging them.
TEST(ParseIpv6Route, RecordedTable) {
    // Default routes (length 0) and everything on ctun0 stay out; lo's ::1/128 counts.
    EXPECT_EQ(parse_ipv6_route(recorded("proc_net_ipv6_route.txt")),
              (std::vector<V6Route>{r6("fd12::5", 128), r6("fd12::", 64), r6("fe80::", 64), r6("fe80::", 64),
                                    r6("::1", 128), r6("ff00::", 8), r6("ff00::", 8)}));
}

TEST(ParseIpv6Route, LineShapes) {
    const std::string zeros(32, '0');
    // Builds the ten fields the parser requires, with the device last. Passing "eth0 extra" as the
    // device makes eleven, which is how the extra-field case is made.
    auto line = [&](std::string_view network, std::string_view length, std::string_view dev) {
        return std::string(network) + " " + std::string(length) + " " + zeros + " 00 " + zeros +
               " 00000400 00000001 00000000 00000001 " + std::string(dev);
    };
    // Lengths are hexadecimal: 80 is 128, the longest allowed, and 81 is 129, so it is refused.
    // 100000040 does not fit 32 bits and must be dropped, not cut down to 40. The case with length
    // 01 shows that the network is stored as written, without clearing the bits after the prefix.
    const struct {
        std::string line;
        std::optional<V6Route> route;
    } cases[] = {
        {line("fd120000000000000000000000000005", "80", "eth0"), r6("fd12::5", 128)},
        {line("fd120000000000000000000000000000", "40", "eth0"), r6("fd12::", 64)},
        {line("fd120000000000000000000000000000", "+40", "eth0"), r6("fd12::", 64)},
        {line("fd120000000000000000000000000000", "01", "eth0"), r6("fd12::", 1)},
        {line("fd120000000000000000000000000000", "00", "eth0"), std::nullopt},
        {line("fd120000000000000000000000000000", "81", "eth0"), std::nullopt},
        {line("fd120000000000000000000000000000", "100000040", "eth0"), std::nullopt},
        {line("fd120000000000000000000000000000", "-1", "eth0"), std::nullopt},
        {line("fd12000000000000000000000000000", "40", "eth0"), std::nullopt},
        {line("fd120000000000000000000000000005", "80", "ctun0"), std::nullopt},
        {line("fd120000000000000000000000000005", "80", "eth0 extra"), std::nullopt},
        {"fd120000000000000000000000000005 80 eth0", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = {c.line};
        const auto found = parse_ipv6_route(lines);
        if (c.route)
            EXPECT_EQ(found, std::vector<V6Route>{*c.route}) << c.line;
        else
            EXPECT_TRUE(found.empty()) << c.line;
    }
}

TEST(Inside, PrefixTests) {
    EXPECT_TRUE(inside(v4("192.168.1.77"), r4("192.168.1.0", 24)));
    EXPECT_FALSE(inside(v4("192.168.2.1"), r4("192.168.1.0", 24)));
    EXPECT_TRUE(inside(v4("198.18.0.9"), r4("198.18.0.9", 32)));
    EXPECT_FALSE(inside(v4("198.18.0.8"), r4("198.18.0.9", 32)));
    EXPECT_TRUE(inside(v4("255.1.2.3"), r4("128.0.0.0", 1)));
    EXPECT_FALSE(inside(v4("127.1.2.3"), r4("128.0.0.0", 1)));
    EXPECT_TRUE(inside(v6("fd12::5"), r6("fd12::5", 128)));
    EXPECT_FALSE(inside(v6("fd12::6"), r6("fd12::5", 128)));
    EXPECT_TRUE(inside(v6("fd12::ffff"), r6("fd12::", 64)));
    // Differs from the network only in the 64th bit, the last one a /64 compares.
    EXPECT_FALSE(inside(v6("fd12:0:0:1::"), r6("fd12::", 64)));
    EXPECT_TRUE(inside(v6("ffff::"), r6("8000::", 1)));
    EXPECT_FALSE(inside(v6("7fff::"), r6("8000::", 1)));
}

TEST(HostNet, HoldsAddressesAndWhatRoutesCover) {
    // Members are filled in declaration order: IPv4 addresses, IPv4 routes, IPv6 addresses, IPv6
    // routes.
    const HostNet net{{v4("192.168.1.10")}, {r4("192.168.1.0", 24)}, {v6("fd12::1")}, {r6("fd12::5", 128)}};
    EXPECT_TRUE(net.holds(v4("192.168.1.10")));
    EXPECT_TRUE(net.holds(v4("192.168.1.77")));
    EXPECT_FALSE(net.holds(v4("198.18.0.1")));
    // Held through the address list alone, since the one IPv6 route covers nothing but fd12::5;
    // the next check is held through that route alone.
    EXPECT_TRUE(net.holds(v6("fd12::1")));
    EXPECT_TRUE(net.holds(v6("fd12::5")));
    EXPECT_FALSE(net.holds(v6("fd12::6")));
    // A route for 198.18.0.0/16 on a host link holds every address in it.
    const std::vector<std::string> route = {"header", "eth0\t0012C6\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0"};
    // Uses the parser's own output instead of a hand-built route, so a mistake in byte order
    // between parse_route and inside would show here.
    const HostNet covered{{}, parse_route(route), {}, {}};
    // The first and last addresses of the /16 are held, and the one right after it is not.
    EXPECT_TRUE(covered.holds(v4("198.18.0.0")));
    EXPECT_TRUE(covered.holds(v4("198.18.255.255")));
    EXPECT_FALSE(covered.holds(v4("198.19.0.0")));
}

// Only a file that does not exist reads as empty. Any other error is passed on, shown here by a
// directory, which cannot be read as a file and gives EISDIR.
TEST(ProcLines, MissingFileHasNoLines) {
    auto lines = proc_lines("/proc/net/corvane-no-such-table");
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());
    auto directory = proc_lines("/proc/net");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), os_error(EISDIR));
}

TEST(ProcLines, SplitsLines) {
    support::TempDir dir;
    support::write_file(dir / "t", "a b\n\nc");
    // A blank line is kept as an empty string, and a last line without a newline still counts.
    EXPECT_EQ(*proc_lines((dir / "t").string()), (std::vector<std::string>{"a b", "", "c"}));
    support::write_file(dir / "u", "a\n");
    // The newline that ends the file does not add an empty line after it.
    EXPECT_EQ(*proc_lines((dir / "u").string()), (std::vector<std::string>{"a"}));
}

}  // namespace
