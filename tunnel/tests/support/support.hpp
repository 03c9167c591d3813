// Helpers shared by the host and end-to-end tests: shell commands with their
// output, temporary directories, stand-in programs at fixed paths.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

struct Run {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `/bin/sh -c command` with the given standard input and waits for it.
Run sh(const std::string& command, std::string_view input = {});

// sh() that must succeed: fails the current test otherwise and returns its output.
std::string must(const std::string& command);

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `text` to `path` (created or truncated).
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

// Places a stand-in program with the given script at dir/name, through an
// overlay over dir in this test's private mount namespace.
void standin(const std::string& dir, const std::string& name, std::string_view script);
// Hides dir/name (an overlay whiteout).
void hide(const std::string& dir, const std::string& name);

// Path of a file in tests/support.
std::string support_file(std::string_view name);

// SIGALRM every `period` while it lives, to a handler that does nothing, so
// that a blocking call of a process with no other thread sees EINTR at each.
class PeriodicAlarm {
public:
    explicit PeriodicAlarm(std::chrono::milliseconds period);
    ~PeriodicAlarm();
    PeriodicAlarm(const PeriodicAlarm&) = delete;
    PeriodicAlarm& operator=(const PeriodicAlarm&) = delete;

private:
    struct sigaction old_ {};
};

// True inside the private namespaces that nsrun makes (host and e2e tests).
bool in_private_namespaces();

}  // namespace support
