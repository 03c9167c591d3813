/*
 * Carries requests to the helper over a connected socket and turns each reply into a typed result
 * or an error. The typed requests all go through call, which encodes, sends and then waits for one
 * reply on the same socket. The reply is then sorted into the wanted kind, a refusal, or a kind
 * that does not belong. Nothing here ties a reply to its request except their order, so each reply
 * has to be read before the next request goes out.
 */
#include "client.hpp"

namespace tunnel::client {

namespace {

// What a helper that predates a request kind answers it with.
constexpr std::string_view UNKNOWN_KIND = "a request has an unknown kind";

Error unexpected_reply() { return make_error(Kind::InvalidData, "the helper answered with another kind of reply"); }

// The reply of the wanted kind, or the refusal's error, or unexpected_reply.
template <class Wanted>
Result<Wanted> expect(Answer& answer) {
    // Moves the value out of the reply but leaves answer.fds alone, which lets open pick up its
    // descriptor afterwards.
    if (auto* wanted = std::get_if<Wanted>(&answer.reply.value)) return std::move(*wanted);
    if (auto refused = refusal_error(answer.reply)) return fail(std::move(*refused));
    return fail(unexpected_reply());
}

}  // namespace

std::optional<Error> refusal_error(const wire::Reply& reply) {
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&reply.value))
        return make_error(refused->kind, refused->message);
    // The record goes into the error beside its text, so a caller can see which addresses are held
    // without parsing the message.
    if (const auto* held = std::get_if<wire::Reply::Held>(&reply.value))
        return Error{Kind::PermissionDenied, held_text(held->held), held->held};
    return std::nullopt;
}

Result<Client> Client::connect(std::string_view path, std::chrono::nanoseconds timeout) {
    auto socket = seqpacket::Socket::connect(path, timeout);
    if (!socket) return fail(socket.error());
    return Client(std::move(*socket));
}

// Reads no reply. If one is due, the caller must fetch it with receive, or the next call would
// take it for its own.
Status Client::send_raw(ByteView bytes) { return socket_.send(bytes); }

// The qualification is needed: inside the class, the bare name finds this member and not the free
// function that takes a socket.
Result<Answer> Client::receive() { return client::receive(socket_.fd()); }

Result<Answer> Client::call(const wire::Request& request) { return client::call(socket_.fd(), request); }

Result<Answer> receive(int socket) {
    auto message = seqpacket::recv(socket);
    if (!message) return fail(message.error());
    auto reply = wire::Reply::decode(message->bytes);
    if (!reply) return fail(reply.error());
    Answer answer;
    answer.reply = std::move(*reply);
    // Descriptors are kept whatever the reply's kind; judging their number is left to the caller.
    answer.fds = std::move(message->fds);
    return answer;
}

Result<Answer> call(int socket, const wire::Request& request) {
    // A request that cannot be encoded fails before anything is sent, so no reply is outstanding
    // and the connection stays in step.
    auto bytes = wire::Request::encode(request);
    if (!bytes) return fail(bytes.error());
    if (auto sent = seqpacket::send(socket, *bytes); !sent) return fail(sent.error());
    return receive(socket);
}

Result<Opened> Client::open(const DeviceSpec& spec) {
    auto answer = call(wire::Request{wire::Request::Open{spec}});
    if (!answer) return fail(answer.error());
    auto created = expect<wire::Reply::Created>(*answer);
    if (!created) return fail(created.error());
    // Checked before fds[0] is touched: a Created reply with no descriptor, or with two, is an
    // error even though the reply itself decoded.
    if (answer->fds.size() != 1)
        return fail(Kind::InvalidData, "the helper's created reply came without exactly one descriptor");
    return Opened{std::move(answer->fds[0]), created->ipv6};
}

Result<Held> Client::routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6) {
    auto answer =
        call(wire::Request{wire::Request::Routes{std::string(name), {{v4.begin(), v4.end()}, {v6.begin(), v6.end()}}}});
    if (!answer) return fail(answer.error());
    // Done means that no route was withheld, hence the empty record.
    if (std::holds_alternative<wire::Reply::Done>(answer->reply.value)) return Held{};
    // Here Held is a partial success, unlike in open. It has to be tested before refusal_error,
    // which would turn the same reply into PermissionDenied.
    if (auto* held = std::get_if<wire::Reply::Held>(&answer->reply.value)) return std::move(held->held);
    if (auto refused = refusal_error(answer->reply)) return fail(std::move(*refused));
    return fail(unexpected_reply());
}

Status Client::close(std::string_view name) {
    auto answer = call(wire::Request{wire::Request::Close{std::string(name)}});
    if (!answer) return fail(answer.error());
    auto done = expect<wire::Reply::Done>(*answer);
    if (!done) return fail(done.error());
    return {};
}

Result<bool> Client::names(std::span<const NameEntry> entries) {
    auto answer = call(wire::Request{wire::Request::Names{{entries.begin(), entries.end()}}});
    if (!answer) return fail(answer.error());
    auto named = expect<wire::Reply::Named>(*answer);
    if (!named) return fail(named.error());
    return named->answering;
}

Result<wire::Reply::Listed> Client::list() {
    auto answer = call(wire::Request{wire::Request::List{}});
    if (!answer) return fail(answer.error());
    // Tested before expect, which would pass this refusal on as a plain Kind::Other error. Both
    // the kind and the exact text must match; any other refusal keeps its own error.
    if (const auto* refused = std::get_if<wire::Reply::Refused>(&answer->reply.value);
        refused && refused->kind == Kind::Other && refused->message == UNKNOWN_KIND)
        return fail(Kind::Unsupported, "this helper does not support List");
    auto listed = expect<wire::Reply::Listed>(*answer);
    if (!listed) return fail(listed.error());
    return std::move(*listed);
}

}  // namespace tunnel::client
