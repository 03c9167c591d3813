// The control protocol's messages: a four-byte header (version, kind, body
// length) and a body of fixed-order fields. Decoding checks shape only
// (lengths, counts, UTF-8); the device and name rules judge the values later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "addr.hpp"
#include "bytes.hpp"
#include "error.hpp"
#include "held.hpp"
#include "names.hpp"
#include "tunnel.hpp"

namespace tunnel::wire {

inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 4;
// Longest text of a refusal, in bytes; longer texts are cut on a character boundary.
inline constexpr std::size_t REFUSED_TEXT_MAX = 400;

enum class RequestKind : std::uint8_t { Open = 1, Routes = 2, Close = 3, Names = 4 };
enum class ReplyKind : std::uint8_t { Created = 0x81, Done = 0x82, Refused = 0x83, Held = 0x84, Named = 0x85 };

// The variants, each also reachable as Request::X or Reply::X.
namespace request {
struct Open {
    DeviceSpec spec;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Routes {
    std::string name;
    std::vector<Ipv4> v4;
    std::vector<Ipv6> v6;
    friend bool operator==(const Routes&, const Routes&) = default;
};
struct Close {
    std::string name;
    friend bool operator==(const Close&, const Close&) = default;
};
// The connection's whole set of published names.
struct Names {
    std::vector<NameEntry> entries;
    friend bool operator==(const Names&, const Names&) = default;
};
}  // namespace request

namespace reply {
// The device's descriptor travels with this reply.
struct Created {
    bool ipv6 = false;
    friend bool operator==(const Created&, const Created&) = default;
};
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
// The error's kind becomes the code byte; its text runs to the end of the body.
struct Refused {
    Kind kind = Kind::Other;
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Held {
    tunnel::Held held;
    friend bool operator==(const Held&, const Held&) = default;
};
struct Named {
    bool answering = false;
    friend bool operator==(const Named&, const Named&) = default;
};
}  // namespace reply

struct Request {
    using Open = request::Open;
    using Routes = request::Routes;
    using Close = request::Close;
    using Names = request::Names;

    std::variant<Open, Routes, Close, Names> value;

    friend bool operator==(const Request&, const Request&) = default;

    // One received message, or an InvalidData error saying what is wrong with it.
    [[nodiscard]] static Result<Request> decode(ByteView bytes);

    // The client's direction. Fails (InvalidInput) only for what the format
    // cannot carry: a name over 255 bytes, a list or body over 65535.
    [[nodiscard]] static Result<Bytes> encode(const Request& request);
};

struct Reply {
    using Created = reply::Created;
    using Done = reply::Done;
    using Refused = reply::Refused;
    using Held = reply::Held;
    using Named = reply::Named;

    std::variant<Created, Done, Refused, Held, Named> value;

    friend bool operator==(const Reply&, const Reply&) = default;

    [[nodiscard]] static Bytes encode(const Reply& reply);

    // The client's direction: what the helper answered. A refusal's code comes
    // back as the kind it stands for (Other for code 0 and unknown codes).
    [[nodiscard]] static Result<Reply> decode(ByteView bytes);
};

// The code byte of a refusal.
[[nodiscard]] std::uint8_t refusal_code(Kind kind);
[[nodiscard]] Kind refusal_kind(std::uint8_t code);

// An InvalidData error with this text; every decoding error is one.
[[nodiscard]] Error protocol(std::string_view text);

struct Frame {
    std::uint8_t kind = 0;
    ByteView body;
};

// The header check: version 1 and a length that is the body's.
[[nodiscard]] Result<Frame> unframe(ByteView bytes);

// A cursor over a body: every field read fails the same way when it runs past the end.
class Reader {
   public:
    explicit Reader(ByteView body) : cursor_(body) {}

    [[nodiscard]] std::size_t pos() const { return cursor_.pos(); }
    [[nodiscard]] std::size_t left() const { return cursor_.left(); }

    [[nodiscard]] Result<ByteView> take(std::size_t n);
    [[nodiscard]] Result<std::uint8_t> byte();
    [[nodiscard]] Result<std::uint16_t> u16();
    [[nodiscard]] Result<Ipv4> ipv4();
    [[nodiscard]] Result<Ipv6> ipv6();
    // A length byte, that many bytes, which must be UTF-8.
    [[nodiscard]] Result<std::string> name();
    // `count` addresses back to back.
    [[nodiscard]] Result<std::vector<Ipv4>> ipv4s(std::size_t count);
    [[nodiscard]] Result<std::vector<Ipv6>> ipv6s(std::size_t count);
    // Success when every byte has been read.
    [[nodiscard]] Status finish() const;

   private:
    ByteCursor cursor_;
};

}  // namespace tunnel::wire
