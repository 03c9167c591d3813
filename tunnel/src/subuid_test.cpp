/*
 * Checks how sub-uid text becomes entries, how entries become ranges that tell which account a uid
 * belongs to, and how a lookup backed by a file follows that file's changes. The parser tests run
 * tables of input against exact entries or exact error text, and the ranges test supplies its own
 * owner lookup, so it does not need those users on the host. The last test is one sequence: what a
 * step expects depends on the file written just before it, and the captured stderr is compared
 * once at the end.
 */
#include "subuid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "accounts.hpp"
#include "stderr_capture.hpp"
#include "support.hpp"

namespace {

using tunnel::subuid::Entry;
using tunnel::subuid::parse;
using tunnel::subuid::Ranges;

struct ParseCase {
    const char* text;
    std::vector<Entry> entries;
};

TEST(Subuid, ParsesTheLinesOfAFile) {
    const ParseCase cases[] = {
        {"", {}},
        {"alice:100000:65536\n", {{"alice", 100000, 65536}}},
        {"alice:100000:65536", {{"alice", 100000, 65536}}},  // no final newline
        {"alice:100000:65536\nbob:165536:65536\n", {{"alice", 100000, 65536}, {"bob", 165536, 65536}}},
        {"# made by hand\n\n1000:100000:65536\n", {{"1000", 100000, 65536}}},
        {"carol:4294967295:1\n", {{"carol", 4294967295u, 1}}},  // the very last uid
        {"dave:0:4294967295\n", {{"dave", 0, 4294967295u}}},
        {"erin:5:0\n", {{"erin", 5, 0}}},
    };
    for (const auto& c : cases) {
        auto got = parse(c.text);
        // ASSERT, not EXPECT: the next line dereferences the result, which must hold a value by
        // then.
        ASSERT_TRUE(got) << c.text << ": " << got.error().text;
        EXPECT_EQ(*got, c.entries) << c.text;
    }
}

TEST(Subuid, RefusesAMalformedLineWithItsNumber) {
    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad cases[] = {
        {"alice:100000\n", "line 1: not owner:start:count"},
        {"ok:1:1\nalice:1:2:3\n", "line 2: not owner:start:count"},
        {":100000:65536\n", "line 1: no owner"},
        {"al ice:1:1\n", "line 1: the owner holds a blank or control character"},
        {"alice:1:1\r\n", "line 1: the start or the count is not a number"},
        {"alice:-1:5\n", "line 1: the start or the count is not a number"},
        {"alice:1x:5\n", "line 1: the start or the count is not a number"},
        {"alice::5\n", "line 1: the start or the count is not a number"},
        {"alice:4294967296:1\n", "line 1: the start or the count is not a number"},
        {"alice:00000000001:1\n", "line 1: the start or the count is not a number"},  // 11 digits
        {"alice:4294967295:2\n", "line 1: the range runs past the last uid"},
        {"\n\nalice:1:99999999999\n", "line 3: the start or the count is not a number"},
    };
    for (const auto& c : cases) {
        auto got = parse(c.text);
        // Stops here on an unexpected success, because the lines below read error() from a result
        // that would hold none.
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, tunnel::Kind::InvalidData);
        EXPECT_EQ(got.error().text, c.error) << c.text;
    }
}

// The expected owners sit on the edges of the ranges. Bob's runs from 165536 to 165536 + 65536 - 1
// = 231071, so 231072 has no owner. 150050 lies in alice's range and in carol's, and alice's comes
// first. A count of 0 covers nothing, not even dave's own start.
TEST(Subuid, AUidInARangeBelongsToItsOwner) {
    const std::vector<Entry> entries = {
        {"alice", 100000, 65536}, {"ghost", 300000, 10},
        {"bob", 165536, 65536},   {"carol", 150000, 100},  // overlaps alice's: the first range in the file has its word
        {"dave", 400000, 0},      {"root", 0, 10},
    };
    // The lookup knows no "ghost", so the uid 300000 must come out without an owner although a
    // range covers it.
    const Ranges ranges(entries, [](const std::string& owner) -> std::optional<std::uint32_t> {
        if (owner == "alice") return 1000;
        if (owner == "bob") return 1001;
        if (owner == "carol") return 1002;
        if (owner == "dave") return 1003;
        if (owner == "root") return 7;
        return std::nullopt;
    });
    const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
        {99999, std::nullopt},  {100000, 1000},         {165535, 1000}, {165536, 1001},
        {231071, 1001},         {231072, std::nullopt}, {150050, 1000}, {300000, std::nullopt},
        {400000, std::nullopt}, {0, std::nullopt},      {5, 7},         {1000, std::nullopt},
    };
    for (const auto& [uid, owner] : cases) EXPECT_EQ(ranges.owner_of(uid), owner) << uid;
}

TEST(Subuid, DigitsAreAUidAndNamesGoToTheUserDatabase) {
    EXPECT_EQ(tunnel::subuid::resolve_user("4000"), 4000u);
    // Relies on the host's user database having root as uid 0.
    EXPECT_EQ(tunnel::subuid::resolve_user("root"), 0u);
    EXPECT_EQ(tunnel::subuid::resolve_user("no-such-user-of-this-test"), std::nullopt);
}

TEST(Accounts, FollowTheFileAsItChanges) {
    support::TempDir dir;
    const std::string path = (dir.path() / "subuid").string();
    helper::Accounts accounts(path);
    // Capturing starts before the first lookup, so a message about the absent file would show up
    // in the final comparison.
    support::StderrCapture log;
    EXPECT_EQ(accounts.account(100005), 100005u) << "no file, no ranges";

    support::write_file(path, "4000:100000:64\n");
    EXPECT_EQ(accounts.account(100005), 4000u);
    // The range covers 100000 to 100063; 100064 is the first uid past it and comes back unchanged.
    EXPECT_EQ(accounts.account(100064), 100064u);
    EXPECT_EQ(accounts.account(4000), 4000u);

    // Same size, new contents: the change time tells it.
    support::write_file(path, "4001:100000:64\n");
    EXPECT_EQ(accounts.account(100005), 4001u);

    support::write_file(path, "4001:100000\n");
    EXPECT_EQ(accounts.account(100005), 100005u) << "a malformed file means no ranges";
    // A second lookup against the same malformed file: the log must still hold a single line at
    // the end.
    EXPECT_EQ(accounts.account(100006), 100006u);

    ::unlink(path.c_str());
    EXPECT_EQ(accounts.account(100005), 100005u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"sub-uid ranges not used: " + path + ": line 1: not owner:start:count"}))
        << "one line for the malformed file, none for its absence";
}

}  // namespace
