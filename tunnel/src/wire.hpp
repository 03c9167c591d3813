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
// Longest name field (its length is one byte) and body (its length is a u16).
inline constexpr std::size_t NAME_FIELD_MAX = 255;
inline constexpr std::size_t BODY_MAX = 65535;

enum class RequestKind : std::uint8_t { Open = 1, Routes = 2, Close = 3, Names = 4, List = 5 };
enum class ReplyKind : std::uint8_t {
    Created = 0x81,
    Done = 0x82,
    Refused = 0x83,
    Held = 0x84,
    Named = 0x85,
    Listed = 0x86,
};

// How a listed device's traffic is let through the host firewall. A later
// helper may send values not named here (a new backend): they decode as they
// came and stand for a mark this side does not know.
enum class Mark : std::uint8_t { None = 0, Firewalld = 1, Nft = 2, Iptables = 3 };

[[nodiscard]] constexpr bool mark_known(Mark mark) { return mark <= Mark::Iptables; }

// The variants, each also reachable as Request::X or Reply::X.
namespace request {
struct Open {
    DeviceSpec spec;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Routes {
    std::string name;
    Addresses routes;
    friend bool operator==(const Routes&, const Routes&) = default;
};
struct Close {
    std::string name;
    friend bool operator==(const Close&, const Close&) = default;
};
// The connection's whole set of published names.
struct Names {
    std::vector<names::NameEntry> entries;
    friend bool operator==(const Names&, const Names&) = default;
};
// The devices the caller may see; the body is empty.
struct List {
    friend bool operator==(const List&, const List&) = default;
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
// One device of a Listed reply.
struct Device {
    std::string name;
    std::uint32_t uid = 0;         // the owner
    std::uint64_t connection = 0;  // the number of the connection that opened it
    Ipv4 v4;
    Ipv6 v6;
    std::uint16_t mtu = 0;
    bool ipv6 = false;  // the device got its IPv6 address
    Mark mark = Mark::None;
    std::uint16_t routes4 = 0;
    std::uint16_t routes6 = 0;
    std::uint16_t names = 0;  // names now answered through this device
    friend bool operator==(const Device&, const Device&) = default;
};
struct Listed {
    bool answering = false;  // as in Named
    bool everyone = false;   // the list holds every user's devices, not only the caller's
    // Withdrawals of removed devices' allowances being tried again; always 0
    // for a caller who sees only their own devices.
    std::uint16_t pending = 0;
    std::vector<Device> devices;
    friend bool operator==(const Listed&, const Listed&) = default;
};
}  // namespace reply

struct Request {
    using Open = request::Open;
    using Routes = request::Routes;
    using Close = request::Close;
    using Names = request::Names;
    using List = request::List;

    std::variant<Open, Routes, Close, Names, List> value;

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
    using Listed = reply::Listed;

    std::variant<Created, Done, Refused, Held, Named, Listed> value;

    friend bool operator==(const Reply&, const Reply&) = default;

    // Never fails: what the format cannot carry (a name over 255 bytes, more
    // than 65535 of anything) is cut, which the helper's own limits never need.
    [[nodiscard]] static Bytes encode(const Reply& reply);

    // The client's direction: what the helper answered. A refusal's code comes
    // back as the kind it stands for (Other for code 0 and unknown codes).
    [[nodiscard]] static Result<Reply> decode(ByteView bytes);
};

// The code byte of a refusal.
[[nodiscard]] constexpr std::uint8_t refusal_byte(Kind kind) {
    switch (kind) {
        case Kind::InvalidInput: return 1;
        case Kind::AlreadyExists: return 2;
        case Kind::PermissionDenied: return 3;
        case Kind::NotFound: return 4;
        case Kind::TimedOut: return 5;
        case Kind::Unsupported: return 6;
        default: return 0;
    }
}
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
    [[nodiscard]] Result<std::uint32_t> u32();
    [[nodiscard]] Result<std::uint64_t> u64();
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
