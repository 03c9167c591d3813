/*
 * Points standard error at a pipe for the length of one log_line call and reads the bytes back, so
 * the test compares exactly what was written.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tunnel {
namespace {


// Captures what log_line writes to standard error.
std::string logged(std::string_view line) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    log_line(line);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    // read returns 0 only once no write end is open; had standard error not been restored and
    // pipe_fds[1] closed first, this loop would block.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    return out;
}

TEST(LogLine, OneMessageIsOneLine) {
    EXPECT_EQ(logged("listening at /run/x"), "listening at /run/x\n");
    EXPECT_EQ(logged("iptables: Another app holds the lock.\nPerhaps use -w?\r"),
              "iptables: Another app holds the lock.\\nPerhaps use -w?\\r\n");
}

}  // namespace
}  // namespace tunnel
