// corvane-tunnel-ctl as a process against a scripted helper: what it sends,
// what it prints, when it closes, and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "seqpacket.hpp"
#include "support.hpp"
#include "wire.hpp"

// Runs the built command-line tool as a child process and checks the bytes it prints, its exit
// status and the requests it sends. A thread in the test process plays the helper: it speaks the
// real wire encoding over a seqpacket socket in a temporary directory, records what arrives and
// answers from a script. Tests that use this helper create it before the child, so the socket is
// already bound when the child starts, and the child is destroyed first, so the helper's thread is
// not left waiting on a live connection. Output is read after the child has ended, from files or a
// pseudo-terminal.
extern char** environ;

namespace {

namespace wire = tunnel::wire;
namespace seqpacket = tunnel::seqpacket;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so these two helpers take only literals that are
// known to parse.
tunnel::Ipv4 v4(std::string_view t) { return *tunnel::parse_ipv4(t); }
tunnel::Ipv6 v6(std::string_view t) { return *tunnel::parse_ipv6(t); }

// What the scripted helper does with one request.
struct Answer {
    wire::Reply reply;
    // When false, the reply goes out with no descriptor at all, which is how a malformed created
    // reply is staged.
    bool pass_fd = false;       // attach a descriptor, as for a created device
    // The reply is still sent first, so the tool sees a normal answer and then the end of the
    // connection.
    bool then_hang_up = false;  // close the connection after this reply
};

// One connection, served on a thread: every request is recorded and answered
// by the script.
class FakeHelper {
   public:
    using Script = std::function<Answer(const wire::Request&)>;

    // Not `admitted`, the connection is closed unread at once, as the helper
    // does with one over its limits.
    FakeHelper(const std::filesystem::path& path, Script script, bool admitted = true)
        : script_(std::move(script)), admitted_(admitted) {
        // Binding happens here on the test's thread, not in serve(), so the socket already exists
        // when the constructor returns and a child started next can connect without a race.
        auto listener = seqpacket::Listener::bind(path.string());
        EXPECT_TRUE(listener) << listener.error().text;
        // The listener moves into the closure and lives as long as the thread's function; the
        // lambda is mutable because serve() takes it by non-const reference. The thread starts in
        // the constructor body, after every member it uses has been initialised.
        thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve(l); });
    }
    // The join returns once serve() ends: the connection is over, or nobody connected within 10 s.
    // A tool that still holds its device would keep serve() in recv(), so a Ctl must be declared
    // after its helper and thereby be killed before this runs.
    ~FakeHelper() { thread_.join(); }

    // Waits until `count` requests came (at most 10 s) and returns them all.
    std::vector<wire::Request> requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The wait also ends when serve() is over, since no further request can come then. The
        // result may therefore hold fewer requests than asked for, or more if they arrived
        // already, and callers compare its size or content themselves.
        changed_.wait_for(lock, 10s, [&] { return requests_.size() >= count || over_; });
        return requests_;
    }

   private:
    void serve(seqpacket::Listener& listener) {
        auto accepted = listener.accept(10s);
        // The outer check is for an accept that failed, the inner one for a wait that ran out with
        // no connection. Only one connection is ever accepted, so a test that starts the tool
        // twice needs two helpers.
        if (accepted && *accepted && admitted_) {
            auto& socket = (*accepted)->socket;
            for (;;) {
                auto message = socket.recv();
                // A failed receive is the usual way out: the tool closed its end. Bytes that do
                // not decode end the session too, and are not recorded.
                if (!message) break;
                auto request = wire::Request::decode(message->bytes);
                if (!request) break;
                {
                    // The lock covers only the append, so the script and the send run without it.
                    // The request is announced before it is answered, so a test can wake up while
                    // the tool is still waiting for the reply.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                }
                changed_.notify_all();
                auto answer = script_(*request);
                // A descriptor of /dev/null plays the TUN device. It is attached only when the
                // answer asks for it; -1 sends the reply with none. The receiver gets a duplicate
                // of its own, so this one need not outlive the iteration.
                tunnel::Fd device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (!socket.send(wire::Reply::encode(answer.reply), answer.pass_fd ? device.get() : -1)) break;
                if (answer.then_hang_up) break;
            }
        }
        // Every path ends here, including a timed-out accept and a connection that was not
        // admitted. The flag is set under the mutex so that a waiter between testing its condition
        // and going to sleep cannot miss the notification. The accepted connection closes when
        // this function returns.
        std::lock_guard lock(mutex_);
        over_ = true;
        changed_.notify_all();
    }

    Script script_;
    bool admitted_ = true;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, like over_, because the serving thread appends while the test's thread
    // reads.
    std::vector<wire::Request> requests_;
    bool over_ = false;
    std::thread thread_;
};

// A pseudo-terminal in raw mode (no "\r" before "\n"): the tool's standard
// output or error on a terminal, as a person at one sees it.
class Terminal {
   public:
    Terminal() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal, and O_CLOEXEC keeps the child from inheriting the master side.
        master_ = tunnel::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(master_);
        EXPECT_EQ(::grantpt(master_.get()), 0);
        EXPECT_EQ(::unlockpt(master_.get()), 0);
        // ptsname returns a pointer to storage that a later call may overwrite, so the name is
        // copied at once.
        path_ = ::ptsname(master_.get());
        // The parent keeps a descriptor of its own, so that what the child
        // wrote stays readable after it is gone.
        slave_ = tunnel::Fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(slave_);
        // The current settings are read first because cfmakeraw changes only some of the flags and
        // leaves the rest as they were.
        termios raw{};
        EXPECT_EQ(::tcgetattr(slave_.get(), &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(slave_.get(), TCSANOW, &raw), 0);
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Everything written to it so far.
    [[nodiscard]] std::string text() const {
        ::fcntl(master_.get(), F_SETFL, O_NONBLOCK);
        std::string out;
        char buffer[4096];
        // The slave side stays open in this process, so a blocking read would hang once the buffer
        // is drained; in non-blocking mode it fails instead and ends the loop. Reading consumes
        // the output, so a second call returns only what was written since the first, and the text
        // is complete only after the child has ended.
        for (ssize_t n; (n = ::read(master_.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        return out;
    }

   private:
    tunnel::Fd master_;
    tunnel::Fd slave_;
    std::string path_;
};

// How the tool is started: more environment, and which of its output goes
// to a terminal instead of a file.
struct Start {
    std::vector<std::string> env;  // NAME=VALUE, over this process's environment
    // Borrowed, and used only while the Ctl is being constructed; null sends the stream to a file
    // in the test's directory.
    const Terminal* out = nullptr;
    const Terminal* err = nullptr;
};

// The tool as a child process with its output in files.
class Ctl {
   public:
    Ctl(const support::TempDir& dir, std::vector<std::string> args, const Start& start = {})
        : out_(dir / "out"), err_(dir / "err") {
        // The program path and the socket go in front of the test's own words, so a test lists
        // only what follows. This has to come before the argv loop, because inserting moves the
        // strings whose data pointers argv holds.
        args.insert(args.begin(), {CORVANE_CTL_BINARY, "--socket", (dir / "helper.sock").string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // An inherited variable is dropped when the test sets the same name, since a lookup would
        // otherwise find the old entry first. The compared prefix includes the "=": with TERM=dumb
        // it is "TERM=", which removes TERM=xterm but keeps TERMINFO=/x. Each entry in start.env
        // must therefore contain an "=".
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const bool replaced = std::ranges::any_of(
                start.env, [&](const std::string& s) { return entry.starts_with(s.substr(0, s.find('=') + 1)); });
            if (!replaced) env.emplace_back(entry);
        }
        env.insert(env.end(), start.env.begin(), start.env.end());
        // The pointers are taken only after env has its final size, because growing the vector
        // would leave them dangling.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens its own standard output and error by path. For a terminal this is the
        // slave side, so the tool finds a real terminal there. O_TRUNC lets several runs share one
        // directory without seeing each other's text.
        posix_spawn_file_actions_addopen(&actions, 1, start.out ? start.out->path().c_str() : out_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, start.err ? start.err->path().c_str() : err_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Ctl() {
        // Still positive only when wait() has not reaped the child, as after a failed assertion.
        // SIGKILL cannot be handled, so the blocking waitpid that follows returns soon.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] bool running() {
        int status = 0;
        // With WNOHANG, 0 means that the child exists and has not ended.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit status, or -1 when it did not end within 10 s.
    int wait() {
        // 1000 rounds of 10 ms make the 10 s limit. Polling keeps a tool that hangs from hanging
        // the test run.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process id may be reused once the child is reaped, so it is forgotten here
                // and the destructor will not signal a stranger.
                pid_ = -1;
                // Death by a signal is reported the way a shell does: SIGTERM, 15, gives 143. A
                // tool that dies of the signal instead of handling it thus cannot pass for an exit
                // status of 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    [[nodiscard]] std::string out() const { return support::read_file(out_); }
    [[nodiscard]] std::string err() const { return support::read_file(err_); }

   private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

// The IPv6 address comes before the IPv4 one here, the reverse of the command line. The tests pass
// no MTU, so comparing with this also pins the 1280 that the tool sends by itself.
const tunnel::DeviceSpec ctun0{"ctun0", v6("fd12:3456:789a::1"), v4("198.18.0.1"), 1280};

// Every request is granted; a route to 198.18.0.7 is held by somebody else.
Answer grant(const wire::Request& request) {
    // The inner true says the device got its IPv6 address; the outer one attaches a descriptor.
    if (std::holds_alternative<wire::Request::Open>(request.value)) return {{wire::Reply::Created{true}}, true};
    if (std::holds_alternative<wire::Request::Routes>(request.value))
        return {{wire::Reply::Held{{{v4("198.18.0.7")}, {}}}}};
    if (std::holds_alternative<wire::Request::Names>(request.value)) return {{wire::Reply::Named{false}}};
    return {{wire::Reply::Done{}}};
}

TEST(CtlProcess, HoldsTheDeviceUntilInterruptedThenCloses) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", grant);
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--route", "198.18.0.7", "--route",
                  "fd12:3456:789a::7", "--name", "www.office=198.18.0.7,fd12:3456:789a::7"});
    ASSERT_EQ(helper.requests(3).size(), 3u);
    // All three requests are in by now. The pause gives a tool that would wrongly exit after its
    // last reply time to do so before running() looks.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ctl.running()) << "the tool must hold the device";
    ctl.signal(SIGINT);
    EXPECT_EQ(ctl.wait(), 0) << ctl.err();

    auto requests = helper.requests(4);
    const std::vector<wire::Request> expected = {
        {wire::Request::Open{ctun0}},
        {wire::Request::Routes{"ctun0", {{v4("198.18.0.7")}, {v6("fd12:3456:789a::7")}}}},
        {wire::Request::Names{{{"www", "office", v4("198.18.0.7"), v6("fd12:3456:789a::7")}}}},
        {wire::Request::Close{"ctun0"}},
    };
    EXPECT_EQ(requests, expected);
    // The count is what was asked minus what was held: two routes, one withheld, so "1 of 2". The
    // held address is reported as a notice on standard output and does not change the exit status.
    EXPECT_EQ(ctl.out(),
              "opened ctun0 with 198.18.0.1 and fd12:3456:789a::1\n"
              "ctun0 routes 1 of 2 addresses; withheld: Another user or program on this computer already uses "
              "198.18.0.7\n"
              "asked for www.office.corvane; systemd-resolved does not send .corvane names to the helper; "
              "127.83.72.1 answers them\n"
              "closed ctun0\n");
    EXPECT_EQ(ctl.err(), "");
}

TEST(CtlProcess, SigtermClosesToo) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", grant);
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"});
    ASSERT_EQ(helper.requests(1).size(), 1u);
    // The Open is recorded before it is answered, so this signal may reach the tool while it still
    // waits for the reply. The expected result is the same either way: the device is reported as
    // opened and then closed.
    ctl.signal(SIGTERM);
    EXPECT_EQ(ctl.wait(), 0);
    EXPECT_EQ(helper.requests(2).size(), 2u);
    EXPECT_EQ(ctl.out(), "opened ctun0 with 198.18.0.1 and fd12:3456:789a::1\nclosed ctun0\n");
}

TEST(CtlProcess, RefusalExitsWithTheHelpersText) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request&) -> Answer {
        return {{wire::Reply::Refused{tunnel::Kind::PermissionDenied,
                                      "this user holds the most devices the helper allows"}}};
    });
    // The --route gives the tool something it could send next, so that a single recorded request
    // shows it stopped at the refusal.
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--route", "198.18.0.7"});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(helper.requests(1).size(), 1u) << "nothing follows a refused open";
    EXPECT_EQ(ctl.out(), "");
    EXPECT_EQ(ctl.err(),
              "corvane-tunnel-ctl: open ctun0 refused (code 3, permission denied): this user holds the most devices "
              "the helper allows\n");
}

TEST(CtlProcess, JsonWithoutWaiting) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", grant);
    // With --no-wait the tool closes the device by itself, so no signal is needed. --names-none
    // sends an empty set of names, which is a request of its own and gets a line in the output,
    // one JSON object per reply.
    Ctl ctl(dir, {"--json", "--no-wait", "open", "ctun0", "198.18.0.1", "fd12:3456:789a::1", "--names-none"});
    EXPECT_EQ(ctl.wait(), 0) << ctl.err();
    EXPECT_EQ(
        ctl.out(),
        R"({"device":"ctun0","ipv6":true,"mtu":1280,"ok":true,"reply":"created","request":"open","v4":"198.18.0.1","v6":"fd12:3456:789a::1"})"
        "\n"
        R"({"answering":false,"names":[],"ok":true,"reply":"named","request":"names"})"
        "\n"
        R"({"device":"ctun0","ok":true,"reply":"done","request":"close"})"
        "\n");
}

TEST(CtlProcess, TheHelperGoingAwayEndsIt) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request& request) {
        auto answer = grant(request);
        // The open itself is granted, descriptor included, so the failure seen is the loss of a
        // connection that was already holding a device.
        answer.then_hang_up = true;
        return answer;
    });
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(ctl.err(), "corvane-tunnel-ctl: the helper closed the connection; the device is gone\n");
}

TEST(CtlProcess, CreatedWithoutDescriptorIsTrouble) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request&) -> Answer { return {{wire::Reply::Created{}}}; });
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(ctl.err(), "corvane-tunnel-ctl: the helper's created reply came without exactly one descriptor\n");
}

TEST(CtlProcess, AConnectionClosedBeforeAnyReplyIsTheAdmissionLimit) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", grant, false);
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"});
    EXPECT_EQ(ctl.wait(), 1);
    // Only the beginning is compared; what follows the opening parenthesis is left open.
    EXPECT_THAT(ctl.err(), testing::StartsWith("corvane-tunnel-ctl: no reply from the helper: it closed the "
                                               "connection before any reply, as it does with a connection over its "
                                               "limit of 8 per user and 64 in all; close another connection of "
                                               "yours, or try again later ("));
}

TEST(CtlProcess, AValueThatBreaksARuleIsNamedBeforeTheHelperIsAsked) {
    support::TempDir dir;
    // A bare listener is used because a FakeHelper that nobody connects to would hold up the test
    // for its 10 s accept timeout.
    auto listener = seqpacket::Listener::bind((dir / "helper.sock").string());
    ASSERT_TRUE(listener);
    Ctl ctl(dir, {"open", "ctun0", "198.17.0.1", "fd12:3456:789a::1"});
    EXPECT_EQ(ctl.wait(), 2);
    EXPECT_EQ(ctl.err(), "corvane-tunnel-ctl: 198.17.0.1 is outside 198.18.0.0/15\n");
    // A connection made by the tool would still be queued at the listener after the tool has
    // exited, so looking once without waiting is enough.
    auto connected = listener->accept(0ms);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(*connected) << "the tool connected to the helper";
}

TEST(CtlProcess, UncheckedTheHelperJudges) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request&) -> Answer {
        return {
            {wire::Reply::Refused{tunnel::Kind::InvalidInput, "an address lies outside the tunnel address ranges"}}};
    });
    // The same address as in the test before, but now it reaches the helper, and the exit status
    // is 1 for a refusal instead of 2 for a bad command line.
    Ctl ctl(dir, {"--unchecked", "open", "ctun0", "198.17.0.1", "fd12:3456:789a::1"});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(helper.requests(1).size(), 1u);
    EXPECT_EQ(ctl.err(),
              "corvane-tunnel-ctl: open ctun0 refused (code 1, invalid input): an address lies outside the tunnel "
              "address ranges\n");
}

TEST(CtlProcess, HelpAndVersionOnStandardOutput) {
    support::TempDir dir;
    for (const char* arg : {"help", "--help"}) {
        // Nothing listens in this directory, so these runs also show that help needs no helper.
        Ctl ctl(dir, {arg});
        EXPECT_EQ(ctl.wait(), 0) << arg;
        EXPECT_TRUE(ctl.out().starts_with("usage: corvane-tunnel-ctl ")) << arg;
        EXPECT_EQ(ctl.err(), "") << arg;
    }
    Ctl ctl(dir, {"--version"});
    EXPECT_EQ(ctl.wait(), 0);
    EXPECT_EQ(ctl.out(), "corvane-tunnel-ctl (corvane-tunnel-helper) " CORVANE_VERSION "\n");
}

// The installed completion, loaded on demand by bash-completion as an
// interactive shell would load it, and what it offers for a few lines: each
// command's own options, --json's values, and the devices the helper lists.
TEST(CtlCompletion, InstalledWhereBashCompletionLoadsIt) {
    support::TempDir dir;
    const auto prefix = dir / "prefix";
    support::must(fmt::format("'{}' --install '{}' --prefix '{}' --component ctl >/dev/null", CORVANE_CMAKE,
                              CORVANE_BUILD_DIR, prefix.string()));
    ASSERT_TRUE(std::filesystem::exists(prefix / "share/bash-completion/completions/corvane-tunnel-ctl"));
    // A plain empty file, there only so that completing a path that ends in "he" has something to
    // find.
    support::write_file(dir / "helper.sock", "");
    // The words as readline splits them ("=" is a word of its own), and the
    // line they came from.
    support::write_file(dir / "complete", R"(source /usr/share/bash-completion/bash_completion
XDG_DATA_DIRS=$1/share; PATH=$1/bin:$PATH; shift
__load_completion corvane-tunnel-ctl || exit 3
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE=$1; shift; before=
for w; do if [[ $w == = || $before == = ]]; then COMP_LINE+=$w; else COMP_LINE+=" $w"; fi; before=$w; done
COMP_POINT=${#COMP_LINE}
_corvane_tunnel_ctl corvane-tunnel-ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)");
    const std::string sock = (dir / "he").string();
    const std::string found = (dir / "helper.sock").string() + "\n";
    // A helper that holds two devices of this user, at a socket of its own.
    support::TempDir other;
    const auto listing = other / "helper.sock";
    const std::string at = listing.string();
    struct Case {
        // What follows the program name on the line; the last word is the one being completed, and
        // it may be empty.
        std::vector<std::string> words;
        // One candidate per line. The script's printf still prints one newline for an empty list,
        // so "\n" stands for no offer at all.
        std::string offered;
        bool asks = false;  // the completion asks the helper for its devices
    };
    // The same prefix is tried in several places because the offer depends on the command: --no-l
    // gives --no-legend before any command, but nothing after open. An option and its value are
    // tried both as two words and with "=" between them.
    const Case cases[] = {
        {{""}, "open\nstatus\nhelp\n"},
        {{"--json", "h"}, "help\n"},
        {{"st"}, "status\n"},
        {{"--so"}, "--socket\n"},
        {{"--no-l"}, "--no-legend\n"},
        {{"open", "ctun0", "--ro"}, "--route\n--routes-none\n"},
        {{"open", "--no-l"}, "\n"},
        {{"status", "--"}, "--socket\n--json=\n--no-color\n--timeout\n--help\n--version\n--no-legend\n"},
        {{"status", "ctun0", "--no-"}, "--no-color\n--no-legend\n"},
        {{"status", "--no-w"}, "\n"},
        {{"--json", "=", ""}, "short\npretty\n"},
        {{"status", "--json", "=", "p"}, "pretty\n"},
        {{"--socket", sock}, found},
        {{"--socket", "=", sock}, found},
        {{"--timeout", ""}, "\n"},
        {{"open", ""}, "\n"},
        {{"--", "-"}, "\n"},
        {{"--socket", at, "status", ""}, "ctun0\nctunbob\n", true},
        {{"--socket", "=", at, "--no-legend", "status", "ctunb"}, "ctunbob\n", true},
        {{"status", "--socket", at, "--json", ""}, "ctun0\nctunbob\n", true},
        {{"--socket", at, "status", "ctun0", ""}, "\n"},                   // status takes one device
        {{"--socket", (dir / "none.sock").string(), "status", ""}, "\n"},  // no helper: nothing
    };
    const wire::Reply::Listed two{
        true,
        false,
        0,
        {{"ctun0", 4000, 3, v4("198.18.0.1"), v6("fd00::1"), 1280, true, wire::Mark::Nft, 1, 0, 0},
         {"ctunbob", 4000, 3, v4("198.18.0.3"), v6("fd00:3::1"), 1280, true, wire::Mark::Nft, 0, 0, 0}}};
    for (const auto& c : cases) {
        // Created only for the cases that ask, since an unused helper would wait 10 s for a
        // connection. It serves a single connection, so each of those cases gets a new one.
        std::optional<FakeHelper> helper;
        if (c.asks) helper.emplace(listing, [&](const wire::Request&) { return Answer{{two}}; });
        std::string line =
            fmt::format("bash '{}' '{}' corvane-tunnel-ctl", (dir / "complete").string(), prefix.string());
        // Single quotes keep an empty word as an argument of its own; a word must not contain a
        // single quote itself.
        for (const auto& word : c.words) line += " '" + word + "'";
        EXPECT_EQ(support::must(line), c.offered) << line;
        if (helper) {
            EXPECT_EQ(helper->requests(1), std::vector<wire::Request>{{wire::Request::List{}}}) << line;
        }
    }
}

TEST(CtlProcess, WrongCommandLine) {
    support::TempDir dir;
    Ctl ctl(dir, {"open", "ctun0"});
    EXPECT_EQ(ctl.wait(), 2);
    EXPECT_TRUE(
        ctl.err().starts_with("corvane-tunnel-ctl: open needs a device name, an IPv4 address and an IPv6 "
                              "address\nusage: corvane-tunnel-ctl "))
        << ctl.err();
}

TEST(CtlProcess, StatusListsWhatTheHelperHolds) {
    // The leading values say that systemd-resolved does not send the names, that the list is only
    // the caller's own, and that no firewall withdrawals are pending. The last three of the device
    // are its IPv4 routes, IPv6 routes and names, shown as "1/0" and "0".
    const wire::Reply::Listed listed{
        false, false, 0, {{"ctun0", 4000, 3, v4("198.18.0.1"), v6("fd00::1"), 1280, true, wire::Mark::Nft, 1, 0, 0}}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"status"},
         0,
         "DEVICE  UID CONN IPV4       IPV6     MTU V6  FIREWALL ROUTES NAMES\n"
         "ctun0  4000    3 198.18.0.1 fd00::1 1280 yes nft      1/0        0\n\n"
         "1 device listed, only your own; systemd-resolved does not send .corvane names to the helper\n",
         ""},
        {{"status", "ctun0", "--json"},
         0,
         R"({"connection":3,"device":"ctun0","firewall":"nft","ipv6":true,"mtu":1280,"names":0,"routes4":1,)"
         R"("routes6":0,"uid":4000,"v4":"198.18.0.1","v6":"fd00::1"})"
         "\n",
         ""},
        {{"status", "ctun7"}, 1, "", "corvane-tunnel-ctl: no device \"ctun7\" among those you may see\n"},
        {{"status", "--no-legend"}, 0, "ctun0 4000 3 198.18.0.1 fd00::1 1280 yes nft 1/0 0\n", ""},
        {{"--json=pretty", "status", "ctun0"},
         0,
         "{\n  \"connection\": 3,\n  \"device\": \"ctun0\",\n  \"firewall\": \"nft\",\n  \"ipv6\": true,\n"
         "  \"mtu\": 1280,\n  \"names\": 0,\n  \"routes4\": 1,\n  \"routes6\": 0,\n  \"uid\": 4000,\n"
         "  \"v4\": \"198.18.0.1\",\n  \"v6\": \"fd00::1\"\n}\n",
         ""},
        {{"--json=short", "status", "ctun0"},
         0,
         R"({"connection":3,"device":"ctun0","firewall":"nft","ipv6":true,"mtu":1280,"names":0,"routes4":1,)"
         R"("routes6":0,"uid":4000,"v4":"198.18.0.1","v6":"fd00::1"})"
         "\n",
         ""},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        FakeHelper helper(dir / "helper.sock", [&](const wire::Request&) { return Answer{{listed}}; });
        Ctl ctl(dir, c.args);
        EXPECT_EQ(ctl.wait(), c.status) << c.args[0];
        EXPECT_EQ(ctl.out(), c.out);
        EXPECT_EQ(ctl.err(), c.err);
        // The request is the same for every case, even with a device name on the command line: the
        // tool picks the device out of the full list itself, which is why ctun7 fails only after
        // the helper was asked.
        EXPECT_EQ(helper.requests(1), std::vector<wire::Request>{{wire::Request::List{}}});
    }
}

TEST(CtlProcess, StatusFromAHelperWithoutList) {
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request&) {
        // A refusal of kind Other followed by a hang-up is how a helper that does not know the
        // request reacts. The tool must turn that pair into a plain message instead of repeating
        // the helper's sentence.
        return Answer{{wire::Reply::Refused{tunnel::Kind::Other, "a request has an unknown kind"}}, false, true};
    });
    Ctl ctl(dir, {"status"});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(ctl.err(), "corvane-tunnel-ctl: this helper does not support List\n");
}

}  // namespace

namespace {

// A socket file that nobody listens at, as a helper that died leaves it.
void stale_socket(const std::filesystem::path& path) {
    // The descriptor is bound but never listens and is closed on return, while the file stays
    // behind. Connecting to it is refused, a different error from a path that does not exist.
    tunnel::Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed, so the copied path ends in a NUL as long as it is shorter than
    // sun_path.
    std::ranges::copy(path.string(), a.sun_path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
}

// Every way the tool ends, one exit status each, so that a script can tell
// them apart: done, refused or failed, a wrong line, and no helper at all.
TEST(CtlProcess, ExitStatusPerCase) {
    enum class There { Nothing, StaleSocket, Helper };
    const Answer refused{{wire::Reply::Refused{tunnel::Kind::PermissionDenied, "no"}}};
    struct Case {
        std::vector<std::string> args;
        There there;
        std::optional<Answer> answer;  // every reply of the helper; none: grant
        int status;
        std::string err_start;
    };
    const std::vector<std::string> open = {"--no-wait", "open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"};
    // The wrong command lines run with no helper there and still expect 2, not 3, so the line must
    // be judged before the tool connects. An empty list is a success for a plain status but a
    // failure when a device was named.
    const Case cases[] = {
        {open, There::Helper, std::nullopt, 0, ""},
        {{"status"}, There::Helper, Answer{{wire::Reply::Listed{}}}, 0, ""},
        {open, There::Helper, refused, 1, "corvane-tunnel-ctl: open ctun0 refused (code 3, permission denied): no"},
        {{"status", "ctun0"}, There::Helper, Answer{{wire::Reply::Listed{}}}, 1, "corvane-tunnel-ctl: no device"},
        {{"open", "ctun0"}, There::Nothing, std::nullopt, 2, "corvane-tunnel-ctl: open needs"},
        {{"status", "--json=long"}, There::Nothing, std::nullopt, 2, "corvane-tunnel-ctl: --json wants"},
        {open, There::Nothing, std::nullopt, 3, "corvane-tunnel-ctl: cannot reach the helper at "},
        {{"status"}, There::Nothing, std::nullopt, 3, "corvane-tunnel-ctl: cannot reach the helper at "},
        {open, There::StaleSocket, std::nullopt, 3, "corvane-tunnel-ctl: cannot reach the helper at "},
        {{"status"}, There::StaleSocket, std::nullopt, 3, "corvane-tunnel-ctl: cannot reach the helper at "},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        std::optional<FakeHelper> helper;
        // The script refers to the loop's current case, which is valid because the helper is
        // destroyed, and its thread joined, within the same iteration.
        if (c.there == There::Helper)
            helper.emplace(dir / "helper.sock",
                           [&](const wire::Request& r) { return c.answer ? *c.answer : grant(r); });
        if (c.there == There::StaleSocket) stale_socket(dir / "helper.sock");
        Ctl ctl(dir, c.args);
        EXPECT_EQ(ctl.wait(), c.status) << c.args[0] << " " << c.args.back() << ": " << ctl.err();
        // An empty expected start matches any text, so the successful cases need the separate
        // check for empty output below.
        EXPECT_TRUE(ctl.err().starts_with(c.err_start)) << ctl.err();
        if (c.status == 0) {
            EXPECT_EQ(ctl.err(), "");
        }
    }
}

// Colour only on a terminal, only when nothing says no, and only in the
// headings and the states; elsewhere the same bytes as in a file.
TEST(CtlProcess, ColourOnATerminalOnly) {
    // The device has no IPv6 address here, so that the V6 column holds a "no", the state that gets
    // a colour.
    const wire::Reply::Listed listed{
        true, false, 0, {{"ctun0", 4000, 3, v4("198.18.0.1"), v6("fd00::1"), 1280, false, wire::Mark::Nft, 1, 0, 0}}};
    const std::string plain =
        "DEVICE  UID CONN IPV4       IPV6     MTU V6 FIREWALL ROUTES NAMES\n"
        "ctun0  4000    3 198.18.0.1 fd00::1 1280 no nft      1/0        0\n\n"
        "1 device listed, only your own; systemd-resolved sends .corvane names to the helper\n";
    // The same layout as the plain text: escape sequences take no room on the screen, so the
    // padding must be worked out from the visible characters alone.
    const std::string coloured =
        "\033[1mDEVICE  UID CONN IPV4       IPV6     MTU V6 FIREWALL ROUTES NAMES\033[0m\n"
        "ctun0  4000    3 198.18.0.1 fd00::1 1280 \033[33mno\033[0m nft      1/0        0\n\n"
        "1 device listed, only your own; systemd-resolved sends .corvane names to the helper\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool terminal;
        std::string out;
    };
    const Case cases[] = {
        {{"status"}, {"TERM=xterm-256color"}, true, coloured},
        {{"status"}, {"TERM=xterm-256color", "NO_COLOR="}, true, coloured},
        {{"status"}, {"TERM=xterm-256color"}, false, plain},
        {{"status"}, {"TERM=xterm-256color", "NO_COLOR=1"}, true, plain},
        {{"status", "--no-color"}, {"TERM=xterm-256color"}, true, plain},
        {{"status"}, {"TERM=dumb"}, true, plain},
        {{"--json", "status", "ctun0"},
         {"TERM=xterm-256color"},
         true,
         R"({"connection":3,"device":"ctun0","firewall":"nft","ipv6":false,"mtu":1280,"names":0,"routes4":1,)"
         R"("routes6":0,"uid":4000,"v4":"198.18.0.1","v6":"fd00::1"})"
         "\n"},
    };
    for (const auto& c : cases) {
        support::TempDir dir;
        FakeHelper helper(dir / "helper.sock", [&](const wire::Request&) { return Answer{{listed}}; });
        Terminal terminal;
        // Only standard output may go to the terminal here; standard error stays in its file,
        // where the failure message can read it.
        Ctl ctl(dir, c.args, {c.env, c.terminal ? &terminal : nullptr});
        EXPECT_EQ(ctl.wait(), 0) << ctl.err();
        EXPECT_EQ(c.terminal ? terminal.text() : ctl.out(), c.out) << c.args.back() << " " << c.env.back();
    }

    // A refusal on a terminal: the state coloured, and standard output left as it is.
    support::TempDir dir;
    FakeHelper helper(dir / "helper.sock", [](const wire::Request&) {
        return Answer{{wire::Reply::Refused{tunnel::Kind::PermissionDenied, "no"}}};
    });
    Terminal terminal;
    // Standard error is the terminal and standard output a file, so the coloured refusal shows
    // that colour does not depend on standard output being a terminal.
    Ctl ctl(dir, {"open", "ctun0", "198.18.0.1", "fd12:3456:789a::1"}, {{"TERM=xterm"}, nullptr, &terminal});
    EXPECT_EQ(ctl.wait(), 1);
    EXPECT_EQ(terminal.text(),
              "corvane-tunnel-ctl: open ctun0 \033[1;31mrefused\033[0m (code 3, permission denied): no\n");
    EXPECT_EQ(ctl.out(), "");
}

}  // namespace
