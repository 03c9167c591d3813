// The front's values: Applied's kinds, flags, equality and words, and the
// error of a host program that failed.
#include "firewall.hpp"
#include "linux.hpp"

#include <gtest/gtest.h>

namespace tunnel::firewall {
namespace {

TEST(Applied, WordsWhateverTheFlags) {
    EXPECT_EQ(Applied().word(), "none");
    EXPECT_EQ(Applied::none().word(), "none");
    EXPECT_EQ(Applied::nft().word(), "nft");
    EXPECT_EQ(Applied::firewalld().word(), "firewalld");
    EXPECT_EQ(Applied::iptables(true, false).word(), "iptables");
    EXPECT_EQ(Applied::iptables(false, true).word(), "iptables");
    EXPECT_EQ(Applied::iptables(true, true).word(), "iptables");
    EXPECT_EQ(fmt::format("firewall {}", Applied::nft()), "firewall nft");
}

TEST(Applied, EqualWhenKindAndFlagsAre) {
    const Applied all[] = {Applied::none(),
                           Applied::nft(),
                           Applied::firewalld(),
                           Applied::iptables(true, false),
                           Applied::iptables(false, true),
                           Applied::iptables(true, true)};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        for (std::size_t j = 0; j < std::size(all); ++j) EXPECT_EQ(all[i] == all[j], i == j) << i << " " << j;
    }
    EXPECT_EQ(Applied(), Applied::none());
    EXPECT_EQ(Applied::iptables(true, false).ipv4(), true);
    EXPECT_EQ(Applied::iptables(true, false).ipv6(), false);
    EXPECT_EQ(Applied::iptables(false, true).kind(), Applied::Kind::Iptables);
}

TEST(Failure, TrimmedDecodedStandardError) {
    const struct {
        std::string_view err;
        std::string_view label;
        std::string_view text;
    } cases[] = {
        {"Error: No such file or directory\n", "nft", "nft failed: Error: No such file or directory"},
        {"", "nft list ruleset", "nft list ruleset failed: "},
        {" \n\t", "firewall-cmd --state", "firewall-cmd --state failed: "},
        {"  two\nlines \r\n", "iptables -I INPUT", "iptables -I INPUT failed: two\nlines"},
        {"bad \xff byte\n", "firewall-cmd", "firewall-cmd failed: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        const Error e = linux::failure(c.err, c.label);
        EXPECT_EQ(e.kind, Kind::Other);
        EXPECT_EQ(e.text, c.text);
        EXPECT_FALSE(e.held);
    }
}

}  // namespace
}  // namespace tunnel::firewall
