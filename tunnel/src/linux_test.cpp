// The pure piece of the runner: the error of a failed ip run.
#include "linux.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tunnel;
using namespace tunnel::linux;

// Pins the exact text `failure` builds, so a change to its wording, trimming or decoding shows
// here.
TEST(Failure, TrimsTheMessageAndKeepsTheDescription) {
    // Only the standard error is trimmed, so the space after the colon stays when nothing is left.
    // Inner line breaks survive, and a lone 0xFF becomes U+FFFD, the bytes EF BF BD.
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
        EXPECT_EQ(failure(c.err, "ip link del dev ctun0"), make_error(Kind::Other, c.text)) << c.err;
    EXPECT_EQ(failure("Error: x\n", "ip -batch").text, "ip -batch failed: Error: x");
}

}  // namespace
