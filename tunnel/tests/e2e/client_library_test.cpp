// The client library's typed calls against the real helper: a caller's
// mistake that the helper would end the session over stays on the client's
// side, so the connection and its other devices survive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.hpp"
#include "e2e.hpp"
#include "library_support.hpp"

namespace {

using namespace e2e;
using tunnel::client::Cause;
using tunnel::client::Client;

// Dereferences the parse result unchecked, so pass it only literals known to be valid addresses.
tunnel::Ipv4 v4(const char* text) { return *tunnel::parse_ipv4(text); }
tunnel::Ipv6 v6(const char* text) { return *tunnel::parse_ipv6(text); }

// Repeats one entry `count` times, with the same label in both name fields and no IPv6 address.
// The copies are identical, so a test that uses them checks counts and lengths, not distinct
// names.
std::vector<tunnel::names::NameEntry> entries(std::size_t count, const std::string& label) {
    return std::vector<tunnel::names::NameEntry>(
        count, tunnel::names::NameEntry{label, label, v4("198.18.0.1"), std::nullopt});
}

// A failed listing is recorded as a test failure and returns an empty vector, so the caller's
// comparison still runs.
std::vector<std::string> listed_names(Client& client) {
    auto listed = client.list();
    EXPECT_TRUE(listed) << listed.error().error.text;
    std::vector<std::string> out;
    if (listed)
        for (const auto& d : listed->devices) out.push_back(d.name);
    return out;
}

TEST(ClientLibrary, CallerMistakesCostTheConnectionNothing) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto client = Client::connect(helper.socket_path(), 10s);
    ASSERT_TRUE(client) << client.error().error.text;
    auto ctun0 = client->open({"ctun0", v6("fd00:1::1"), v4("198.18.0.1"), 1280});
    ASSERT_TRUE(ctun0) << ctun0.error().error.text;
    auto ctun5 = client->open({"ctun5", v6("fd00:5::1"), v4("198.18.0.5"), 1280});
    ASSERT_TRUE(ctun5) << ctun5.error().error.text;

    // 1500 + 501 = 2001, one over the limit for both families together. The repeated address shows
    // that entries are counted, not distinct addresses.
    const std::vector<tunnel::Ipv4> many4(1500, v4("198.18.1.1"));
    const std::vector<tunnel::Ipv6> many6(501, v6("fd00:1::7"));
    struct Case {
        const char* what;
        std::function<tunnel::client::Outcome<void>()> call;
        const char* text;
    };
    // Drops the value of a successful outcome and keeps the error, so that calls with different
    // result types fit the one `call` signature.
    const auto unit = [](auto outcome) -> tunnel::client::Outcome<void> {
        if (!outcome) return std::unexpected(outcome.error());
        return {};
    };
    // Two cases would also make oversized messages: 100 names with two labels of 200 bytes hold
    // 40,000 label bytes, and the helper ends a session over 36,001. The expected text names the
    // label rule, not the size.
    const Case cases[] = {
        {"a label that is not UTF-8",
         [&] {
             // In UTF-8 the byte e9 opens a sequence of three, and here no continuation bytes
             // follow it.
             return unit(
                 client->names(std::vector{tunnel::names::NameEntry{"caf\xe9", "office", v4("198.18.0.1"), {}}}));
         },
         "a name is not UTF-8"},
        {"a device name that is not UTF-8",
         [&] {
             return unit(client->open({"ctun\xe9", v6("fd00:9::1"), v4("198.18.0.9"), 1280}));
         },
         "a name is not UTF-8"},
        {"100 names of 200-byte labels", [&] { return unit(client->names(entries(100, std::string(200, 'a')))); },
         "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"256 names of 255-byte labels", [&] { return unit(client->names(entries(256, std::string(255, 'a')))); },
         "a name label is 1 to 32 of a-z, 0-9 and single -"},
        {"257 names", [&] { return unit(client->names(entries(257, "a"))); },
         "a request names more than NAMES_MAX names"},
        {"2001 routes", [&] { return unit(client->routes("ctun0", many4, many6)); },
         "a request names more than ROUTES_MAX routes"},
        {"a close of a name that is not UTF-8", [&] { return client->close("ctun\xff"); }, "a name is not UTF-8"},
    };
    // The calls share one client, so a mistake that broke the connection would show at once in
    // `broken` and spoil the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.call();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().cause, Cause::Argument);
        EXPECT_EQ(got.error().error.text, c.text);
        EXPECT_FALSE(tunnel::client::ClientAccess::broken(*client));
    }

    // The connection is the one it was, with both devices.
    EXPECT_EQ(listed_names(*client), (std::vector<std::string>{"ctun0", "ctun5"}));
    // The kernel's view, beside the client's: both links must still be there, and the sort makes
    // their order fixed.
    EXPECT_EQ(support::must("ip -o link show type tun | awk -F': ' '{print $2}' | sort"), "ctun0\nctun5\n");
    // Both limits met exactly, 256 names and labels of 32 bytes: accepted, so the refusals above
    // start one step beyond, and the same connection still serves requests.
    auto answering = client->names(entries(256, std::string(32, 'a')));
    EXPECT_TRUE(answering) << answering.error().error.text;
    // The helper's own lines must show that none of the bad calls reached it as a broken message.
    for (const auto& line : helper.lines()) EXPECT_THAT(line, Not(HasSubstr("protocol error"))) << line;
    for (const auto& line : helper.lines()) EXPECT_THAT(line, Not(HasSubstr("read failed"))) << line;
}

}  // namespace
