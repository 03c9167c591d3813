// The pure pieces of the runner: the error of a failed ip run and the text
// helpers every parser of program output and /proc text stands on.
#include "linux.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tunnel;
using namespace tunnel::linux;

TEST(Failure, TrimsTheMessageAndKeepsTheDescription) {
    const struct {
        std::string_view err;
        const char* text;
    } cases[] = {
        {"Cannot find device \"ctun0\"\n", "ip link del dev ctun0 failed: Cannot find device \"ctun0\""},
        {"", "ip link del dev ctun0 failed: "},
        {" \t\r\n", "ip link del dev ctun0 failed: "},
        {"\n  two\nlines  \n", "ip link del dev ctun0 failed: two\nlines"},
        {"bad \xff byte\n", "ip link del dev ctun0 failed: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.err, "link del dev ctun0"), make_error(Kind::Other, c.text)) << c.err;
    EXPECT_EQ(failure("Error: x\n", "-batch").text, "ip -batch failed: Error: x");
}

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
}

}  // namespace
