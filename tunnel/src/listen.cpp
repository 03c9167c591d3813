#include "listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "thread.hpp"

namespace tunnel::listen {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t UDP_BUFFER = 2048;
// Datagrams taken per receive: the zone is fetched once per batch, and every
// datagram of it still gets its own reply.
constexpr unsigned UDP_BATCH = 32;
// The longest an idle loop waits before it looks at the stop flag again.
constexpr auto WAIT = 250ms;
constexpr auto BACK_OFF = 50ms;
// Both limits count from the start of the connection's thread: a silent client is dropped after 2
// s, and all messages together must arrive within 10 s.
constexpr auto FIRST_PREFIX = 2s;
constexpr auto WHOLE_CONNECTION = 10s;
constexpr int BACKLOG = 128;
// The scheduling slice the UDP thread asks for. The default (about 3 ms) lets
// whatever else runs on the core finish its slice before a woken listener
// runs; a short one lets the listener go first when a query arrives, without
// a larger share of the processor.
constexpr std::uint64_t UDP_SLICE_NS = 100'000;

using Stop = std::shared_ptr<std::atomic<bool>>;

// The TCP connections being served, each with the time since which it has
// waited for a whole query. When every slot is taken, a new connection takes
// the slot of the one that has waited longest, if that one has waited past
// TCP_IN_TIME: so connections that trickle their bytes, or send nothing,
// cannot keep others out, and one that sends its queries in time keeps its
// slot. The slot's own thread closes the connection; this only shuts it down,
// which wakes its read.
class TcpSlots {
   public:
    struct Slot {
        int fd;  // owned by the connection's thread
        Clock::time_point waiting_since;
        bool answering = false;  // a whole query came and its answer is on its way
        bool evicted = false;
    };
    using Handle = std::list<Slot>::iterator;

    // A slot for a new connection, or nothing when all are taken by
    // connections in time.
    std::optional<Handle> take(int fd, Clock::time_point now) {
        std::lock_guard guard(lock_);
        if (live_ >= TCP_CONNECTIONS_MAX) {
            // Connections shut down and not yet ended count too, up to as many again.
            if (slots_.size() >= 2 * TCP_CONNECTIONS_MAX) return std::nullopt;
            Slot* oldest = nullptr;
            for (Slot& slot : slots_)
                if (!slot.evicted && !slot.answering && (!oldest || slot.waiting_since < oldest->waiting_since))
                    oldest = &slot;
            if (!oldest || now - oldest->waiting_since < TCP_IN_TIME) return std::nullopt;
            oldest->evicted = true;
            --live_;
            (void)::shutdown(oldest->fd, SHUT_RDWR);
        }
        ++live_;
        return slots_.insert(slots_.end(), Slot{fd, now});
    }
    // A whole query came: its answer is not to be cut off.
    void answering(Handle slot) {
        std::lock_guard guard(lock_);
        slot->answering = true;
    }
    // Its answer went out: it waits for the next query from now.
    void waiting(Handle slot, Clock::time_point now) {
        std::lock_guard guard(lock_);
        slot->answering = false;
        slot->waiting_since = now;
    }
    // Called before the connection's descriptor is closed.
    void release(Handle slot) {
        std::lock_guard guard(lock_);
        if (!slot->evicted) --live_;
        slots_.erase(slot);
    }

   private:
    std::mutex lock_;
    std::list<Slot> slots_;
    std::size_t live_ = 0;  // slots not shut down
};

timeval to_timeval(std::chrono::microseconds t) {
    return timeval{.tv_sec = static_cast<time_t>(t.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000)};
}

// To the kernel a zero time means no timeout at all, so callers must pass at least one
// microsecond.
[[nodiscard]] Status set_timeout(const Fd& fd, int option, std::chrono::microseconds t) {
    const timeval tv = to_timeval(t);
    if (::setsockopt(fd.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail_os(errno);
    return {};
}

sockaddr_in to_sockaddr(Ipv4 address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.octets.data(), 4);
    return sa;
}

[[nodiscard]] Result<Fd> bound_socket(int type, Ipv4 address, std::uint16_t port) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return fail_os(errno);
    // Lets a restarted server bind while old connections linger in TIME_WAIT. UDP has no such
    // state, and there the option would let two sockets that both set it share the port.
    if (type == SOCK_STREAM) {
        const int on = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_os(errno);
    }
    const sockaddr_in sa = to_sockaddr(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail_os(errno);
    return fd;
}

// Asks for the short slice, keeping the thread's nice value; a thread given
// another policy than the normal one (by its service manager) keeps it
// unchanged. Kernels without custom slices for normal threads refuse it or
// ignore it; the thread then runs as before.
void prefer_short_slice() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    // The kernel's struct sched_attr (its first version, 48 bytes); the
    // kernel header cannot be included beside glibc's <sched.h>.
    struct {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime;
        std::uint64_t sched_deadline;
        std::uint64_t sched_period;
    } attr{};
    static_assert(sizeof attr == 48);
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    // The call sets policy, nice value and slice together; a nice value left at zero would replace
    // the current one.
    attr.sched_nice = static_cast<std::int32_t>(::getpriority(PRIO_PROCESS, 0));
    attr.sched_runtime = UDP_SLICE_NS;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

// Receive errors that only mean "look at stop again".
bool quiet(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ECONNRESET || error == EINTR; }

void serve_udp(Fd socket, std::shared_ptr<const dns::Published> published, Stop stop) {
    prefer_short_slice();
    std::array<std::array<std::uint8_t, UDP_BUFFER>, UDP_BATCH> in;
    std::array<sockaddr_in, UDP_BATCH> peers;
    std::array<iovec, UDP_BATCH> in_iov;
    std::array<mmsghdr, UDP_BATCH> in_msgs;
    std::array<Bytes, UDP_BATCH> replies;
    std::array<iovec, UDP_BATCH> out_iov;
    std::array<mmsghdr, UDP_BATCH> out_msgs;
    while (!stop->load()) {
        for (unsigned i = 0; i < UDP_BATCH; ++i) {
            in_iov[i] = iovec{in[i].data(), in[i].size()};
            in_msgs[i] = mmsghdr{};
            in_msgs[i].msg_hdr.msg_name = &peers[i];
            in_msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
            in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
            in_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits (at most the receive timeout) for the first datagram only.
        const int got = ::recvmmsg(socket.get(), in_msgs.data(), UDP_BATCH, MSG_WAITFORONE, nullptr);
        if (got < 0) {
            if (!quiet(errno)) std::this_thread::sleep_for(BACK_OFF);
            continue;
        }
        unsigned out = 0;
        {
            const auto zone = published->get();
            for (int i = 0; i < got; ++i) {
                const std::size_t length = std::min<std::size_t>(in_msgs[i].msg_len, UDP_BUFFER);
                auto reply = dns::respond(*zone, ByteView(in[i].data(), length));
                if (!reply) continue;
                replies[out] = std::move(*reply);
                out_iov[out] = iovec{replies[out].data(), replies[out].size()};
                out_msgs[out] = mmsghdr{};
                out_msgs[out].msg_hdr.msg_name = &peers[i];
                out_msgs[out].msg_hdr.msg_namelen = in_msgs[i].msg_hdr.msg_namelen;
                out_msgs[out].msg_hdr.msg_iov = &out_iov[out];
                out_msgs[out].msg_hdr.msg_iovlen = 1;
                ++out;
            }
        }
        // A datagram that cannot be sent is skipped; the others still go.
        for (unsigned sent = 0; sent < out;) {
            const int n = ::sendmmsg(socket.get(), out_msgs.data() + sent, out - sent, MSG_NOSIGNAL);
            sent += n > 0 ? static_cast<unsigned>(n) : 1;
        }
    }
}

// One send is enough: a blocking socket takes the whole message unless the timeout or an error
// cuts it short, and the caller then gives up the connection. MSG_NOSIGNAL turns a departed client
// into an error instead of a SIGPIPE.
[[nodiscard]] Status send_all(const Fd& socket, const Bytes& message) {
    const ssize_t n = ::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0) return fail_os(errno);
    if (static_cast<std::size_t>(n) != message.size()) return std::unexpected(kind_error(Kind::WriteZero));
    return {};
}

void serve_connection(const Fd& socket, const dns::Published& published, TcpSlots& slots, TcpSlots::Handle slot) {
    const auto t0 = Clock::now();
    if (!set_timeout(socket, SO_SNDTIMEO, WHOLE_CONNECTION)) return;
    std::array<std::uint8_t, TCP_MESSAGE_MAX> query;
    // Each message goes with its length in two bytes in front (RFC 1035
    // §4.2.2), several on one connection (RFC 7766 §6.2.1).
    for (int i = 0; i < TCP_MESSAGES_MAX; ++i) {
        std::array<std::uint8_t, 2> prefix;
        if (!read_within(socket, prefix, t0 + (i == 0 ? FIRST_PREFIX : WHOLE_CONNECTION))) return;
        const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
        if (length == 0 || length > TCP_MESSAGE_MAX) return;
        const std::span<std::uint8_t> message(query.data(), length);
        if (!read_within(socket, message, t0 + WHOLE_CONNECTION)) return;
        slots.answering(slot);
        auto reply = dns::respond(*published.get(), message);
        if (!reply || reply->size() > 65535) return;
        ByteWriter framed(2 + reply->size());
        framed.u16be(static_cast<std::uint16_t>(reply->size()));
        framed.bytes(*reply);
        if (!send_all(socket, framed.buffer())) return;
        slots.waiting(slot, Clock::now());
    }
}

void serve_tcp(Fd listener, std::shared_ptr<const dns::Published> published, Stop stop) {
    const auto slots = std::make_shared<TcpSlots>();
    while (!stop->load()) {
        // Waiting in poll rather than sleeping between accepts answers a new
        // connection at once and still looks at stop within the same 250 ms.
        pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(WAIT.count()));
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(BACK_OFF);
            continue;
        }
        // Accepted sockets never inherit O_NONBLOCK: the connection blocks.
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::this_thread::sleep_for(BACK_OFF);
            continue;
        }
        const auto slot = slots->take(connection.get(), Clock::now());
        if (!slot) continue;  // closed without an answer
        auto started = thread::start_thread(
            "dns-conn", [connection = std::move(connection), published, slots, slot = *slot]() mutable {
                serve_connection(connection, *published, *slots, slot);
                // The slot goes before the descriptor closes: a number used
                // again by another socket is never shut down for this one.
                slots->release(slot);
                connection.reset();
            });
        if (started)
            started->detach();
        else
            slots->release(*slot);  // only this thread shuts slots down, so the closed number is safe
    }
}

}  // namespace

Listeners::Listeners(Stop stop, std::thread udp, std::thread tcp)
    : stop_(std::move(stop)), udp_(std::move(udp)), tcp_(std::move(tcp)) {}

// Without `release` the stop flag stays unset, so the detached threads go on serving after this
// object is gone.
Listeners::~Listeners() {
    if (udp_.joinable()) udp_.detach();
    if (tcp_.joinable()) tcp_.detach();
}

// The flag must be set before the joins, or they would not return. Connection threads are not
// waited for. The checks cover an object whose flag and threads were moved away.
void Listeners::release() && {
    if (stop_) stop_->store(true);
    if (udp_.joinable()) udp_.join();
    if (tcp_.joinable()) tcp_.join();
}

Result<Listeners> start(std::shared_ptr<const dns::Published> published, Ipv4 address, std::uint16_t port) {
    auto udp = bound_socket(SOCK_DGRAM, address, port);
    if (!udp) return fail(std::move(udp.error()));
    if (auto set = set_timeout(*udp, SO_RCVTIMEO, WAIT); !set) return fail(std::move(set.error()));
    auto tcp = bound_socket(SOCK_STREAM, address, port);
    if (!tcp) return fail(std::move(tcp.error()));
    if (::listen(tcp->get(), BACKLOG) != 0) return fail_os(errno);
    const int flags = ::fcntl(tcp->get(), F_GETFL);
    if (flags < 0 || ::fcntl(tcp->get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail_os(errno);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto udp_thread = thread::start_thread("dns-udp", [socket = std::move(*udp), published, stop]() mutable {
        serve_udp(std::move(socket), std::move(published), std::move(stop));
    });
    if (!udp_thread) return fail(std::move(udp_thread.error()));
    auto tcp_thread = thread::start_thread("dns-tcp", [socket = std::move(*tcp), published, stop]() mutable {
        serve_tcp(std::move(socket), std::move(published), std::move(stop));
    });
    if (!tcp_thread) {
        stop->store(true);
        udp_thread->join();
        return fail(std::move(tcp_thread.error()));
    }
    return Listeners(std::move(stop), std::move(*udp_thread), std::move(*tcp_thread));
}

// Fills the whole buffer or fails. The deadline is absolute and each round sets the receive
// timeout to what is left of it, so a client sending byte by byte gains no extra time.
Status read_within(const Fd& socket, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::unexpected(kind_error(Kind::TimedOut));
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left);
        // With 400 ns left the cast gives 0, which would switch the timeout off; the minimum of 1
        // keeps it on.
        if (auto set = set_timeout(socket, SO_RCVTIMEO, std::max(micros, std::chrono::microseconds(1))); !set)
            return set;
        const ssize_t n = ::recv(socket.get(), buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) return std::unexpected(kind_error(Kind::UnexpectedEof));
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tunnel::listen
