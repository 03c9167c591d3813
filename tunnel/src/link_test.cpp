// The parsers of ip output and sysfs text, on the shapes ip and the kernel
// print and on the edge cases around them; and the batch a route change makes.
#include "link.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::link;

// The result is dereferenced unchecked, so pass only text that parse_ipv4 accepts; text meant to
// be refused belongs in a case's input string, never in an expected value.
Ipv4 v4(std::string_view text) { return *parse_ipv4(text); }
// As with v4, the text must parse. Different spellings of one address are fine, since the
// comparisons are between parsed values.
Ipv6 v6(std::string_view text) { return *parse_ipv6(text); }

// Takes a bare file name under host/ of the test data directory, whose path the build supplies as
// a macro.
std::string testdata(std::string_view name) {
    return support::read_file(std::string(CORVANE_TESTDATA_DIR) + "/host/" + std::string(name));
}

TEST(ParseLocalV4, RecordedListing) {
    // Vector equality pins the order too: the entries must stand in the order of the recording's
    // lines.
    EXPECT_EQ(parse_local_v4(testdata("ip_addr_show.txt")), (std::vector<LocalV4>{{"lo", v4("127.0.0.1")},
                                                                                  {"v1", v4("192.168.1.10")},
                                                                                  {"ctun0", v4("198.18.0.7")},
                                                                                  {"ctundns", v4("127.83.72.1")}}));
}

struct LocalV4Case {
    const char* line;
    // Empty when the line must yield no address at all.
    std::optional<LocalV4> pair;
};

// The second field is the link name, stripped of trailing colons, and the address follows the
// first later field that is exactly "inet". The prefix length is dropped and may be missing, but
// an address must stand before the slash.
TEST(ParseLocalV4, LineShapes) {
    const LocalV4Case cases[] = {
        {"3: ctun0    inet 198.18.0.7/32 scope global ctun0\\       valid_lft forever",
         LocalV4{"ctun0", v4("198.18.0.7")}},
        {"3: ctun0: inet 198.18.0.7/32", LocalV4{"ctun0", v4("198.18.0.7")}},
        {"3: ctun0::: inet 198.18.0.7", LocalV4{"ctun0", v4("198.18.0.7")}},
        {"3: v1 mtu 1 inet 10.0.0.1/24 inet 10.0.0.2/24", LocalV4{"v1", v4("10.0.0.1")}},
        {"\t3:\tv1\tinet\t10.0.0.1/8\r", LocalV4{"v1", v4("10.0.0.1")}},
        {"3: v1 inet6 fd00::1/64 scope global", std::nullopt},
        {"3: v1 inet6 10.0.0.1/8", std::nullopt},
        // The field after the first "inet" decides, even when a later one would parse.
        {"3: v1 inet bogus inet 10.0.0.1/8", std::nullopt},
        {"3: v1 inet 10.0.0.256/8", std::nullopt},
        {"3: v1 inet 010.0.0.1/8", std::nullopt},
        {"3: v1 inet /8", std::nullopt},
        {"3: v1 inet", std::nullopt},
        {"3: inet 10.0.0.1/8", std::nullopt},  // "inet" is the link name here
        {"3:", std::nullopt},
        {"", std::nullopt},
        {"3: v1 INET 10.0.0.1/8", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = parse_local_v4(c.line);
        if (c.pair) {
            EXPECT_EQ(found, std::vector<LocalV4>{*c.pair}) << c.line;
        } else {
            EXPECT_TRUE(found.empty()) << c.line;
        }
    }
}

TEST(ParseListed, RecordedListings) {
    // The empty braces count as well: a route of the other family turning up in the result fails
    // the comparison.
    EXPECT_EQ(parse_listed(testdata("ip_route_show_4.txt")), (RouteSet{{v4("198.18.0.9")}, {}}));
    EXPECT_EQ(parse_listed(testdata("ip_route_show_6.txt")), (RouteSet{{}, {v6("fd00::5")}}));
}

TEST(ParseListed, LineShapes) {
    const struct {
        const char* output;
        RouteSet listed;
    } cases[] = {
        {"198.18.0.9 scope link\n", {{v4("198.18.0.9")}, {}}},
        {"198.18.0.9/32 scope link\n", {{v4("198.18.0.9")}, {}}},
        {"198.18.0.9/32 scope link\r\n", {{v4("198.18.0.9")}, {}}},
        {"fd00::5 metric 1024 pref medium", {{}, {v6("fd00::5")}}},
        {"fd00::5/128 metric 1024 pref medium", {{}, {v6("fd00::5")}}},
        {"198.18.0.0/24 scope link\n198.18.0.0/31 scope link\nfd00::/64 metric 256\n", {}},
        {"198.18.0.9/33\nfd00::5/127\n198.18.0.9/\n", {}},
        {"\n\n   \n", {}},
        {"unreachable 198.18.0.9 proto static\n", {}},
        {"198.18.0.9\n198.18.0.9/32\n198.18.0.10 extra fields here\n", {{v4("198.18.0.9"), v4("198.18.0.10")}, {}}},
        {"198.18.0.9 a\nfd00::5 b\nfd00::0:5 c", {{v4("198.18.0.9")}, {v6("fd00::5")}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_listed(c.output), c.listed) << c.output;
}

TEST(ShowsDummy, DetailLine) {
    EXPECT_TRUE(shows_dummy(testdata("ip_link_show_dummy.txt")));
    EXPECT_FALSE(shows_dummy(testdata("ip_link_show_bridge.txt")));
    EXPECT_TRUE(shows_dummy("\tdummy"));
    // Neither line may match: the first has "dummy:" only as a link's name, and the second starts
    // with a longer word.
    EXPECT_FALSE(shows_dummy("7: dummy: <UP> mtu 1500\n    dummyx addrgenmode eui64\n"));
    // The word is there in full but is not the line's first field.
    EXPECT_FALSE(shows_dummy("    link/ether dummy\n"));
    EXPECT_FALSE(shows_dummy(""));
}

// Surrounding whitespace and one plus sign are accepted. 4294967295 is the largest 32-bit value;
// one more must be refused, not wrapped to 0.
TEST(ParseIfindex, Numbers) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> index;
    } cases[] = {
        {"7\n", 7},
        {"+7", 7},
        {" 7 \n", 7},
        {"4294967295", 4294967295u},
        {"-7", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"4294967296", std::nullopt},
        {"++7", std::nullopt},
        {"+", std::nullopt},
        {"7a", std::nullopt},
        {"0x7", std::nullopt},
        {"7 8", std::nullopt},
        {"+-7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ifindex(c.text), c.index) << c.text;
}

// The prefix is optional and the digits are hexadecimal either way, so "1003" gives 0x1003, not
// decimal 1003. A plus may follow the prefix but not precede it, and 0x100000000 needs a 33rd bit.
TEST(ParseFlags, Numbers) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> flags;
    } cases[] = {
        {"0x1091\n", 0x1091},
        {"0x1090", 0x1090},
        {"1003", 0x1003},
        {"0xAbC", 0xabc},
        {"0x+1", 1},
        {" 0x1 ", 1},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"0x-1", std::nullopt},
        {"0xg", std::nullopt},
        {"+0x1", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0X1", std::nullopt},
        {"0x0x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_flags(c.text), c.flags) << c.text;
}

// The trimmed text is compared, not its numeric value: "00" and "+0" equal zero yet count as IPv6
// off, as does an empty file.
TEST(V6Enabled, DisableIpv6File) {
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"0", true},  {"0\n", true},  {"  0  ", true}, {"\t0\r\n", true}, {"00", false},
        {"1", false}, {"1\n", false}, {"", false},     {"0 0", false},    {"+0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(v6_enabled(c.text), c.enabled) << c.text;
}

TEST(RouteChanges, DeletionsFirstThenReplacements) {
    const RouteSet current{{v4("198.18.0.1"), v4("198.18.0.2")}, {v6("fd00::1")}};
    const RouteSet wanted{{v4("198.18.0.2"), v4("198.18.0.3")}, {v6("fd00::2")}};
    // The order is part of the expectation: deletions of both families come before any
    // replacement, with IPv4 ahead of IPv6 in each group.
    EXPECT_EQ(route_changes("ctun0", current, wanted), (std::vector<std::string>{
                                                           "route del 198.18.0.1/32 dev ctun0 proto static",
                                                           "route del fd00::1/128 dev ctun0 proto static",
                                                           "route replace 198.18.0.3/32 dev ctun0 proto static",
                                                           "route replace fd00::2/128 dev ctun0 proto static",
                                                       }));
    // Equal sets give no lines, and linux::batch returns success for an empty list without
    // starting ip.
    EXPECT_TRUE(route_changes("ctun0", current, current).empty());
    // An empty wanted set clears the device: two IPv4 deletions and one IPv6 deletion.
    EXPECT_EQ(route_changes("ctun0", current, {}).size(), 3u);
}

}  // namespace
