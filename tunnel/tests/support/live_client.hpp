// A client process of another user that stays alive while its connection is
// used, for tests and benchmarks where the helper looks at the process that
// connected (polkit judges it by its pid and start time).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "running.hpp"

namespace support {

// A process of `uid` that connected and waits until this object goes.
class LiveClient {
   public:
    LiveClient(const std::string& path, uid_t uid) {
        int pair[2];
        int hold[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "socketpair or pipe failed";
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(pair[0]);
            ::close(hold[1]);
            connect_in_child(path, uid, pair[1], hold[0]);
        }
        ::close(pair[1]);
        ::close(hold[0]);
        hold_ = tunnel::Fd(hold[1]);
        tunnel::seqpacket::Socket parent{tunnel::Fd(pair[0])};
        auto got = parent.recv();
        if (got && !got->fds.empty()) socket_ = std::move(got->fds.front());
        EXPECT_TRUE(socket_.valid()) << "the client as uid " << uid << " did not connect";
    }
    ~LiveClient() {
        socket_.reset();
        hold_.reset();
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;

    const tunnel::Fd& socket() const { return socket_; }
    // The reply; a device's descriptor is kept, so that the device lives on.
    tunnel::wire::Reply ask(const tunnel::wire::Request& request) {
        auto got = support::ask(socket_, request);
        for (auto& fd : got.fds) devices_.push_back(std::move(fd));
        return got.reply;
    }
    void send(const tunnel::wire::Request& request) const {
        support::send_bytes(socket_, *tunnel::wire::Request::encode(request));
    }

   private:
    pid_t child_ = -1;
    tunnel::Fd hold_;
    tunnel::Fd socket_;
    std::vector<tunnel::Fd> devices_;
};

}  // namespace support
