/*
 * Builds a snapshot of the host's own addresses and routes and answers whether an address falls
 * within it. HostNet::read takes IPv4 addresses from link::local_v4 and the other three tables
 * from /proc, each going through proc_lines and then its parser. The parsers pass over a line they
 * cannot use, so only a failed listing or file read makes the whole snapshot fail. Networks are
 * stored with the first address bit as the highest bit of the number, which the prefix test behind
 * holds depends on.
 */
#include "host.hpp"

#include <bit>
#include <cerrno>

#include "link.hpp"
#include "linux.hpp"
#include "text.hpp"

namespace tunnel::host {

namespace {

// 32 hexadecimal digits, as /proc writes IPv6 addresses and networks.
std::optional<u128> parse_hex128(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    u128 n = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Exactly 32 digits of 4 bits each fill the 128 bits, so no shift pushes a digit out.
        n = (n << 4) | static_cast<unsigned>(digit);
    }
    return n;
}

Ipv6 from_number(u128 n) {
    Ipv6 a;
    // Fills from the last octet back, since the lowest byte of the number is the end of the
    // address; this undoes number().
    for (int i = 15; i >= 0; --i) {
        a.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
        n >>= 8;
    }
    return a;
}

// The kernel prints the address's bytes read as a number of this machine.
std::uint32_t network_order(std::uint32_t host_value) {
    // On a little-endian machine the field 0001A8C0 becomes 0xC0A80100, which is 192.168.1.0.
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(host_value);
    return host_value;
}

}  // namespace

std::vector<V4Route> parse_route(std::span<const std::string> lines) {
    std::vector<V4Route> found;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = fields(lines[i]);
        if (parts.size() < 8) continue;
        const auto destination = parse_u32(parts[1], 16);
        const auto mask = parse_u32(parts[7], 16);
        if (!destination || !mask || *mask == 0 || tunnel_link(parts[0])) continue;
        // The mask needs no byte swap because only its set bits are counted: 00FFFFFF gives 24 in
        // either order.
        found.push_back({network_order(*destination), static_cast<std::uint8_t>(std::popcount(*mask))});
    }
    return found;
}

std::vector<Ipv6> parse_if_inet6(std::span<const std::string> lines) {
    std::vector<Ipv6> found;
    for (const auto& line : lines) {
        const auto parts = fields(line);
        if (parts.size() != 6 || tunnel_link(parts[5])) continue;
        if (const auto n = parse_hex128(parts[0])) found.push_back(from_number(*n));
    }
    return found;
}

std::vector<V6Route> parse_ipv6_route(std::span<const std::string> lines) {
    std::vector<V6Route> found;
    for (const auto& line : lines) {
        const auto parts = fields(line);
        if (parts.size() != 10 || tunnel_link(parts[9])) continue;
        const auto network = parse_hex128(parts[0]);
        const auto length = parse_u32(parts[1], 16);
        // The length is hexadecimal, so 40 means 64. The range is checked before the cast, which
        // would otherwise turn 0x140 into 64.
        if (!network || !length || *length < 1 || *length > 128) continue;
        found.push_back({*network, static_cast<std::uint8_t>(*length)});
    }
    return found;
}

Result<std::vector<std::string>> proc_lines(const std::string& path) {
    auto text = linux::read_text(path);
    if (!text) {
        // A kernel running without IPv6 has no such tables, which counts as having no entries.
        if (text.error() == os_error(ENOENT)) return std::vector<std::string>{};
        return fail(text.error());
    }
    std::vector<std::string> found;
    for (const auto line : lines(*text)) found.emplace_back(line);
    return found;
}

Result<HostNet> HostNet::read() {
    // Any failure below discards what was gathered, so a caller never mistakes a half-filled
    // snapshot for a host with few addresses.
    HostNet net;
    auto local = link::local_v4();
    if (!local) return fail(local.error());
    for (const auto& pair : *local)
        if (!tunnel_link(pair.link)) net.v4_addrs.push_back(pair.address);

    auto route = proc_lines("/proc/net/route");
    if (!route) return fail(route.error());
    net.v4_routes = parse_route(*route);
    auto if_inet6 = proc_lines("/proc/net/if_inet6");
    if (!if_inet6) return fail(if_inet6.error());
    net.v6_addrs = parse_if_inet6(*if_inet6);
    auto ipv6_route = proc_lines("/proc/net/ipv6_route");
    if (!ipv6_route) return fail(ipv6_route.error());
    net.v6_routes = parse_ipv6_route(*ipv6_route);
    return net;
}

bool HostNet::holds(const Ipv4& a) const {
    for (const auto& own : v4_addrs)
        if (own == a) return true;
    for (const auto& route : v4_routes)
        if (inside(a, route)) return true;
    return false;
}

bool HostNet::holds(const Ipv6& a) const {
    for (const auto& own : v6_addrs)
        if (own == a) return true;
    for (const auto& route : v6_routes)
        if (inside(a, route)) return true;
    return false;
}

}  // namespace tunnel::host
