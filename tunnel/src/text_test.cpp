// The text every parser and every message stands on: trimming, fields and
// lines, numbers, UTF-8 and the quoted form of names.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

// Covers the edge of the range in both bases: 4294967295 is the largest 32-bit value and
// 4294967296 overflows, as 100000000 does in base 16.
TEST(ParseU32, OnlyDigitsAndOnePlus) {
    const struct {
        const char* text;
        int base;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 10, 0u},
        {"+7", 10, 7u},
        {"4294967295", 10, 4294967295u},
        {"4294967296", 10, std::nullopt},
        {"-7", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {" 7", 10, std::nullopt},
        {"7 ", 10, std::nullopt},
        {"++7", 10, std::nullopt},
        {"ffffffff", 16, 0xffffffffu},
        {"FfFf", 16, 0xffffu},
        {"+80", 16, 0x80u},
        {"0x80", 16, std::nullopt},
        {"100000000", 16, std::nullopt},
        {"g", 16, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u32(c.text, c.base), c.value) << c.text;
}

TEST(Text, TrimFieldsAndLines) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim("  "), "");
    EXPECT_EQ(fields(" a\tb  c\r\n"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(fields(" \t ").empty());
    EXPECT_EQ(lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(lines("").empty());
    // The second line ends in two carriage returns and loses one. The last has no newline, yet its
    // lone "\r" is removed too, which leaves an empty line.
    EXPECT_EQ(lines("a\r\nb\r\r\n\r"), (std::vector<std::string_view>{"a", "b\r", ""}));
}

struct QuoteCase {
    // A std::string rather than a C string, so that a name may hold a NUL byte.
    std::string name;
    std::string expected;
};

TEST(Quoted, EscapesEveryKindOfCharacter) {
    // Where a hex escape is followed by a letter that is also a hex digit, the literal is split:
    // "\xffb" would be read as one escape.
    const QuoteCase cases[] = {
        {"ctun0", R"("ctun0")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},                   // NEL, a C1 control
        {"\xe2\x80\xa8", R"("\u{2028}")"},             // line separator
        {"\xef\xbb\xbf", R"("\u{feff}")"},             // byte order mark
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},        // not UTF-8: U+FFFD
        {"x\xe2\x80", "\"x\xef\xbf\xbd\""},            // truncated sequence: one U+FFFD
        {"'", R"("'")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_name(c.name), c.expected) << c.expected;
}

TEST(Quoted, ListsAreBracketed) {
    EXPECT_EQ(quoted_names({}), "[]");
    const std::vector<std::string> two{"ctun0", "ctun1"};
    EXPECT_EQ(quoted_names(two), R"(["ctun0", "ctun1"])");
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    // "(" is no continuation byte, so the lead alone is replaced and "(" stays.
    EXPECT_EQ(lossy_utf8("\xc3\x28"), "\xef\xbf\xbd(");
    // ED does not allow A0 next, so the three bytes fail one by one, unlike the cut sequence
    // below, whose bytes are a proper beginning and fail together.
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
    EXPECT_EQ(lossy_utf8("\xf0\x9f\x98"), "\xef\xbf\xbd");                         // cut emoji
    EXPECT_TRUE(valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(valid_utf8("\xc0\x80"));  // overlong NUL
    // The bytes would decode to 0x110000, one past the limit.
    EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace tunnel
