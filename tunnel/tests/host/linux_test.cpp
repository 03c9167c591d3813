// The runner of host programs against real programs and stand-ins for the
// failures real ones do not produce on demand: hangs, floods, silent refusals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "linux.hpp"
#include "netns.hpp"
#include "support.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::linux;

// Takes path and args by value and moves them into a Command with the TOOL_ENV environment, so
// exec can be tried on a chosen path without the candidate look-up that tool does.
Command command(std::string path, std::vector<std::string> args) {
    return Command{std::move(path), std::move(args), {TOOL_ENV.begin(), TOOL_ENV.end()}};
}

// A program that exits non-zero still counts as run here, so callers look at status or success()
// themselves. On an error the test goes on with an empty ToolOutput instead of dereferencing an
// absent value.
ToolOutput must_exec(const Command& cmd, std::optional<std::string_view> input = std::nullopt) {
    auto output = exec(cmd, input);
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(output.has_value()) << output.error().text;
    return output ? *output : ToolOutput{};
}

using support::children;

TEST(Tool, TakesTheFirstCandidateThatExists) {
    support::TempDir dir;
    // Mode 0600 has no execute bit, so finding this file shows that the look-up goes by existence
    // and not by permission to run.
    support::write_file(dir / "second", "not even executable", 0600);
    const std::string missing = (dir / "first").string();
    const std::string second = (dir / "second").string();
    // The array holds views into the two strings above, which must outlive the calls that use it.
    const std::array<std::string_view, 2> candidates = {missing, second};
    auto found = tool(candidates, {"a", "b c"});
    ASSERT_TRUE(found);
    // Compares path, arguments and environment together; "b c" must stay one argument and not be
    // split at the space.
    EXPECT_EQ(*found, (Command{second, {"a", "b c"}, {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}));
    EXPECT_FALSE(tool(std::array<std::string_view, 1>{missing}, {}));
}

// The runner keeps what it found while nothing along the candidate paths
// changes; each step changes the files (or mounts) under two candidates, in
// one process, and the next look must see it.
TEST(Tool, NoticesProgramsInstalledRemovedAndReplaced) {
    support::TempDir dir;
    namespace fs = std::filesystem;
    // The first candidate's directory does not exist yet.
    const std::string first = (dir / "early" / "prog").string();
    const std::string second = (dir / "prog").string();
    const std::array<std::string_view, 2> candidates = {first, second};
    // Each step that writes a script gives it a different word, so its output tells which file was
    // run even when the path stays the same, as between "one" and "two".
    auto script = [](std::string_view word) { return "#!/bin/sh\necho " + std::string(word) + "\n"; };
    // One change and the state expected after it. The steps run in order on the same directory and
    // build on what earlier ones left, so they cannot be reordered or dropped freely.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string found;   // "" for none
        std::string prints;  // what the found program prints
    };
    const Step steps[] = {
        {"nothing installed", [] {}, "", ""},
        {"installed after a miss", [&] { support::write_file(second, script("one"), 0755); }, second, "one\n"},
        {"replaced by another file at the same path",
         [&] {
             // Writing under another name and renaming over the old file keeps the path but puts a
             // different inode behind it.
             support::write_file(dir / "new", script("two"), 0755);
             fs::rename(dir / "new", second);
         },
         second, "two\n"},
        {"an earlier candidate made in a new directory",
         [&] {
             // The parent was missing until now, so the change happens a level above the candidate
             // as well as at the candidate itself.
             fs::create_directory(dir / "early");
             support::write_file(first, script("early"), 0755);
         },
         first, "early\n"},
        {"a mount hides the earlier candidate's directory",
         [&] { support::must("mount -t tmpfs none " + (dir / "early").string()); }, second, "two\n"},
        {"the mount goes", [&] { support::must("umount " + (dir / "early").string()); }, first, "early\n"},
        {"the earlier one removed", [&] { fs::remove(first); }, second, "two\n"},
        {"a link to a program elsewhere",
         [&] {
             fs::create_directory(dir / "real");
             support::write_file(dir / "real" / "prog", script("linked"), 0755);
             // create_symlink fails on a path that exists, so the earlier program has to go first.
             // With the target in another directory, the next two steps change it without touching
             // the directory that holds the link.
             fs::remove(second);
             fs::create_symlink(dir / "real" / "prog", second);
         },
         second, "linked\n"},
        {"the link's target removed", [&] { fs::remove(dir / "real" / "prog"); }, "", ""},
        {"the link's target back", [&] { support::write_file(dir / "real" / "prog", script("back"), 0755); }, second,
         "back\n"},
        {"everything removed", [&] { fs::remove(second); }, "", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Asked twice: what a kept answer gives must be what a fresh look gives.
        for (int round = 0; round < 2; ++round) {
            const auto found = tool(candidates, {});
            // A mismatch ends the test, since the later steps build on this state.
            ASSERT_EQ(found ? found->path : "", step.found);
            if (found) {
                EXPECT_EQ(must_exec(*found).out, step.prints);
            }
        }
    }
}

TEST(Exec, ReportsTheExitStatus) {
    EXPECT_TRUE(must_exec(command("/bin/true", {})).success());
    const auto failed = must_exec(command("/bin/sh", {"-c", "exit 3"}));
    EXPECT_FALSE(failed.success());
    // status is the raw wait status: WEXITSTATUS has a meaning only after WIFEXITED has held.
    EXPECT_TRUE(WIFEXITED(failed.status));
    EXPECT_EQ(WEXITSTATUS(failed.status), 3);
    // The shell kills itself with signal 9, so the wait status records a signal and no exit code;
    // success() must be false for this form too.
    const auto killed = must_exec(command("/bin/sh", {"-c", "kill -9 $$"}));
    EXPECT_FALSE(killed.success());
    EXPECT_TRUE(WIFSIGNALED(killed.status));
}

TEST(Exec, ChildSeesOnlyTheFixedEnvironment) {
    ::setenv("CORVANE_SECRET", "leak", 1);
    const auto output = must_exec(command("/usr/bin/env", {}));
    ::unsetenv("CORVANE_SECRET");
    // The match is exact, so an extra variable, a missing one or another order fails as well as
    // the leaked one.
    EXPECT_EQ(output.out, "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST(Exec, ChildGetsOnlyTheStandardDescriptors) {
    // A descriptor somebody opened without close-on-exec stays out as well.
    const int stray = ::open("/dev/null", O_RDONLY);
    // The number must lie past the standard three, or the child would have it open in any case and
    // the listing would prove nothing.
    ASSERT_GE(stray, 3);
    const auto output = must_exec(command("/bin/sh", {"-c", "ls /proc/self/fd; readlink /proc/self/fd/0"}));
    ::close(stray);
    // ls's own directory descriptor is the 3.
    EXPECT_EQ(output.out, "0\n1\n2\n3\n/dev/null\n");
}

// The mask of signal numbers one /proc/{pid}/status line names.
std::uint64_t status_mask(const std::string& status, std::string_view field) {
    // The match includes the colon and the tab, so the digits begin field.size() + 2 characters
    // on: 8 for SigBlk.
    const auto at = status.find(std::string(field) + ":\t");
    // The mask is 16 hexadecimal digits with signal n at bit n - 1. A missing field gives all
    // ones, which fails the check that the child blocks nothing.
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// A blocked mask and an ignored SIGPIPE both pass through fork and exec unless the runner resets
// them. The test sets both on itself, then lets cat print the child's own status.
TEST(Exec, ChildGetsTheDefaultSignalMaskAndPipeAction) {
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // The old mask is kept and put back before the first ASSERT, so an early return cannot leave
    // the signals blocked for later code.
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    // Read while the changes are in force, and through thread-self because a signal mask belongs
    // to a thread.
    const std::string own = support::read_file("/proc/thread-self/status");
    const auto output = must_exec(command("/bin/cat", {"/proc/self/status"}));
    ::signal(SIGPIPE, previous);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // SIGPIPE is 13, so its bit is 1 << 12, or 0x1000.
    const std::uint64_t pipe_bit = 1ull << (SIGPIPE - 1);
    // Confirms that the set-up took effect; otherwise the child's result would show nothing about
    // the runner.
    ASSERT_NE(status_mask(own, "SigBlk"), 0u);
    ASSERT_NE(status_mask(own, "SigIgn") & pipe_bit, 0u);
    EXPECT_EQ(status_mask(output.out, "SigBlk"), 0u);
    // Other dispositions of the standard signals are whatever the helper was
    // started with (glibc's spawn sets its own two internal ones aside).
    const std::uint64_t standard = (1ull << 31) - 1;
    // Signals 1 to 31 are bits 0 to 30. Within them the child must ignore what this process
    // ignored, less SIGPIPE.
    EXPECT_EQ(status_mask(output.out, "SigIgn") & standard, status_mask(own, "SigIgn") & standard & ~pipe_bit);
}

TEST(Exec, FeedsInputAndDrainsBothOutputsPastThePipeBuffer) {
    // 3 MiB is far more than a pipe holds, 64 KiB by default, so writing all the input before
    // reading would block both sides.
    std::string input(3 << 20, 'x');
    // Marks one byte in 4099 with a changing letter (a, r, i and so on, as 4099 % 26 is 17), so
    // blocks lost, repeated or swapped show up in the comparison.
    for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
    // The copy to standard error is written before cat reaches the end of
    // its input: both outputs must be read while input is still fed.
    const auto output = must_exec(command("/bin/sh", {"-c", "tee /dev/stderr"}), input);
    EXPECT_TRUE(output.success());
    EXPECT_EQ(output.out.size(), input.size());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of text, as EXPECT_EQ
    // would.
    EXPECT_TRUE(output.out == input);
    EXPECT_TRUE(output.err == input);
}

TEST(Exec, InputNobodyReadsIsDroppedQuietly) {
    // SIGPIPE is not ignored in this test process: the runner must not die.
    const auto output = must_exec(command("/bin/true", {}), std::string(1 << 20, 'x'));
    EXPECT_TRUE(output.success());
    // A SIGPIPE blocked during the write and left pending would strike once unblocked, so none may
    // remain.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Exec, WithoutInputTheChildReadsTheNullDevice) {
    const auto output = must_exec(command("/bin/cat", {}));
    EXPECT_TRUE(output.success());
    EXPECT_EQ(output.out, "");
}

TEST(Exec, StartFailureIsTheSystemError) {
    auto output = exec(command("/nonexistent/program", {}), "input");
    ASSERT_FALSE(output);
    // The failure must arrive as the errno of the start, not as a program that ran and exited with
    // some code.
    EXPECT_EQ(output.error(), os_error(ENOENT));
    EXPECT_TRUE(children().empty());
}

TEST(Exec, LeavesNoDescriptorOpen) {
    // The count includes the entries . and .. and opendir's own descriptor. They are in both
    // counts, so they cancel out.
    auto count = [] {
        int n = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        while (::readdir(dir)) ++n;
        ::closedir(dir);
        return n;
    };
    const int before = count();
    (void)exec(command("/bin/true", {}), "x");
    (void)exec(command("/bin/true", {}));
    (void)exec(command("/nonexistent", {}), "x");
    // Covers a run with input, one without, and a failed start with input, each of which has its
    // own descriptors to close.
    EXPECT_EQ(count(), before);
}

struct HangCase {
    const char* name;
    const char* script;
};

class Hang : public ::testing::TestWithParam<HangCase> {};

// The program never exits: it is killed after the deadline and reaped, and
// the run fails with the fixed text; something it left behind holding the
// pipes open does not keep the run waiting.
TEST_P(Hang, IsKilledAfterTheDeadline) {
    // The script stands at /usr/sbin/ip, so run starts it as if it were the real program.
    support::standin("/usr/sbin", "ip", GetParam().script);
    const auto start = std::chrono::steady_clock::now();
    auto listed = run({"link", "show"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), make_error(Kind::TimedOut, "ip did not finish within its deadline"));
    // The deadline is at least 5 seconds, with less than 2 more for killing, reaping and giving up
    // on the pipes. In LeavesAChild the background sleep could hold the pipes for 1000 seconds.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(7));
    EXPECT_TRUE(children().empty());
}

// With exec, Sleeps has a single process to kill. TalksForEver keeps output coming, so the
// deadline must run from the start and not from the last output.
INSTANTIATE_TEST_SUITE_P(
    Runner, Hang,
    ::testing::Values(HangCase{"Sleeps", "#!/bin/sh\nexec sleep 1000\n"},
                      HangCase{"LeavesAChild", "#!/bin/sh\nsleep 1000 &\nwait\n"},
                      HangCase{"TalksForEver", "#!/bin/sh\nwhile :; do echo out; echo err >&2; sleep 0.01; done\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Run, ReturnsStandardOutput) {
    auto listed = run({"-o", "link", "show", "lo"});
    ASSERT_TRUE(listed) << listed.error().text;
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(listed->rfind("1: lo: <LOOPBACK,UP,LOWER_UP>", 0), 0u) << *listed;
}

TEST(Run, FailureCarriesTheTrimmedMessage) {
    auto deleted = run({"link", "del", "dev", "ctun0"});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), make_error(Kind::Other, "ip link del dev ctun0 failed: Cannot find device \"ctun0\""));
}

TEST(Run, SilentFailureEndsInTheColon) {
    support::standin("/usr/sbin", "ip", "#!/bin/sh\nexit 1\n");
    auto deleted = run({"link", "del", "dev", "ctun0"});
    ASSERT_FALSE(deleted);
    // With nothing on standard error the text still ends in a colon and a space, so code that
    // matches these messages must not count on a reason.
    EXPECT_EQ(deleted.error(), make_error(Kind::Other, "ip link del dev ctun0 failed: "));
}

TEST(Run, OutputThatIsNotUtf8IsReplaced) {
    // The octal escapes make the bytes FF, C0 and FE, which cannot occur in UTF-8. exit $1 lets
    // one script serve both cases: argument 0 succeeds, 1 fails.
    support::standin("/usr/sbin", "ip", "#!/bin/sh\nprintf 'a\\377b\\300\\n'\nprintf '\\376oops\\n' >&2\nexit $1\n");
    auto listed = run({"0"});
    ASSERT_TRUE(listed) << listed.error().text;
    // Each bad byte becomes U+FFFD, EF BF BD in UTF-8. The literal is split because a hexadecimal
    // escape swallows the hex digits after it, and the b would join \xBD.
    EXPECT_EQ(*listed,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\n");
    auto failed = run({"1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "ip 1 failed: \xEF\xBF\xBDoops");
}

TEST(Run, FallsBackToTheNextCandidate) {
    support::hide("/usr/sbin", "ip");
    support::standin("/usr/bin", "ip", "#!/bin/sh\necho \"third $*\"\n");
    auto listed = run({"x", "y"});
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(*listed, "third x y\n");
}

TEST(Run, MissingIpStartsNothing) {
    // /sbin and /bin lead into /usr here: these two cover all four places.
    support::hide("/usr/sbin", "ip");
    support::hide("/usr/bin", "ip");
    const Error missing = make_error(Kind::NotFound, "iproute2's ip is not installed");
    auto listed = run({"link", "show"});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), missing);
    const std::vector<std::string> lines = {"link show"};
    auto batched = batch(lines);
    ASSERT_FALSE(batched);
    EXPECT_EQ(batched.error(), missing);
    // An empty batch succeeds even with no ip to find, so emptiness has to be settled before a
    // failed look-up is reported.
    EXPECT_TRUE(batch({}));
}

TEST(Batch, EmptyStartsNothing) {
    support::TempDir dir;
    support::standin("/usr/sbin", "ip", "#!/bin/sh\ntouch " + (dir / "ran").string() + "\n");
    EXPECT_TRUE(batch({}));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Batch, SendsLinesJoinedByNewlinesWithoutALastOne) {
    support::TempDir dir;
    support::standin(
        "/usr/sbin", "ip",
        "#!/bin/sh\necho \"$*\" > " + (dir / "args").string() + "\ncat > " + (dir / "input").string() + "\n");
    const std::vector<std::string> lines = {"link show", "addr show"};
    ASSERT_TRUE(batch(lines));
    // With -batch - ip reads commands from standard input, and -force makes it go on after one
    // that fails.
    EXPECT_EQ(support::read_file(dir / "args"), "-force -batch -\n");
    EXPECT_EQ(support::read_file(dir / "input"), "link show\naddr show");
}

TEST(Batch, EveryLineIsTriedAndOneFailureFailsTheRun) {
    // The middle line names a device that does not exist. v1 being up afterwards shows that the
    // third line ran after the second had failed.
    const std::vector<std::string> lines = {"link add name v1 type veth peer name v2", "link set dev nowhere up",
                                            "link set dev v1 up"};
    auto batched = batch(lines);
    ASSERT_FALSE(batched);
    EXPECT_EQ(batched.error().kind, Kind::Other);
    // Compares the start alone, since ip may print more about the failed command after its first
    // message.
    EXPECT_EQ(batched.error().text.rfind("ip -batch failed: Cannot find device \"nowhere\"", 0), 0u)
        << batched.error().text;
    EXPECT_NE(support::must("ip -o link show v1").find(",UP"), std::string::npos);
}

}  // namespace
