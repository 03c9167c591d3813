// The tunnel client's side of the control socket: one blocking request at a
// time, the reply decoded, the device's descriptor taken over. Used by C++
// tunnel clients and by the helper's own end-to-end tests.
#pragma once

#include <chrono>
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

class Client {
   public:
    // `timeout` bounds every send and receive.
    [[nodiscard]] static Result<Client> connect(std::string_view path = seqpacket::DEFAULT_PATH,
                                                std::chrono::nanoseconds timeout = std::chrono::seconds(5));

    // One request and its reply, whatever the reply is.
    [[nodiscard]] Result<Answer> call(const wire::Request& request);

    // The two halves, for messages that no well-behaved client sends.
    [[nodiscard]] Status send_raw(ByteView bytes);
    [[nodiscard]] Result<Answer> receive();

    // The requests, with refusals as errors: Refused gives its kind and text,
    // Held gives PermissionDenied with the Held text and record.
    [[nodiscard]] Result<Opened> open(const DeviceSpec& spec);
    // The routes withheld because others use them (empty when all were set).
    [[nodiscard]] Result<Held> routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6);
    [[nodiscard]] Status close(std::string_view name);
    // Whether the host's resolver sends the tunnel domain to the helper.
    [[nodiscard]] Result<bool> names(std::span<const NameEntry> entries);
    // The devices this connection's user may see (every device for root),
    // sorted by name. A helper without List answers with a protocol error and
    // closes the connection: that is Unsupported, "this helper does not
    // support List".
    [[nodiscard]] Result<wire::Reply::Listed> list();

    [[nodiscard]] seqpacket::Socket& socket() { return socket_; }

   private:
    explicit Client(seqpacket::Socket socket) : socket_(std::move(socket)) {}
    seqpacket::Socket socket_;
};

// One request and its reply, and one reply, on any connected socket: for a
// connection made some other way (as another user, say).
[[nodiscard]] Result<Answer> call(int socket, const wire::Request& request);
[[nodiscard]] Result<Answer> receive(int socket);

// The error a refusing reply stands for; nothing for a reply that refuses nothing.
[[nodiscard]] std::optional<Error> refusal_error(const wire::Reply& reply);

}  // namespace tunnel::client
