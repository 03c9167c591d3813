#include "options.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "serve.hpp"

namespace helper {
namespace {

// Spelled out here instead of being taken from `usage_text`, so that a change to the usage line
// shows up as a failure.
constexpr const char* USAGE =
    "usage: corvane-tunnel-helper [--socket <path>] [--no-firewall] [--no-resolved] [--sweep]\n";

TEST(Options, Accepted) {
    struct Case {
        std::vector<std::string_view> args;
        Options expected;
    };
    const Options defaults;
    // Each case names only the fields it changes, yet the comparison covers them all, so an option
    // that altered another field would fail.
    auto with = [&](auto change) {
        Options o = defaults;
        change(o);
        return o;
    };
    const Case cases[] = {
        {{}, defaults},
        {{"--sweep"}, with([](auto& o) { o.sweep_only = true; })},
        {{"--no-firewall", "--no-resolved"}, with([](auto& o) {
             o.use_firewall = false;
             o.use_resolved = false;
         })},
        {{"--socket", "--sweep"}, with([](auto& o) { o.socket_path = "--sweep"; })},
        {{"--socket", "/a", "--socket", "/b"}, with([](auto& o) { o.socket_path = "/b"; })},
        {{"--sweep", "--sweep", "--no-firewall", "--no-firewall"}, with([](auto& o) {
             o.sweep_only = true;
             o.use_firewall = false;
         })},
        {{"--socket", "/run/\xff.sock"}, with([](auto& o) { o.socket_path = "/run/\xff.sock"; })},
        {{"--socket", ""}, with([](auto& o) { o.socket_path = ""; })},
    };
    // The table is built from `defaults` itself and would pass whatever its values were, so they
    // are pinned here.
    EXPECT_EQ(defaults.socket_path, "/run/corvane-tunnel/helper.sock");
    EXPECT_TRUE(defaults.use_firewall && defaults.use_resolved && !defaults.sweep_only);
    for (const auto& c : cases) {
        auto parsed = parse_options(c.args);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

struct Spawned {
    int status = -1;
    std::vector<std::string> err_writes;  // one entry per write(2)
    std::string out;
};

// Runs the helper's start-up with these raw arguments in a child of this
// process (the binary's main adds nothing to a refused command line; the
// end-to-end tier runs the binary itself). Standard error is a seqpacket
// socket, so each write the helper makes arrives as one message.
Spawned run_helper(const std::vector<std::string>& args) {
    int err[2];
    int out[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> strings{"corvane-tunnel-helper"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::dup2(out[1], 1);
        ::_exit(helper::run(static_cast<int>(strings.size()), argv.data()));
    }
    EXPECT_GT(pid, 0);
    ::close(err[1]);
    ::close(out[1]);
    Spawned s;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(err[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        s.err_writes.emplace_back(buffer, n);
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) s.out.append(buffer, n);
    ::close(err[0]);
    ::close(out[0]);
    return s;
}

TEST(Options, WrongCommandLinesGiveTheUsageInOneWrite) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Invalid bytes come out as U+FFFD, the bytes ef bf bd: in "\xc3\x28" only the first byte is
    // replaced and the '(' survives. The literals are split before "b" because it would otherwise
    // be read as another hex digit of the escape. With several mistakes the leftmost is reported,
    // so "--bogus" wins over the missing path.
    const Case cases[] = {
        {{"--help"}, "unknown argument --help"},
        {{"--sweep=1"}, "unknown argument --sweep=1"},
        {{"--SWEEP"}, "unknown argument --SWEEP"},
        {{"-s"}, "unknown argument -s"},
        {{""}, "unknown argument "},
        {{"--socket"}, "--socket needs a path"},
        {{"--no-firewall", "--socket"}, "--socket needs a path"},
        {{"--sweep", "--bogus", "--socket"}, "unknown argument --bogus"},
        {{"--socket", "/a", "x"}, "unknown argument x"},
        {{"a\xff"
          "b"},
         "unknown argument a\xef\xbf\xbd"
         "b"},
        {{"\xc3\x28"}, "unknown argument \xef\xbf\xbd("},
        {{"--sweep\xe2\x80"}, "unknown argument --sweep\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        const std::string expected = "corvane-tunnel-helper: " + c.message + "\n" + USAGE;
        std::vector<std::string_view> views(c.args.begin(), c.args.end());
        auto parsed = parse_options(views);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error(), expected);

        const Spawned s = run_helper(c.args);
        EXPECT_EQ(s.status, 2) << c.message;
        // A message built from several writes would arrive as several entries and fail here, even
        // with the right text.
        ASSERT_EQ(s.err_writes.size(), 1u) << c.message;
        EXPECT_EQ(s.err_writes[0], expected);
        EXPECT_EQ(s.out, "");
    }
}

}  // namespace
}  // namespace helper
