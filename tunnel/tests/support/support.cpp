/*
 * Runs shell commands for tests by way of files in a temporary directory, and replaces or hides
 * programs through a separate helper script. standin() and hide() go through must(), which goes
 * through sh(), so a failing step is reported against the current test with its output.
 * PeriodicAlarm stands apart: it takes over SIGALRM and the real-time timer of the whole process
 * until it is destroyed.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace support {

namespace fs = std::filesystem;

namespace {

fs::path temp_root() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; it would otherwise give a path relative to the working
    // directory.
    return dir && *dir ? fs::path(dir) : fs::path("/tmp");
}

// Inside single quotes only the quote itself is special, so it closes, adds an escaped quote and
// reopens: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// The command is run from a file, so it needs no quoting; only the paths do.
Run sh(const std::string& command, std::string_view input) {
    TempDir dir;
    write_file(dir / "in", input);
    write_file(dir / "cmd", command);
    const std::string line = "/bin/sh " + quote(dir / "cmd") + " <" + quote(dir / "in") + " >" +
                             quote(dir / "out") + " 2>" + quote(dir / "err");
    const int raw = std::system(line.c_str());
    Run run;
    // Exit 3 gives 3 and SIGKILL gives 128 + 9 = 137; if neither case holds, status stays -1.
    if (WIFEXITED(raw))
        run.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        run.status = 128 + WTERMSIG(raw);
    run.out = read_file(dir / "out");
    run.err = read_file(dir / "err");
    return run;
}

std::string must(const std::string& command) {
    Run run = sh(command);
    EXPECT_EQ(run.status, 0) << command << "\nstdout: " << run.out << "\nstderr: " << run.err;
    return run.out;
}

TempDir::TempDir() {
    std::string pattern = (temp_root() / "corvane-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed under " << temp_root();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view text, unsigned mode) {
    {
        // The inner scope closes the stream, so the text is flushed before the mode changes.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string support_file(std::string_view name) {
    std::string path = CORVANE_SUPPORT_DIR;
    path += '/';
    path.append(name);
    return path;
}

void standin(const std::string& dir, const std::string& name, std::string_view script) {
    ASSERT_TRUE(in_private_namespaces()) << "stand-ins only inside private namespaces";
    TempDir tmp;
    write_file(tmp / name, script, 0755);
    // The script in tmp lasts only until this function returns; must() waits for the helper first.
    must(quote(support_file("standin")) + " " + quote(dir) + " " + quote(name + "=" + (tmp / name).string()));
}

void hide(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(in_private_namespaces()) << "stand-ins only inside private namespaces";
    must(quote(support_file("standin")) + " " + quote(dir) + " " + quote("-" + name));
}

bool in_private_namespaces() {
    // nsrun makes this process part of a pid namespace whose first process is
    // its shell, and puts TMPDIR on the private /run.
    const char* dir = std::getenv("TMPDIR");
    // The arguments in cmdline are separated by NUL bytes, which std::string's find searches past.
    return ::getpid() != 1 && dir != nullptr && std::string_view(dir) == "/run/tmp" &&
           fs::exists("/proc/1/cmdline") && read_file("/proc/1/cmdline").find("nsrun") != std::string::npos;
}

}  // namespace support

namespace support {

// The handler goes in before the timer starts, because SIGALRM's default action ends the process.
// sa_flags stays zero, without SA_RESTART, so that blocking calls return EINTR.
PeriodicAlarm::PeriodicAlarm(std::chrono::milliseconds period) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &old_);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
    // tv_usec must stay below a million: 1500 ms becomes 1 s and 500000 us.
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    const itimerval timer{tv, tv};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

PeriodicAlarm::~PeriodicAlarm() {
    // The timer stops before the old action returns, or a late tick could reach it.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
}

}  // namespace support
