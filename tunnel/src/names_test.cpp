/*
 * Runs the label rules, the entry checks and the name builder over fixed cases. Refusals are
 * compared by text through outcome, because both share the kind InvalidInput and only the text
 * tells a bad label from a bad address.
 */
#include "names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::names {
namespace {

constexpr const char* LABEL_TEXT = "a name label is 1 to 32 of a-z, 0-9 and single -";
constexpr const char* ADDRESS_TEXT = "a name's address lies outside the tunnel ranges";

Ipv4 v4(const char* text) { return parse_ipv4(text).value(); }
Ipv6 v6(const char* text) { return parse_ipv6(text).value(); }

// Success becomes an empty string, so a table row can state its expected result as one text.
std::string outcome(const Status& status) {
    if (status) return "";
    EXPECT_EQ(status.error().kind, Kind::InvalidInput);
    return status.error().text;
}

TEST(Label, Rules) {
    struct Case {
        std::string label;
        bool ok;
    };
    // Lengths 32 and 33 sit on either side of the limit. The explicit size 2 keeps the NUL in the
    // string; from the literal alone it would be "a", which is allowed.
    const Case cases[] = {
        {"a", true},         {"0", true},
        {"a-b", true},       {"x9", true},
        {"a-b-c", true},     {std::string(32, 'z'), true},
        {"", false},         {std::string(33, 'z'), false},
        {"-a", false},       {"a-", false},
        {"-", false},        {"a--b", false},
        {"A", false},        {"a_b", false},
        {"a.b", false},      {"a b", false},
        {" a", false},       {std::string("a\0", 2), false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(label_ok(c.label), c.ok) << c.label;
}

TEST(Check, LabelsThenAddresses) {
    struct Case {
        const char* what;
        NameEntry entry;
        const char* expected;
    };
    const Case cases[] = {
        {"v4 only", {"a", "b", v4("198.18.0.1"), std::nullopt}, ""},
        {"top of range", {"a", "b", v4("198.19.255.255"), std::nullopt}, ""},
        {"with v6", {"a", "b", v4("198.18.0.1"), v6("fd00::1")}, ""},
        {"second empty", {"a", "", v4("198.18.0.1"), std::nullopt}, LABEL_TEXT},
        {"first bad", {"A", "b", v4("198.18.0.1"), std::nullopt}, LABEL_TEXT},
        {"below range", {"a", "b", v4("198.17.255.255"), std::nullopt}, ADDRESS_TEXT},
        {"above range", {"a", "b", v4("198.20.0.0"), std::nullopt}, ADDRESS_TEXT},
        {"private v4", {"a", "b", v4("10.0.0.1"), std::nullopt}, ADDRESS_TEXT},
        {"fc00", {"a", "b", v4("198.18.0.1"), v6("fc00::1")}, ADDRESS_TEXT},
        {"link local", {"a", "b", v4("198.18.0.1"), v6("fe80::1")}, ADDRESS_TEXT},
        {"label before address", {"a--b", "b", v4("10.0.0.1"), v6("fe80::1")}, LABEL_TEXT},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(check(c.entry)), c.expected) << c.what;
}

TEST(Check, ListGivesTheFirstError) {
    // The second entry fails on its address, the third on its label. Getting the address text
    // shows that list order decides between entries; labels go first only within one entry.
    const std::vector<NameEntry> entries{
        {"good", "one", v4("198.18.0.1"), std::nullopt},
        {"bad", "two", v4("10.0.0.1"), std::nullopt},
        {"Bad", "three", v4("198.18.0.1"), std::nullopt},
    };
    EXPECT_EQ(outcome(check_all(entries)), ADDRESS_TEXT);
    EXPECT_EQ(outcome(check_all({})), "");
}

TEST(Published, ThreeLabels) {
    EXPECT_EQ(published_name({"a", "b", v4("198.18.0.1"), std::nullopt}), "a.b.corvane");
    EXPECT_EQ(published_name({"web-1", "office", v4("198.18.0.1"), std::nullopt}), "web-1.office.corvane");
}

}  // namespace
}  // namespace tunnel::names
