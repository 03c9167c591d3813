// Links as the kernel and iproute2's ip show them: TUN devices made and set
// up, static host routes brought to a wanted set in one batch, the dummy link
// of the DNS responder, and the sweep of leftover tunnel devices. The parsers
// of ip output and sysfs text are pure functions beside the operations.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "tunnel.hpp"

namespace tunnel::link {

// One IPv4 address of `ip -o -4 addr show` and the link that carries it.
struct LocalV4 {
    std::string link;
    Ipv4 address;

    friend bool operator==(const LocalV4&, const LocalV4&) = default;
};

// Static host routes of a device, without duplicates.
struct RouteSet {
    std::set<Ipv4> v4;
    std::set<Ipv6> v6;

    friend bool operator==(const RouteSet&, const RouteSet&) = default;
};

// A fresh TUN device (layer 3, no packet information) named `name`; refused
// when any link of that name exists or appears meanwhile.
[[nodiscard]] Result<Fd> open_tun(std::string_view name);

// MTU, the /32 and, when the link has IPv6, the /128 address, then up.
// True when IPv6 was configured.
[[nodiscard]] Result<bool> configure(const DeviceSpec& spec);

// IPv6 is enabled on the link (its disable_ipv6 holds 0).
[[nodiscard]] bool v6_available(std::string_view name);

// The interface index of any link; nothing when it does not exist, and also
// nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> ifindex(std::string_view name);

// The interface index of any link; nothing when the kernel says there is no
// such link, an error when the index could not be read (too many open files,
// no memory, a text that is not an index), which says nothing about the link.
[[nodiscard]] Result<std::optional<std::uint32_t>> read_ifindex(std::string_view name);

// Every IPv4 address on the host's links, in ip's order.
[[nodiscard]] Result<std::vector<LocalV4>> local_v4();

// Addresses with a static host route on the device; family is "-4" or "-6".
[[nodiscard]] Result<RouteSet> listed(std::string_view name, std::string_view family);

// The device's static host routes (IPv6 only when the link has IPv6).
[[nodiscard]] Result<Addresses> routes(std::string_view name);

// Makes the device's static host routes exactly these, in one ip batch:
// deletions first, then additions that take over a host route found elsewhere.
[[nodiscard]] Status set_routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6);

// The batch lines that move the device from `current` to `wanted`.
[[nodiscard]] std::vector<std::string> route_changes(std::string_view name, const RouteSet& current,
                                                     const RouteSet& wanted);

// A dummy link `name` carrying `address` and up; changes nothing when it is.
// A link of that name of another kind is left alone and refused.
[[nodiscard]] Status ensure_dummy(std::string_view name, Ipv4 address);

// Deletes every link whose name has the shape of a tunnel device's; the
// responder's link only when it is a dummy link.
void sweep();

// Parsers of what ip and sysfs print.

// Lines of `ip -o -4 addr show`.
[[nodiscard]] std::vector<LocalV4> parse_local_v4(std::string_view output);
// Lines of `ip -o -4|-6 route show ...`: the host routes among them.
[[nodiscard]] RouteSet parse_listed(std::string_view output);
// Some line of `ip -d link show` is the detail line of a dummy link.
[[nodiscard]] bool shows_dummy(std::string_view output);
// A sysfs ifindex file: unsigned 32-bit decimal, optional "+".
[[nodiscard]] std::optional<std::uint32_t> parse_ifindex(std::string_view text);
// A sysfs flags file: "0x" and hexadecimal.
[[nodiscard]] std::optional<std::uint32_t> parse_flags(std::string_view text);
// A disable_ipv6 file that leaves IPv6 on.
[[nodiscard]] bool v6_enabled(std::string_view disable_ipv6);

}  // namespace tunnel::link
