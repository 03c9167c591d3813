// The front's error of a host program that failed. (The word of each backend
// is checked in the open lines of the end-to-end firewall tests.)
#include "firewall.hpp"
#include "linux.hpp"

#include <gtest/gtest.h>

namespace tunnel::firewall {
namespace {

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
