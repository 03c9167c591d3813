// The tunnel client's side of the control socket: one request at a time, each
// call bounded by one deadline, what the helper would end the session for
// refused before sending, and every reply judged in one place. The C library
// and corvane-tunnel-ctl are built on the typed calls; the helper's own tests
// use the raw halves too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fd.hpp"
#include "names.hpp"
#include "seqpacket.hpp"
#include "tunnel.hpp"
#include "wire.hpp"

namespace tunnel::client {

// A reply as it came, with every descriptor that travelled with it.
struct Answer {
    wire::Reply reply;
    std::vector<Fd> fds;
};

// Why a typed call did not do what it asked.
enum class Cause : std::uint8_t {
    Refused,      // the helper refused: the error's kind is the refusal's code, its text the helper's sentence
    Held,         // an Open whose own addresses are in use: the error's `held` names them
    Argument,     // nothing was sent: the helper would have ended the session over it, or it cannot be sent
    Closed,       // the helper ended the connection, or an earlier failure gave it up
    BadReply,     // the reply cannot be taken, does not decode, or does not answer the request
    Unsupported,  // the helper predates the request (List); it ended the session
    TimedOut,     // no reply by the deadline; the connection is given up, as it is out of step
    System,       // a system call failed: the error's `os` is its number
};

struct Failure {
    Cause cause = Cause::System;
    Error error;

    friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Outcome = std::expected<T, Failure>;

class Client {
   public:
    // `timeout` bounds the connect, and later each call whole (its send and
    // the wait for its reply share one deadline on the monotonic clock).
    [[nodiscard]] static Outcome<Client> connect(std::string_view path = seqpacket::DEFAULT_PATH,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The requests. A failure of the exchange (timeout, closed, bad reply)
    // gives the connection up: every later call answers Closed.
    [[nodiscard]] Outcome<Opened> open(const DeviceSpec& spec);
    // The routes withheld because others use them (empty when all were set).
    [[nodiscard]] Outcome<Held> routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6);
    [[nodiscard]] Outcome<void> close(std::string_view name);
    // Whether the host's resolver sends the tunnel domain to the helper.
    [[nodiscard]] Outcome<bool> names(std::span<const names::NameEntry> entries);
    // The devices this connection's user may see (every device for root),
    // sorted by name. A firewall mark this library does not know stays as it
    // came (wire::mark_known tells).
    [[nodiscard]] Outcome<wire::Reply::Listed> list();

    // One request and its reply, whatever either is, under the deadline.
    [[nodiscard]] Result<Answer> call(const wire::Request& request);

    [[nodiscard]] seqpacket::Socket& socket() { return socket_; }

   private:
    // Tests see whether an earlier failure gave the connection up.
    friend struct ClientAccess;
    Client(seqpacket::Socket socket, std::chrono::milliseconds timeout)
        : socket_(std::move(socket)), timeout_(timeout) {}
    [[nodiscard]] seqpacket::Deadline deadline() const;
    // Checks, sends and receives; the reply is judged by the caller.
    [[nodiscard]] Outcome<Answer> exchange(const wire::Request& request);
    [[nodiscard]] Failure give_up(Failure failure);

    seqpacket::Socket socket_;
    std::chrono::milliseconds timeout_;
    bool broken_ = false;
};

// What the helper would end the session for, or could not read, in a request
// to be sent: InvalidInput with the helper's own sentence (the device and
// label rules are those of the helper's table, in the order it applies them).
[[nodiscard]] Status check_request(const wire::Request& request);

// One request and its reply, and one reply, on any connected socket (with the
// socket's own timeouts): for a connection made some other way (as another
// user, say).
[[nodiscard]] Result<Answer> call(int socket, const wire::Request& request);
[[nodiscard]] Result<Answer> receive(int socket);

}  // namespace tunnel::client
