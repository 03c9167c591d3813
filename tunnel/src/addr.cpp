/*
 * Converts IPv4 and IPv6 addresses between raw octets and text through inet_ntop and inet_pton;
 * text that does not parse gives nothing.
 */
#include "addr.hpp"

#include <arpa/inet.h>

namespace tunnel {

std::string to_string(const Ipv4& a) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.octets.data(), buffer, sizeof buffer);
    return buffer;
}

std::string to_string(const Ipv6& a) {
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.octets.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string and a string_view may lack the terminator; the zero fill
    // supplies it, and the length check above leaves room for it.
    char buffer[INET_ADDRSTRLEN] = {};
    text.copy(buffer, text.size());
    Ipv4 out;
    if (inet_pton(AF_INET, buffer, out.octets.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    text.copy(buffer, text.size());
    Ipv6 out;
    if (inet_pton(AF_INET6, buffer, out.octets.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace tunnel
