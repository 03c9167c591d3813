// What only the tests use of the library's types: whether a client gave its
// connection up, and an IPv4 address from its number.
#pragma once

#include <cstdint>

#include "addr.hpp"
#include "client.hpp"

namespace tunnel::client {

struct ClientAccess {
    // Whether an earlier failure gave the connection up.
    [[nodiscard]] static bool broken(const Client& client) { return client.broken_; }
};

}  // namespace tunnel::client

namespace support {

// The address whose number (first octet highest) is `v`.
[[nodiscard]] constexpr tunnel::Ipv4 ipv4_of(std::uint32_t v) {
    return tunnel::Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

}  // namespace support
