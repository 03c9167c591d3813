// The rules every tunnel device obeys: its name shape, its addresses inside the
// tunnel ranges, its MTU, and routes bounded to its own address space. Pure
// checks, run before anything on the host is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "addr.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "held.hpp"

namespace tunnel {

// Host routes one device may hold, IPv4 and IPv6 together.
inline constexpr std::size_t ROUTES_MAX = 2000;

// The only MTU a tunnel device has.
inline constexpr std::uint16_t TUNNEL_MTU = 1280;

// How every tunnel device's name begins, and the longest name (a link's).
inline constexpr std::string_view NAME_PREFIX = "ctun";
inline constexpr std::size_t DEVICE_NAME_MAX = 15;  // IFNAMSIZ less the terminating NUL

// The dummy link that carries the DNS responder; shaped like a tunnel device, never one.
inline constexpr std::string_view DUMMY_NAME = "ctundns";
static_assert(DUMMY_NAME.starts_with(NAME_PREFIX));

struct DeviceSpec {
    std::string name;
    Ipv6 v6;
    Ipv4 v4;
    std::uint16_t mtu = 0;

    friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;
};

// A configured tunnel device, as made here or handed to a client: it lives as
// long as some process keeps `fd`.
struct Opened {
    Fd fd;
    bool ipv6 = false;  // the device got its IPv6 address
};

// 198.18.0.0/15.
[[nodiscard]] constexpr bool in_tunnel_range(const Ipv4& a) {
    return a.octets[0] == 198 && (a.octets[1] == 18 || a.octets[1] == 19);
}
// fd00::/8.
[[nodiscard]] constexpr bool in_tunnel_range(const Ipv6& a) { return a.octets[0] == 0xfd; }

// The shape of a name that may belong to a tunnel device: "ctun" and up to 11 of
// a-z0-9. True for "ctundns" too; check_name excludes it.
[[nodiscard]] bool name_ok(std::string_view name);

[[nodiscard]] Status check_name(std::string_view name);

// Name, then addresses, then MTU; the first failure is the answer.
[[nodiscard]] Status validate(const DeviceSpec& spec);

// Routes for the device `spec` describes: the count first, then each IPv4 route,
// then each IPv6 route. One bad route refuses the whole list.
[[nodiscard]] Status validate_routes(const DeviceSpec& spec, std::span<const Ipv4> v4, std::span<const Ipv6> v6);

}  // namespace tunnel
