#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tunnel {

namespace {

std::mutex& stderr_lock() {
    // Never destroyed: threads may still log while the process ends.
    static auto* lock = new std::mutex;
    return *lock;
}

void write_all(std::string_view text) {
    std::lock_guard guard(stderr_lock());
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void log_line(std::string_view line) {
    // A program's error output may span lines; a message stays one line, so a
    // break inside it is shown as an escape rather than starting a new line.
    std::string whole;
    whole.reserve(line.size() + 1);
    for (char c : line) {
        if (c == '\n')
            whole += "\\n";
        else if (c == '\r')
            whole += "\\r";
        else
            whole += c;
    }
    whole += '\n';
    write_all(whole);
}

void log_raw(std::string_view text) { write_all(text); }

}  // namespace tunnel
