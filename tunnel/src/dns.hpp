// The DNS responder for the names under "corvane": one query in, one reply (or
// none) out, as a pure function of the message and the zone the name table
// last published. Authoritative for "corvane" only; it never recurses. Also
// `Published`, the zone as the name table last made it, shared with the
// listeners.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "addr.hpp"
#include "bytes.hpp"
#include "names.hpp"

namespace tunnel::dns {

// The addresses one name stands for.
struct Addrs {
    Ipv4 v4;
    std::optional<Ipv6> v6;

    friend bool operator==(const Addrs&, const Addrs&) = default;
};

// Hashes names by their text so that look-ups need no string of their own.
// Not noexcept on purpose: libstdc++ then keeps each entry's hash beside it,
// so that a look-up in a table of thousands of names compares hashes before
// texts and never hashes a stored name again.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Name ("{first}.{second}.corvane", lower case) to its addresses; nothing else.
using Zone = std::unordered_map<std::string, Addrs, NameHash, std::equal_to<>>;

inline constexpr std::size_t HEADER_LEN = 12;
inline constexpr std::size_t LABELS_MAX = 32;
inline constexpr std::size_t LABEL_MAX = 63;
inline constexpr std::size_t NAME_WIRE_MAX = 255;
inline constexpr std::uint16_t ADDITIONAL_MAX = 8;
inline constexpr std::uint32_t TTL = 5;
inline constexpr std::uint16_t EDNS_PAYLOAD = 1232;

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_SOA = 6;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_OPT = 41;
inline constexpr std::uint16_t CLASS_IN = 1;

// The labels of one name, as slices of the message they were read from. Kept
// as offsets from the name's start (never past 255) so that it stays small.
class Labels {
   public:
    [[nodiscard]] std::size_t count() const { return count_; }
    [[nodiscard]] ByteView operator[](std::size_t i) const { return message_.subspan(name_ + start_[i], size_[i]); }

   private:
    friend class Cursor;
    ByteView message_;
    std::size_t name_ = 0;
    std::size_t count_ = 0;
    std::array<std::uint8_t, LABELS_MAX> start_;
    std::array<std::uint8_t, LABELS_MAX> size_;
};

// Reads one DNS message forward; every bounds check is the byte cursor's.
class Cursor {
   public:
    explicit Cursor(ByteView message) : bytes_(message) {}

    // One uncompressed name at the position: at most 32 labels of at most 63
    // bytes, at most 255 bytes on the wire (RFC 1035 §2.3.4), ended by its
    // zero byte inside the message. Nothing when any of that fails (a
    // compression pointer, RFC 1035 §4.1.4, does).
    [[nodiscard]] std::optional<Labels> name();

    [[nodiscard]] std::optional<std::uint16_t> u16() { return bytes_.u16be(); }
    [[nodiscard]] std::optional<ByteView> take(std::size_t n) { return bytes_.take(n); }
    [[nodiscard]] std::size_t pos() const { return bytes_.pos(); }
    [[nodiscard]] bool seek(std::size_t pos) { return bytes_.seek(pos); }

   private:
    ByteCursor bytes_;
};

// The reply to one query message, or nothing when it deserves none (shorter
// than a header, or itself a response).
[[nodiscard]] std::optional<Bytes> respond(const Zone& zone, ByteView message);

// The current zone, replaced whole and never changed in place: a reader keeps
// a consistent view for as long as it holds its reference.
class Published {
   public:
    Published() : zone_(std::make_shared<const dns::Zone>()) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    [[nodiscard]] std::shared_ptr<const dns::Zone> get() const;
    void set(dns::Zone zone);
    // The same, for a zone that its maker keeps a reference to.
    void set(std::shared_ptr<const dns::Zone> zone);

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<const dns::Zone> zone_;
};

}  // namespace tunnel::dns
