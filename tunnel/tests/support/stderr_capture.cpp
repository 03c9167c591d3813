/*
 * Points descriptor 2 at a file, so output from child processes that inherit it is captured too,
 * and puts the saved descriptor back on destruction.
 */
#include "stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace support {

StderrCapture::StderrCapture() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

std::vector<std::string> StderrCapture::lines() {
    const std::string all = read_file(dir_ / "stderr");
    std::vector<std::string> out;
    while (seen_ < all.size()) {
        const auto end = all.find('\n', seen_);
        // An unfinished last line stays unread: "a\nb" yields "a" and leaves seen_ at 2.
        if (end == std::string::npos) break;
        out.push_back(all.substr(seen_, end - seen_));
        seen_ = end + 1;
    }
    return out;
}

}  // namespace support
