/*
 * Carries whole messages, and descriptors along with them, over Unix sockets of type
 * SOCK_SEQPACKET, where one send arrives as one receive. On the way in, receive_once makes a
 * single recvmsg call and judges the result; recv repeats it after signals, and recv_until also
 * waits with poll until a deadline. On the way out, send and send_until share the header that
 * outgoing builds. Listener::bind claims a path, replacing the socket file of a dead listener, and
 * accept returns each connection together with the peer's process and user id.
 */
#include "seqpacket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tunnel::seqpacket {

namespace {

using namespace std::chrono_literals;

// Connections that may wait to be accepted; once the queue is full, a blocking connect waits.
constexpr int BACKLOG = 32;
// Keeps the wait within poll's int. A caller that asks for more gets an empty result after 60 s
// and has to call again.
constexpr long long ACCEPT_WAIT_LONGEST_MS = 60000;
// Bounds the test connection in Listener::bind, which could otherwise hang on a listener with a
// full queue.
constexpr auto PROBE_TIMEOUT = 1s;
// Room for one SCM_RIGHTS block of 12 descriptors.
constexpr std::size_t CONTROL_SIZE = 64;
// With a 16-byte header, 12 descriptors of 4 bytes make exactly 64 bytes and a 13th would make 68.
// The kernel then cuts the block and sets MSG_CTRUNC, which receive_once relies on.
static_assert(CMSG_LEN(DESCRIPTORS_MAX * sizeof(int)) <= CONTROL_SIZE &&
              CMSG_LEN((DESCRIPTORS_MAX + 1) * sizeof(int)) > CONTROL_SIZE);

// The field holds 108 bytes on Linux and one must stay zero, so 107 is the longest path. A NUL
// inside would silently cut the path short.
Status check_path(std::string_view path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string_view::npos)
        return fail(Kind::InvalidInput, "a socket path is empty of NUL bytes and shorter than 108 bytes");
    return {};
}

// The whole structure, the path followed by zero bytes.
sockaddr_un address(std::string_view path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy has no bound of its own: check_path must have accepted the path first.
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

Result<Fd> new_socket(int flags) {
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0));
    if (!fd) return fail_os(errno);
    return fd;
}

Status bind_to(const Fd& fd, const sockaddr_un& a) {
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fail_os(errno);
    return {};
}

// Only a socket is ever removed: connecting to a regular file or a dangling
// link also fails as refused or missing, and such a file is not ours to delete.
bool is_socket(std::string_view path) {
    // lstat does not follow a symbolic link, so a link that points to a socket does not count as
    // one.
    struct stat st {};
    const std::string p(path);
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// 1.5 s becomes 1 second and 500000 microseconds. Anything below a microsecond is dropped, and the
// kernel takes a zero result as no timeout at all.
timeval time_value(std::chrono::nanoseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    return timeval{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
}

// Zero or less only looks without waiting. Parts of a millisecond are cut, so 1.9 ms waits 1 and
// 0.5 ms does not wait.
int wait_ms(std::chrono::nanoseconds wait) {
    if (wait <= 0ns) return 0;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::min(ms, ACCEPT_WAIT_LONGEST_MS));
}

// Every descriptor of the SCM_RIGHTS blocks, owned, in order.
std::vector<Fd> take_descriptors(msghdr& msg) {
    std::vector<Fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // Never read past the control data the kernel filled in.
        const auto* start = CMSG_DATA(c);
        const auto* end = static_cast<const unsigned char*>(msg.msg_control) + msg.msg_controllen;
        const std::size_t room = end > start ? static_cast<std::size_t>(end - start) : 0;
        // A block length of 24 with a 16-byte header leaves 8 bytes, thus two descriptors. Bytes
        // too few for a whole int are ignored.
        const std::size_t count = std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), room) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, start + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    return fds;
}

}  // namespace

Result<Socket> Socket::connect(std::string_view path, std::chrono::nanoseconds timeout) {
    auto fd = new_socket(0);
    if (!fd) return fail(fd.error());
    Socket socket(std::move(*fd));
    // The timeouts are set before connecting because the send timeout also limits how long connect
    // may wait. They stay in force for later sends and receives.
    if (auto set = socket.set_timeouts(timeout); !set) return fail(set.error());
    if (auto checked = check_path(path); !checked) return fail(checked.error());
    const sockaddr_un a = address(path);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fail_os(errno);
    return socket;
}

Status Socket::set_timeouts(std::chrono::nanoseconds timeout) {
    const timeval tv = time_value(timeout);
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_os(errno);
    if (::setsockopt(fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_os(errno);
    return {};
}

Result<Message> Socket::recv() { return seqpacket::recv(fd()); }

namespace {

// One recvmsg with `flags` and what it brought, judged.
Result<Message> receive_once(int socket, int flags) {
    // One byte more than the limit, so that a longer message shows as such.
    Bytes buffer(MESSAGE_MAX + 1);
    // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
    alignas(cmsghdr) unsigned char control[CONTROL_SIZE] = {};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks received descriptors as they arrive, leaving no moment in which
    // another thread could start a program that inherits them.
    const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
    if (n < 0) return fail_os(errno);

    // The descriptors are taken before any check, so that they have an owner even when the message
    // is refused below.
    Message message{{}, take_descriptors(msg)};
    if (static_cast<std::size_t>(n) > MESSAGE_MAX || (msg.msg_flags & MSG_TRUNC) != 0)
        return fail(Kind::InvalidData, "a message is longer than MESSAGE_MAX");
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return fail(Kind::InvalidData, "a message carries more than 12 descriptors");
    if (n == 0) {
        // A read of 0 bytes means either an empty message or the end of the connection. A poll
        // that does not wait tells them apart by whether the peer has hung up.
        pollfd p{socket, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0)
            return fail(kind_error(Kind::UnexpectedEof));
        return fail(Kind::InvalidData, "an empty message");
    }
    buffer.resize(static_cast<std::size_t>(n));
    message.bytes = std::move(buffer);
    return message;
}

// The result points into iov, control and the bytes, so all three must outlive it. A negative
// descriptor means none is passed, and control may then be null.
msghdr outgoing(ByteView bytes, iovec& iov, unsigned char* control, std::size_t control_size, int passed) {
    iov = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = control_size;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the padding at the end: 20 for one descriptor with a 16-byte
        // header, while the buffer sized by CMSG_SPACE has 24.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    }
    return msg;
}

Error deadline_passed() { return make_error(Kind::TimedOut, "the deadline passed"); }

// The time left until `deadline` as a poll timeout, rounded up so that a wait
// never ends just before it; nothing once it has come.
std::optional<int> poll_left(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) return std::nullopt;
    // With 0.4 ms left this gives 1; a 0 would make the caller spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Until `socket` is ready for `events` (or has hung up) or `deadline` comes.
Status wait_for(int socket, short events, Deadline deadline) {
    for (;;) {
        const auto left = poll_left(deadline);
        if (!left) return fail(deadline_passed());
        pollfd p{socket, events, 0};
        const int ready = ::poll(&p, 1, *left);
        if (ready < 0 && errno != EINTR) return fail_os(errno);
        // A hang-up or socket error also counts as ready, and the send or receive that follows
        // reports it. After a signal or a poll timeout the loop works out the time left anew.
        if (ready > 0) return {};
    }
}

}  // namespace

Result<Message> recv(int socket) {
    for (;;) {
        auto got = receive_once(socket, 0);
        // Only a signal is retried. When a receive timeout set on the socket runs out, the caller
        // gets that as an error.
        if (got || got.error().os != EINTR) return got;
    }
}

Result<Message> recv_until(int socket, Deadline deadline) {
    for (;;) {
        if (auto ready = wait_for(socket, POLLIN, deadline); !ready) return fail(ready.error());
        // Ready is only a hint, since another reader may take the message first. Without
        // MSG_DONTWAIT this call could then block past the deadline.
        auto got = receive_once(socket, MSG_DONTWAIT);
        if (got || (got.error().os != EAGAIN && got.error().os != EINTR)) return got;
    }
}

Status send_until(int socket, ByteView bytes, Deadline deadline) {
    iovec iov{};
    const msghdr msg = outgoing(bytes, iov, nullptr, 0, -1);
    for (;;) {
        // The deadline is checked before each attempt, so one that has already passed fails
        // without sending, even if there is room.
        if (auto ready = wait_for(socket, POLLOUT, deadline); !ready) return fail(ready.error());
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return fail_os(errno);
        // The rest cannot be sent afterwards, because it would arrive as a separate message.
        if (static_cast<std::size_t>(n) < bytes.size()) return fail(Kind::Other, "a message was sent in part");
        return {};
    }
}

Result<Socket> connect_until(std::string_view path, Deadline deadline) {
    auto fd = new_socket(0);
    if (!fd) return fail(fd.error());
    if (auto checked = check_path(path); !checked) return fail(checked.error());
    const sockaddr_un a = address(path);
    // A blocking connect waits while the listener's backlog is full, for as
    // long as the send timeout says; a signal ends that wait with EINTR and
    // leaves the socket unconnected, so it is tried again with the time left.
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0ns) return fail(deadline_passed());
        // At least one microsecond, because a zero timeout would let connect wait without limit.
        const timeval tv = time_value(std::max<std::chrono::nanoseconds>(left, 1us));
        if (::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_os(errno);
        if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EISCONN) break;
        // EAGAIN is how connect reports that the send timeout ran out; the next round then finds
        // no time left and returns the deadline error.
        if (errno != EINTR && errno != EAGAIN) return fail_os(errno);
    }
    return Socket(std::move(*fd));
}

Status Socket::send(ByteView bytes, int passed) { return seqpacket::send(fd(), bytes, passed); }

// The receiver gets its own duplicate of a passed descriptor, so the caller's stays open and
// remains the caller's.
Status send(int socket, ByteView bytes, int passed) {
    iovec iov{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    const msghdr msg = outgoing(bytes, iov, control, sizeof control, passed);
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which would
        // end the process by default.
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_os(errno);
    if (static_cast<std::size_t>(n) < bytes.size()) return fail(Kind::Other, "a message was sent in part");
    return {};
}

Result<Listener> Listener::bind(std::string_view path) {
    if (auto checked = check_path(path); !checked) return fail(checked.error());
    const sockaddr_un a = address(path);
    // The listener does not block, so accept returns at once if a client that poll announced has
    // gone again.
    auto fd = new_socket(SOCK_NONBLOCK);
    if (!fd) return fail(fd.error());
    if (auto bound = bind_to(*fd, a); !bound) {
        if (bound.error().kind != Kind::AddrInUse) return fail(bound.error());
        auto probe = Socket::connect(path, PROBE_TIMEOUT);
        if (probe) return fail(bound.error());  // somebody listens there
        const Kind why = probe.error().kind;
        // Only a refused or missing connection on a real socket file marks a dead listener. After
        // a timeout or a permission error the file stays and the caller gets the original error.
        if ((why != Kind::NotFound && why != Kind::ConnectionRefused) || !is_socket(path)) return fail(bound.error());
        // A dead listener's file: remove it and bind afresh.
        const std::string p(path);
        if (::unlink(p.c_str()) != 0) return fail_os(errno);
        fd->reset();
        fd = new_socket(SOCK_NONBLOCK);
        if (!fd) return fail(fd.error());
        // The path is not probed a second time: if another process binds it after the unlink, this
        // fails with its error.
        if (auto again = bind_to(*fd, a); !again) return fail(again.error());
    }
    if (::listen(fd->get(), BACKLOG) != 0) return fail_os(errno);
    return Listener(std::move(*fd));
}

// An empty result is not an error: nobody came in time, a signal ended the wait, or the client
// left before it was accepted.
Result<std::optional<Accepted>> Listener::accept(std::chrono::nanoseconds wait) {
    pollfd p{fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms(wait));
    if (ready < 0) {
        if (errno == EINTR) return std::nullopt;
        return fail_os(errno);
    }
    if (ready == 0) return std::nullopt;
    // Linux does not pass the listener's non-blocking mode on, so the accepted socket blocks.
    Fd conn(::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return fail_os(errno);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these ids when the peer connected; they are not taken from anything the
    // peer sends.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_os(errno);
    return Accepted{Socket(std::move(conn)), static_cast<std::uint32_t>(cred.pid),
                    static_cast<std::uint32_t>(cred.uid)};
}

}  // namespace tunnel::seqpacket
