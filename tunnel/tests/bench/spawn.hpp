// The baseline the runner is measured against: a bare fork, exec and wait,
// standard input fed from a pipe, outputs to the null device.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace bench {

inline int bare_run(std::vector<const char*> argv, std::string_view input = {}) {
    argv.push_back(nullptr);
    char* env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in[0], 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], const_cast<char* const*>(argv.data()), env);
        ::_exit(127);
    }
    ::close(in[0]);
    while (!input.empty()) {
        const ssize_t put = ::write(in[1], input.data(), input.size());
        if (put <= 0) break;
        input.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace bench
