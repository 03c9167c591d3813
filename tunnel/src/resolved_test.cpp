/*
 * Checks the four pure parsers of busctl and procfs text against tables of inputs and expected
 * results, with no bus or live procfs involved. Some inputs are sample files, the rest are short
 * literals that each bend one detail of the format. A refused answer is compared as a whole error,
 * kind and wording together, while the index lookup just reports nothing found.
 */
#include "resolved.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tunnel::resolved {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, and
// the cases built on files then fail, since each expects a value.
std::string testdata(const std::string& name) {
    std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/resolved/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both texts repeat the wording in resolved.cpp, so a message changed there has to be changed here
// as well.
const std::string PID_TEXT = "the bus answered a process id this helper does not read";
const std::string PATH_TEXT = "resolved answered a link path this helper does not read";

TEST(ParsePid, ReadsOnlyTheOneShape) {
    struct Case {
        std::string_view answer;
        std::optional<std::uint32_t> pid;
    };
    // 4294967295 is the largest 32-bit value and one more is refused. A single plus sign is
    // accepted, a minus is not. "0x2db" would be 731 in hexadecimal, but the number is read in
    // base ten.
    const Case cases[] = {
        {"u 731\n", 731},
        {"  u 731 \n", 731},
        {"u +731", 731},
        {"u 0", 0},
        {"u 4294967295", 4294967295u},
        {"u 4294967296", std::nullopt},  // past 32 bits
        {"u  731", std::nullopt},        // two blanks
        {"u\t731", std::nullopt},
        {"i 731", std::nullopt},
        {"U 731", std::nullopt},
        {"u", std::nullopt},
        {"u ", std::nullopt},
        {"u +", std::nullopt},
        {"u ++731", std::nullopt},
        {"u -731", std::nullopt},
        {"u 7 31", std::nullopt},
        {"u 0x2db", std::nullopt},
        {"u 731\nu 732", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_pid(c.answer);
        // Tests whether a value is expected, not whether it is nonzero, so "u 0" takes this
        // branch.
        if (c.pid) {
            EXPECT_EQ(got, *c.pid) << c.answer;
        } else {
            EXPECT_EQ(got, std::unexpected(make_error(Kind::Other, PID_TEXT))) << c.answer;
        }
    }
}

TEST(ParseLinkPath, TakesTheFirstQuotedLinkPath) {
    struct Case {
        // Owns its text, because testdata returns a temporary that a string_view would outlive.
        std::string answer;
        std::optional<std::string> path;
    };
    // The accepted paths use letters of both cases, digits and the underscore; the refused ones
    // slip in a dash, a slash or a dot. An empty first pair of quotes is refused although a good
    // path follows, as there is no second try.
    const Case cases[] = {
        {testdata("get_link"), "/org/freedesktop/resolve1/link/_33"},
        {"o \"/org/freedesktop/resolve1/link/_37\"\n", "/org/freedesktop/resolve1/link/_37"},
        {"o \"/org/freedesktop/resolve1/link/abcXYZ_09\" \"/x\"", "/org/freedesktop/resolve1/link/abcXYZ_09"},
        {"o \"/org/freedesktop/resolve1/link/_37", "/org/freedesktop/resolve1/link/_37"},  // unclosed, at the end
        {"o \"/org/freedesktop/resolve1/link/_37\n", std::nullopt},                        // unclosed, a newline
        {"o \"/org/freedesktop/resolve1/link/\"", std::nullopt},                           // the bare prefix
        {"o \"/org/freedesktop/resolve1/link/_3-7\"", std::nullopt},
        {"o \"/org/freedesktop/resolve1/link/_3/7\"", std::nullopt},
        {"o \"/org/freedesktop/resolve1/link/_3.7\"", std::nullopt},
        {"o \"/org/freedesktop/resolve1/links/_37\"", std::nullopt},
        {"o \"\" \"/org/freedesktop/resolve1/link/_37\"", std::nullopt},  // the first quotes decide
        {"o /org/freedesktop/resolve1/link/_37", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_link_path(c.answer);
        if (c.path) {
            EXPECT_EQ(got, *c.path) << c.answer;
        } else {
            EXPECT_EQ(got, std::unexpected(make_error(Kind::Other, PATH_TEXT))) << c.answer;
        }
    }
}

TEST(ParseNetDev, NamesEveryInterfaceLine) {
    using Names = std::set<std::string>;
    EXPECT_EQ(parse_net_dev(testdata("net_dev")), (Names{"ctundns", "dnspeer", "lo"}));
    // The first two lines are dropped as headers. The others vary the blanks before the name and
    // before the colon, and the last has nothing after its colon.
    EXPECT_EQ(parse_net_dev("h1\nh2\n  lo: 1 2\n\teth0 :3\nctundns:\n"), (Names{"ctundns", "eth0", "lo"}));
    // The headers are skipped even when they hold a colon; lines without one are not names.
    EXPECT_EQ(parse_net_dev("a: b\nc: d\nno colon here\nwlan0:x:y"), (Names{"wlan0"}));
    // With fewer than two lines, the header skip uses up all the text.
    EXPECT_EQ(parse_net_dev("only one header\n"), Names{});
    EXPECT_EQ(parse_net_dev(""), Names{});
}

TEST(IfInet6Index, TheFirstLineNamingTheLinkDecides) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> index;
    };
    // Hex digits count in either case, and 0x1a wins over the later 03. 100000000 is 2^32 in
    // hexadecimal, one past the range. ctundns2 and xctundns contain the name without being it,
    // and a line with the name alone has no index field.
    const Case cases[] = {
        {testdata("if_inet6"), 3},
        {"fe80::1 1a 40 20 80 ctundns\nfe80::2 03 40 20 80 ctundns\n", 0x1a},
        {"fe80::1 1A 40 20 80 ctundns", 0x1a},
        {"fe80::1 +ff 40 20 80 ctundns", 0xff},
        {"fe80::1 zz 40 20 80 ctundns\nfe80::2 04 40 20 80 ctundns\n", 4},  // unreadable index: skipped
        {"fe80::1 100000000 40 20 80 ctundns\n", std::nullopt},
        {"fe80::1 03 40 20 80 ctundns2\nfe80::1 03 40 20 80 xctundns\n", std::nullopt},
        {"fe80::1 03 40 20 80 lo\n", std::nullopt},
        {"ctundns\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(if_inet6_index(c.text, "ctundns"), c.index) << c.text;
}

}  // namespace
}  // namespace tunnel::resolved
