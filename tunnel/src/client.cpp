/*
 * Turns typed requests into single exchanges over a seqpacket socket, and each outcome into a
 * value or a Failure with a cause. A typed call goes through exchange, which checks and encodes
 * the request, looks for a stray message, sends, waits and decodes; the call then judges the kind
 * of reply. Failures that leave the connection out of step or in doubt pass through give_up, which
 * sets broken_, and from then on exchange refuses at once. Mistakes found before sending and
 * ordinary refusals leave the connection usable. The raw call and receive functions skip both the
 * checks and broken_.
 */
#include "client.hpp"

#include <poll.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <algorithm>

#include "text.hpp"

namespace tunnel::client {

namespace {

// What a helper that predates a request kind answers it with.
constexpr std::string_view UNKNOWN_KIND = "a request has an unknown kind";

// One byte of sun_path is kept for the terminating NUL: of 108 bytes on Linux, 107 are left for
// the path.
constexpr std::size_t PATH_LONGEST = sizeof(sockaddr_un::sun_path) - 1;

Failure failure(Cause cause, std::string text) { return Failure{cause, make_error(Kind::Other, std::move(text))}; }

Failure bad_reply(std::string text) { return failure(Cause::BadReply, std::move(text)); }

Failure unexpected_reply() { return bad_reply("the helper answered with another kind of reply"); }

// A failure of the send or of the receive: the one map of what the socket
// and the codec report to what it means to a caller.
Failure exchange_failure(const Error& e, std::chrono::milliseconds timeout, bool decoding) {
    switch (e.kind) {
        // All four mean that the other end is gone, whether the send or the receive found out. The
        // error keeps its kind and os number; only the text is replaced.
        case Kind::UnexpectedEof:
        case Kind::BrokenPipe:
        case Kind::ConnectionReset:
        case Kind::NotConnected:
            return Failure{Cause::Closed, Error{e.kind, "the helper closed the connection", {}, e.os}};
        case Kind::TimedOut:
            return Failure{
                Cause::TimedOut,
                Error{e.kind, fmt::format("the helper did not answer within {} ms", timeout.count()), {}, e.os}};
        case Kind::InvalidData:
            // `decoding` only picks the wording: true when a message arrived but Reply::decode
            // turned it down, false when the socket layer reported InvalidData itself.
            return Failure{Cause::BadReply, make_error(e.kind, (decoding ? "the helper's reply does not decode: "
                                                                         : "the helper's reply cannot be taken: ") +
                                                                   e.text)};
        // The error passes through unchanged, so the caller still finds the system's number in
        // `os`.
        default: return Failure{Cause::System, e};
    }
}

// The limits of a name as a wire field, looser than the device and label rules. Length is tested
// first, so 256 bytes that are also not UTF-8 are reported as too long.
Status check_field(std::string_view name) {
    if (name.size() > wire::NAME_FIELD_MAX) return fail(Kind::InvalidInput, "a name is longer than 255 bytes");
    if (!valid_utf8(name)) return fail(Kind::InvalidInput, "a name is not UTF-8");
    return {};
}

// The decoder's checks first (fields, then counts), then the table's rules.
struct Checker {
    Status operator()(const wire::Request::Open& r) const {
        // The field limits must come first: "ctun" with 252 letters after it is 256 bytes, and is
        // reported as longer than 255 bytes rather than as a badly shaped device name.
        if (auto s = check_field(r.spec.name); !s) return s;
        return check_name(r.spec.name);
    }
    Status operator()(const wire::Request::Routes& r) const {
        if (auto s = check_field(r.name); !s) return s;
        // v6 is compared with what v4 leaves free: at a limit of 2000, 1000 v4 routes leave room
        // for 1000 v6 and the 1001st is refused. The v4 test has to stand on the left, since it
        // keeps the unsigned subtraction from wrapping.
        if (r.routes.v4.size() > ROUTES_MAX || r.routes.v6.size() > ROUTES_MAX - r.routes.v4.size())
            return fail(Kind::InvalidInput, "a request names more than ROUTES_MAX routes");
        return check_name(r.name);
    }
    Status operator()(const wire::Request::Close& r) const {
        if (auto s = check_field(r.name); !s) return s;
        return check_name(r.name);
    }
    Status operator()(const wire::Request::Names& r) const {
        // The count comes before the entries on the wire, and so in the check.
        if (r.entries.size() > names::NAMES_MAX)
            return fail(Kind::InvalidInput, "a request names more than NAMES_MAX names");
        // Two passes on purpose: a field fault in the last entry is reported ahead of a label rule
        // broken by the first. Merging the loops would change which error the caller sees.
        for (const auto& e : r.entries) {
            if (auto s = check_field(e.first); !s) return s;
            if (auto s = check_field(e.second); !s) return s;
        }
        for (const auto& e : r.entries)
            if (auto s = names::check_labels(e); !s) return s;
        return {};
    }
    Status operator()(const wire::Request::List&) const { return {}; }
};

// An inner NUL is refused because a socket path read as a C string ends there: "/run/a", a NUL and
// "b" would name /run/a.
Status check_path(std::string_view path) {
    if (path.empty()) return fail(Kind::InvalidInput, "the socket path is empty");
    if (path.contains('\0')) return fail(Kind::InvalidInput, "the socket path holds a NUL byte");
    if (path.size() > PATH_LONGEST)
        return fail(Kind::InvalidInput,
                    fmt::format("the socket path is {} bytes, longer than the {} a socket address holds", path.size(),
                                PATH_LONGEST));
    return {};
}

// A refusal as the typed calls give it; the text must be the helper's
// sentence, so one that is not UTF-8 is a bad reply.
Failure refusal(const wire::Reply::Refused& r) {
    if (!valid_utf8(r.message)) return bad_reply("the helper's refusal text is not UTF-8");
    return Failure{Cause::Refused, make_error(r.kind, r.message)};
}

// The reply of the wanted kind, or the refusal's failure, or another kind.
template <class Wanted>
Outcome<Wanted> expect(Answer& answer) {
    // Only the reply's value is moved out. The descriptors in answer.fds stay where they are, and
    // open takes its device from there afterwards.
    if (auto* wanted = std::get_if<Wanted>(&answer.reply.value)) return std::move(*wanted);
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&answer.reply.value))
        return std::unexpected(refusal(*refused));
    return std::unexpected(unexpected_reply());
}

// Compares the number of addresses in each family, not the addresses themselves.
bool withheld_fits(const Held& held, std::size_t v4, std::size_t v6) {
    return held.v4.size() <= v4 && held.v6.size() <= v6;
}

}  // namespace

// Encodes the request only to learn its length, after the rules have passed. So 256 names with
// 255-byte labels fail on the label rule, not on the size of the message.
Status check_request(const wire::Request& request) {
    if (auto s = std::visit(Checker{}, request.value); !s) return s;
    auto bytes = wire::Request::encode(request);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() > seqpacket::MESSAGE_MAX) return fail(Kind::InvalidInput, "a message is longer than MESSAGE_MAX");
    return {};
}

Outcome<Client> Client::connect(std::string_view path, std::chrono::milliseconds timeout) {
    // Argument mistakes are found before a socket is made, so a bad path or a timeout of zero or
    // less never reaches the system.
    if (auto s = check_path(path); !s) return std::unexpected(Failure{Cause::Argument, s.error()});
    if (timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(Failure{Cause::Argument, make_error(Kind::InvalidInput, "the timeout is not positive")});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto socket = seqpacket::connect_until(path, deadline);
    if (!socket) {
        // Only the text is rewritten, to name the path; kind and os stay as reported. The kind
        // also decides the cause: a timeout becomes TimedOut, everything else System.
        Error e = socket.error();
        const bool late = e.kind == Kind::TimedOut;
        e.text = late ? fmt::format("cannot reach the helper at {}: it took no connection within {} ms", path,
                                    timeout.count())
                      : fmt::format("cannot reach the helper at {}: {}", path, e.text);
        return std::unexpected(Failure{late ? Cause::TimedOut : Cause::System, std::move(e)});
    }
    return Client(std::move(*socket), timeout);
}

// Counted from now on each use, so time spent idle between calls does not shorten the next one.
seqpacket::Deadline Client::deadline() const { return std::chrono::steady_clock::now() + timeout_; }

// Returns the failure it was given, so a caller can mark the connection and report in one
// expression. The socket is not closed here; the flag alone stops later exchanges.
Failure Client::give_up(Failure f) {
    broken_ = true;
    return f;
}

// Neither reads nor sets broken_, and does not run check_request. If it times out, a late reply
// may still arrive; the next typed call then finds it as a stray message and gives the connection
// up.
Result<Answer> Client::call(const wire::Request& request) {
    auto bytes = wire::Request::encode(request);
    if (!bytes) return fail(bytes.error());
    const auto by = deadline();
    if (auto sent = seqpacket::send_until(socket_.fd(), *bytes, by); !sent) return fail(sent.error());
    auto message = seqpacket::recv_until(socket_.fd(), by);
    if (!message) return fail(message.error());
    auto reply = wire::Reply::decode(message->bytes);
    if (!reply) return fail(reply.error());
    return Answer{std::move(*reply), std::move(message->fds)};
}

Outcome<Answer> Client::exchange(const wire::Request& request) {
    if (broken_) return std::unexpected(failure(Cause::Closed, "the connection was given up after an earlier failure"));
    // Comes before the socket is touched, so a caller's mistake costs nothing: broken_ stays false
    // and the next call can go ahead.
    if (auto checked = check_request(request); !checked)
        return std::unexpected(Failure{Cause::Argument, checked.error()});
    auto bytes = wire::Request::encode(request);
    if (!bytes) return std::unexpected(Failure{Cause::Argument, bytes.error()});
    // Between calls nothing may come but the helper's end: a message now
    // answers no request, and taking it for the next reply would put every
    // later answer out of step.
    if (pollfd p{socket_.fd(), POLLIN, 0}; ::poll(&p, 1, 0) > 0) {
        // poll was given a wait of 0, so it only looks. It also wakes for a hang-up, and recv
        // tells the two apart: an error goes through the common map, a message that did arrive is
        // a bad reply.
        auto stray = seqpacket::recv(socket_.fd());
        if (!stray) return std::unexpected(give_up(exchange_failure(stray.error(), timeout_, false)));
        return std::unexpected(give_up(bad_reply("the helper sent a reply that answers no request")));
    }
    // One deadline for both halves: with a timeout of 5 s, a send that blocks for 2 s leaves 3 s
    // for the reply.
    const auto by = deadline();
    if (auto sent = seqpacket::send_until(socket_.fd(), *bytes, by); !sent)
        return std::unexpected(give_up(exchange_failure(sent.error(), timeout_, false)));
    auto message = seqpacket::recv_until(socket_.fd(), by);
    if (!message) return std::unexpected(give_up(exchange_failure(message.error(), timeout_, false)));
    auto reply = wire::Reply::decode(message->bytes);
    if (!reply) return std::unexpected(give_up(exchange_failure(reply.error(), timeout_, true)));
    return Answer{std::move(*reply), std::move(message->fds)};
}

// Held is handled before expect, which would take it for a reply of the wrong kind. Here it is a
// failure, since no device was made, yet the helper answered in step and the connection stays
// usable.
Outcome<Opened> Client::open(const DeviceSpec& spec) {
    auto answer = exchange(wire::Request{wire::Request::Open{spec}});
    if (!answer) return std::unexpected(answer.error());
    if (const auto* h = std::get_if<wire::Reply::Held>(&answer->reply.value)) {
        // The spec has one address of each family, so a reply that withholds two of either cannot
        // answer this request.
        if (!withheld_fits(h->held, 1, 1))
            return std::unexpected(
                give_up(bad_reply("the helper's held reply names more than the device's addresses")));
        return std::unexpected(Failure{Cause::Held, Error{Kind::PermissionDenied, held_text(h->held), h->held}});
    }
    auto created = expect<wire::Reply::Created>(*answer);
    if (!created) {
        if (created.error().cause == Cause::BadReply) return std::unexpected(give_up(created.error()));
        return std::unexpected(created.error());
    }
    // With no descriptor there is no device to hand over, and with two nothing tells which one it
    // is.
    if (answer->fds.size() != 1)
        return std::unexpected(give_up(bad_reply("the helper's created reply came without exactly one descriptor")));
    return Opened{std::move(answer->fds[0]), created->ipv6};
}

// Done and Held are both successes here, unlike in open: Held means that the routes it lists were
// left out.
Outcome<Held> Client::routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6) {
    auto answer = exchange(
        wire::Request{wire::Request::Routes{std::string(name), {{v4.begin(), v4.end()}, {v6.begin(), v6.end()}}}});
    if (!answer) return std::unexpected(answer.error());
    if (std::holds_alternative<wire::Reply::Done>(answer->reply.value)) return Held{};
    if (auto* held = std::get_if<wire::Reply::Held>(&answer->reply.value)) {
        // The bound holds per family: after a request for one v4 route and no v6, a Held with a
        // single v6 address is a bad reply.
        if (!withheld_fits(held->held, v4.size(), v6.size()))
            return std::unexpected(
                give_up(bad_reply("the helper's held reply names more addresses than were asked for")));
        return std::move(held->held);
    }
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&answer->reply.value)) {
        auto f = refusal(*refused);
        // A refusal leaves the connection in use. It is given up only when the refusal's text is
        // not UTF-8, which refusal reports as BadReply.
        return std::unexpected(f.cause == Cause::BadReply ? give_up(std::move(f)) : std::move(f));
    }
    return std::unexpected(give_up(unexpected_reply()));
}

Outcome<void> Client::close(std::string_view name) {
    auto answer = exchange(wire::Request{wire::Request::Close{std::string(name)}});
    if (!answer) return std::unexpected(answer.error());
    auto done = expect<wire::Reply::Done>(*answer);
    // expect reports Refused or BadReply, and only the second gives the connection up: after a
    // NotFound the next call still goes out.
    if (!done) return std::unexpected(done.error().cause == Cause::BadReply ? give_up(done.error()) : done.error());
    return {};
}

Outcome<bool> Client::names(std::span<const names::NameEntry> entries) {
    auto answer = exchange(wire::Request{wire::Request::Names{{entries.begin(), entries.end()}}});
    if (!answer) return std::unexpected(answer.error());
    auto named = expect<wire::Reply::Named>(*answer);
    if (!named) return std::unexpected(named.error().cause == Cause::BadReply ? give_up(named.error()) : named.error());
    return named->answering;
}

Outcome<wire::Reply::Listed> Client::list() {
    auto answer = exchange(wire::Request{wire::Request::List{}});
    if (!answer) return std::unexpected(answer.error());
    // Must be tested before expect, which would report an ordinary Refused and leave the
    // connection in use. Both the kind and the exact sentence have to match, so any other refusal
    // of a List stays a refusal.
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&answer->reply.value);
        refused && refused->kind == Kind::Other && refused->message == UNKNOWN_KIND)
        return std::unexpected(give_up(failure(Cause::Unsupported, "this helper does not support List")));
    auto listed = expect<wire::Reply::Listed>(*answer);
    if (!listed)
        return std::unexpected(listed.error().cause == Cause::BadReply ? give_up(listed.error()) : listed.error());
    // One bad name fails the whole list. The 15 bytes are what Linux allows an interface name,
    // whose 16-byte field includes the NUL.
    for (const auto& d : listed->devices)
        if (d.name.size() > DEVICE_NAME_MAX || d.name.contains('\0'))
            return std::unexpected(
                give_up(bad_reply("the helper's list names a device longer than 15 bytes or with a NUL byte")));
    return std::move(*listed);
}

// Waits as long as the socket's own settings allow. When the reply does not decode, the
// descriptors that came with it are dropped along with the message.
Result<Answer> receive(int socket) {
    auto message = seqpacket::recv(socket);
    if (!message) return fail(message.error());
    auto reply = wire::Reply::decode(message->bytes);
    if (!reply) return fail(reply.error());
    return Answer{std::move(*reply), std::move(message->fds)};
}

Result<Answer> call(int socket, const wire::Request& request) {
    auto bytes = wire::Request::encode(request);
    if (!bytes) return fail(bytes.error());
    if (auto sent = seqpacket::send(socket, *bytes); !sent) return fail(sent.error());
    return receive(socket);
}

}  // namespace tunnel::client
