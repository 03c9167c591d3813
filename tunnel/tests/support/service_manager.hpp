// The service manager's end of NOTIFY_SOCKET, as systemd makes it: a datagram
// socket whose path the helper started after it finds in its environment.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fd.hpp"
#include "support.hpp"

namespace support {

class ServiceManager {
   public:
    ServiceManager() : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const std::string path = (dir_ / "notify").string();
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~ServiceManager() { ::unsetenv("NOTIFY_SOCKET"); }
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The next message, or nothing within `within`.
    std::optional<std::string> next(std::chrono::milliseconds within) {
        pollfd p{socket_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
        char buffer[256];
        const auto n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Whether READY=1 comes within `within`, the other messages read past.
    bool ready(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto got = next(left);
            if (!got) return false;
            if (*got == "READY=1") return true;
        }
    }

   private:
    TempDir dir_;
    tunnel::Fd socket_;
};

}  // namespace support
