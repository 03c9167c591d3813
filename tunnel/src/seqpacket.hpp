// The control socket: a Unix seqpacket socket that keeps message boundaries
// and carries descriptors. It knows message sizes, not message contents.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "fd.hpp"

namespace tunnel::seqpacket {

// Longest message `recv` accepts.
inline constexpr std::size_t MESSAGE_MAX = 36000;

// Most descriptors one receive takes (one SCM_RIGHTS block in its control
// buffer); a message with more is refused and what came is closed.
inline constexpr std::size_t DESCRIPTORS_MAX = 12;

// A point on the monotonic clock by which a wait gives up.
using Deadline = std::chrono::steady_clock::time_point;

// Where the helper listens unless told otherwise, and where clients look.
inline constexpr std::string_view DEFAULT_PATH = "/run/corvane-tunnel/helper.sock";

// A received message and the descriptors that came with it, in order.
struct Message {
    Bytes bytes;
    std::vector<Fd> fds;
};

// A connected socket, blocking, close-on-exec.
class Socket {
   public:
    explicit Socket(Fd fd) : fd_(std::move(fd)) {}

    // `timeout` serves both directions.
    [[nodiscard]] static Result<Socket> connect(std::string_view path, std::chrono::nanoseconds timeout);

    [[nodiscard]] Status set_timeouts(std::chrono::nanoseconds timeout);

    // One message of 1 to MESSAGE_MAX bytes. The peer's close is UnexpectedEof;
    // descriptors that came with a refused message are closed.
    [[nodiscard]] Result<Message> recv();

    // One message, with `passed` attached when it is a descriptor (>= 0).
    [[nodiscard]] Status send(ByteView bytes, int passed = -1);

    [[nodiscard]] int fd() const { return fd_.get(); }

   private:
    Fd fd_;
};

// Who connected, as the kernel saw it at connect time.
struct Accepted {
    Socket socket;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
};

// A listening socket, non-blocking, close-on-exec. Closing it leaves the file.
class Listener {
   public:
    // Replaces a socket file that nobody listens at; anything else at the path
    // (a live listener, a regular file, a link) is left alone with AddrInUse.
    [[nodiscard]] static Result<Listener> bind(std::string_view path);

    // Nothing when no connection came within `wait` (at most 60 s), or when a
    // signal or another accept got there first.
    [[nodiscard]] Result<std::optional<Accepted>> accept(std::chrono::nanoseconds wait);

    [[nodiscard]] int fd() const { return fd_.get(); }

   private:
    explicit Listener(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// The receive of Socket::recv on any socket descriptor.
[[nodiscard]] Result<Message> recv(int socket);

// The send of Socket::send on any socket descriptor. The passed descriptor
// stays open in the sender.
[[nodiscard]] Status send(int socket, ByteView bytes, int passed = -1);

// The same three with every wait bounded by `deadline`: they poll with the
// time left, so a signal neither restarts the wait nor cuts it short, and
// they give TimedOut ("the deadline passed") once it has come. The socket's
// own timeouts play no part.
[[nodiscard]] Result<Socket> connect_until(std::string_view path, Deadline deadline);
[[nodiscard]] Result<Message> recv_until(int socket, Deadline deadline);
[[nodiscard]] Status send_until(int socket, ByteView bytes, Deadline deadline);

}  // namespace tunnel::seqpacket
