// Cursors over byte spans: the one place where untrusted input is bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reads forward through a span; `take` holds the only bounds check, written so
// that it cannot overflow.
class ByteCursor {
public:
    explicit ByteCursor(ByteView data) : data_(data) {}

    [[nodiscard]] std::size_t pos() const { return pos_; }
    [[nodiscard]] std::size_t left() const { return data_.size() - pos_; }
    [[nodiscard]] ByteView whole() const { return data_; }

    [[nodiscard]] std::optional<ByteView> take(std::size_t n) {
        // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a
        // huge n. With 10 bytes and pos_ at 8, take(3) compares 3 with 2 and fails, leaving pos_
        // at 8.
        if (n > data_.size() - pos_) return std::nullopt;
        ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    [[nodiscard]] std::optional<std::uint8_t> u8() {
        auto b = take(1);
        if (!b) return std::nullopt;
        return (*b)[0];
    }
    [[nodiscard]] std::optional<std::uint16_t> u16be() {
        auto b = take(2);
        if (!b) return std::nullopt;
        return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
    }
    [[nodiscard]] std::optional<std::uint32_t> u32be() {
        // All four bytes are claimed in one take, so a field cut short consumes nothing. Each byte
        // is widened before its shift because a plain byte promotes to int, where a value of 0x80
        // or more shifted by 24 reaches the sign bit.
        auto b = take(4);
        if (!b) return std::nullopt;
        return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
               std::uint32_t{(*b)[3]};
    }
    // Moves to an absolute position inside the span (for compression pointers).
    [[nodiscard]] bool seek(std::size_t pos) {
        // The end itself is a valid position, where left() is 0 and the next take(1) fails.
        // Anything beyond it is refused, since left() and take() subtract pos_ from the size.
        if (pos > data_.size()) return false;
        pos_ = pos;
        return true;
    }

private:
    // Borrowed, not owned: the bytes must outlive the cursor and the views that take() hands out.
    ByteView data_;
    std::size_t pos_ = 0;
};

// Appends big-endian fields to a growing buffer.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16be(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32be(std::uint32_t v) {
        // The high half goes first: 3600 is written as 00 00 0E 10.
        u16be(static_cast<std::uint16_t>(v >> 16));
        u16be(static_cast<std::uint16_t>(v));
    }
    void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view t) { out_.insert(out_.end(), t.begin(), t.end()); }
    // Overwrites two bytes and never grows the buffer, so at + 1 must already be below size().
    // Write a placeholder first, then fill it in here.
    void put_u16be_at(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }

    [[nodiscard]] std::size_t size() const { return out_.size(); }
    [[nodiscard]] Bytes& buffer() { return out_; }
    // Moves the buffer out, so this belongs after the last write.
    [[nodiscard]] Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

}  // namespace tunnel
