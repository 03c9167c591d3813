/*
 * Checks a device's name, its description and its routes, and answers with the first rule broken;
 * nothing is changed. Both validate functions begin with check_name, which adds the exclusion of
 * DUMMY_NAME to the shape test of name_ok.
 */
#include "tunnel.hpp"

#include <algorithm>

namespace tunnel {

namespace {

constexpr std::size_t OWN_PREFIX = 6;  // a device's own /48

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool name_ok(std::string_view name) {
    if (name.size() < NAME_PREFIX.size() || name.size() > DEVICE_NAME_MAX) return false;
    if (!name.starts_with(NAME_PREFIX)) return false;
    // The bare prefix passes, since all_of is true for an empty rest.
    return std::ranges::all_of(name.substr(NAME_PREFIX.size()), name_char);
}

Status check_name(std::string_view name) {
    if (!name_ok(name) || name == DUMMY_NAME)
        return fail(Kind::InvalidInput, "a tunnel device is named ctun and up to 11 of a-z0-9");
    return {};
}

Status validate(const DeviceSpec& spec) {
    if (auto named = check_name(spec.name); !named) return named;
    if (!in_tunnel_range(spec.v4) || !in_tunnel_range(spec.v6))
        return fail(Kind::InvalidInput, "an address lies outside the tunnel address ranges");
    if (spec.mtu != TUNNEL_MTU) return fail(Kind::InvalidInput, "a tunnel device's MTU is 1280");
    return {};
}

Status validate_routes(const DeviceSpec& spec, std::span<const Ipv4> v4, std::span<const Ipv6> v6) {
    if (auto named = check_name(spec.name); !named) return named;
    // Counted before the loops, so an oversized list is refused without walking it.
    if (v4.size() + v6.size() > ROUTES_MAX) return fail(Kind::InvalidInput, "a device holds at most ROUTES_MAX routes");
    for (const auto& route : v4)
        if (!in_tunnel_range(route)) return fail(Kind::InvalidInput, "a route lies outside the IPv4 tunnel range");
    // Six octets are 48 bits. For a device at fd00:1:2::1 they are fd 00 00 01 00 02, so a route
    // to fd00:1:3::1 differs in the sixth and is refused. The device's own address is taken as
    // given here; validate checks its range.
    const auto own = std::span(spec.v6.octets).first<OWN_PREFIX>();
    for (const auto& route : v6)
        if (route.unspecified() || !std::ranges::equal(std::span(route.octets).first<OWN_PREFIX>(), own))
            return fail(Kind::InvalidInput, "a route lies outside the device's own /48");
    return {};
}

}  // namespace tunnel
