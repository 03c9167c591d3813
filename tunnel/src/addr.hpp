// IPv4 and IPv6 addresses as plain values: ordered, comparable, hashable,
// shown in their standard text form.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};

    // The order of the octets, compared as one number rather than byte by
    // byte: the name table searches route sets with it on every publish, and
    // the defaulted comparison of the octets takes several times as long.
    friend constexpr std::strong_ordering operator<=>(const Ipv4& a, const Ipv4& b) { return a.value() <=> b.value(); }
    friend constexpr bool operator==(const Ipv4& a, const Ipv4& b) { return a.value() == b.value(); }

    // The address as a number in host order (198.18.0.1 is 0xC6120001).
    [[nodiscard]] constexpr std::uint32_t value() const {
        return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
               std::uint32_t{octets[3]};
    }
};

struct Ipv6 {
    std::array<std::uint8_t, 16> octets{};

    // The order of the octets, compared as two 64-bit numbers, for the same
    // reason as Ipv4's.
    friend constexpr std::strong_ordering operator<=>(const Ipv6& a, const Ipv6& b) {
        if (auto c = a.half(0) <=> b.half(0); c != 0) return c;
        return a.half(1) <=> b.half(1);
    }
    friend constexpr bool operator==(const Ipv6&, const Ipv6&) = default;

    // The first (0) or second (1) eight octets as a number.
    [[nodiscard]] constexpr std::uint64_t half(int which) const {
        const auto halves = std::bit_cast<std::array<std::uint64_t, 2>>(octets);
        return std::endian::native == std::endian::little ? std::byteswap(halves[which]) : halves[which];
    }

    [[nodiscard]] constexpr bool unspecified() const {
        for (auto b : octets)
            if (b != 0) return false;
        return true;
    }
};

// An IPv4 list and an IPv6 list, in that order wherever both go: routes, or
// addresses someone else holds.
struct Addresses {
    std::vector<Ipv4> v4;
    std::vector<Ipv6> v6;

    [[nodiscard]] bool empty() const { return v4.empty() && v6.empty(); }
    [[nodiscard]] std::size_t size() const { return v4.size() + v6.size(); }
    friend bool operator==(const Addresses&, const Addresses&) = default;
};

[[nodiscard]] std::string to_string(const Ipv4& a);
// Canonical compressed form (RFC 5952), as inet_ntop writes it.
[[nodiscard]] std::string to_string(const Ipv6& a);

// Strict parsers of the standard text forms; nothing else is accepted.
[[nodiscard]] std::optional<Ipv4> parse_ipv4(std::string_view text);
[[nodiscard]] std::optional<Ipv6> parse_ipv6(std::string_view text);

}  // namespace tunnel

template <>
struct std::hash<tunnel::Ipv4> {
    std::size_t operator()(const tunnel::Ipv4& a) const noexcept { return std::hash<std::uint32_t>{}(a.value()); }
};

template <>
struct std::hash<tunnel::Ipv6> {
    std::size_t operator()(const tunnel::Ipv6& a) const noexcept {
        std::uint64_t hi = 0;
        std::uint64_t lo = 0;
        std::memcpy(&hi, a.octets.data(), 8);
        std::memcpy(&lo, a.octets.data() + 8, 8);
        return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9E3779B97F4A7C15ULL));
    }
};
