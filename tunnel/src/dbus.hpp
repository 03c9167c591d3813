// The D-Bus wire format, as far as the helper's one kind of call needs it: a
// method call written in little-endian order, and any message read back
// (either order) into its header and body, with a walk over a body's values
// by signature that skips what the caller does not read. Pure functions of
// their input; `call` below them talks to the system bus on its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"

namespace tunnel::dbus {

inline constexpr std::string_view SYSTEM_BUS = "/run/dbus/system_bus_socket";
// The largest message read; the answers the helper waits for are a few hundred bytes.
inline constexpr std::size_t MESSAGE_MAX = 64 * 1024;

// Message types; others are read and ignored.
inline constexpr std::uint8_t CALL = 1, RETURN = 2, ERROR = 3, SIGNAL = 4;

// Writes values aligned as D-Bus aligns them, counted from the start of the body.
class Writer {
   public:
    // Where an array's length goes and where its elements begin.
    struct Array {
        std::size_t length_at;
        std::size_t start;
    };

    void u8(std::uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u32(v ? 1 : 0); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void string(std::string_view s);  // also an object path
    void signature(std::string_view s);
    void align(std::size_t n);
    // An array: begin with the alignment of its elements, write them, end.
    [[nodiscard]] Array begin_array(std::size_t element_alignment);
    void end_array(Array array);
    [[nodiscard]] const Bytes& bytes() const { return out_; }

   private:
    Bytes out_;
};

struct Call {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;  // of the body
    Bytes body;
};

// The whole message of a method call with this serial (never 0).
[[nodiscard]] Bytes encode(const Call& call, std::uint32_t serial);

struct Message {
    std::uint8_t type = 0;
    bool big_endian = false;
    std::uint32_t serial = 0;
    std::optional<std::uint32_t> reply_serial;
    std::string error_name;
    std::string signature;
    Bytes body;
};

// How long the message at the start of `data` is, once its fixed header is
// there; nothing while fewer than 16 bytes are; an error for what is no
// message or is longer than MESSAGE_MAX.
[[nodiscard]] Result<std::optional<std::size_t>> frame_size(ByteView data);

// One whole message.
[[nodiscard]] Result<Message> decode(ByteView data);

// Reads values aligned as D-Bus aligns them, counted from the start of the
// span (a body, or the header fields, which start at offset 16).
class Reader {
   public:
    Reader(ByteView data, bool big_endian) : cursor_(data), big_endian_(big_endian) {}

    [[nodiscard]] bool align(std::size_t n);
    [[nodiscard]] std::optional<std::uint8_t> u8();
    [[nodiscard]] std::optional<std::uint32_t> u32();
    [[nodiscard]] std::optional<bool> boolean();
    [[nodiscard]] std::optional<std::string> string();  // also an object path
    [[nodiscard]] std::optional<std::string> signature();
    // Moves past one value of the single complete type `type`.
    [[nodiscard]] bool skip(std::string_view type, int depth = 0);
    [[nodiscard]] bool at_end() const { return cursor_.left() == 0; }
    [[nodiscard]] std::size_t pos() const { return cursor_.pos(); }

   private:
    [[nodiscard]] std::optional<std::uint64_t> number(std::size_t size);

    ByteCursor cursor_;
    bool big_endian_;
};

// The length of the single complete type at the start of `signature`; 0 when there is none.
[[nodiscard]] std::size_t complete_type(std::string_view signature);

// One method call on the system bus, from connecting to its answer (a return
// or an error message), all within `deadline`.
[[nodiscard]] Result<Message> call(const Call& call, std::chrono::milliseconds deadline);

}  // namespace tunnel::dbus
