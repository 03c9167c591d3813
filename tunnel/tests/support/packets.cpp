#include "packets.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "addr.hpp"

namespace support {
namespace {

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    put16(p, at, static_cast<std::uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<std::uint16_t>(v));
}

// The ones' complement sum of bytes [from, to) taken as 16-bit words, a last odd byte padded.
std::uint32_t add_words(const std::vector<std::uint8_t>& p, std::size_t from, std::size_t to, std::uint32_t sum) {
    // An odd last byte is the high half of its word: 0x63 alone counts as 0x6300. The incoming sum
    // lets a caller continue an earlier one.
    for (std::size_t i = from; i < to; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < to ? p[i + 1] : 0));
    return sum;
}

// Carries are added back until none is left, since one fold can produce another: 0x1ffff becomes
// 0x10000, then 1. The result is inverted, so 0x2ddf0 folds to 0xddf2 and returns 0x220d.
std::uint16_t folded(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::vector<std::uint8_t> udp4_packet(const char* source, const char* destination, std::uint16_t port,
                                      std::string_view payload) {
    // 20 bytes of IP header and 8 of UDP header come before the payload, so "hi" makes 30 bytes.
    // The total must fit the 16-bit length field.
    std::vector<std::uint8_t> p(28 + payload.size(), 0);
    // Version 4 and a header of 5 words of 4 bytes, which is the 20 bytes summed below.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;  // UDP
    put32(p, 12, tunnel::parse_ipv4(source)->value());
    put32(p, 16, tunnel::parse_ipv4(destination)->value());
    // Comes after every other header field is set, because the sum covers them all.
    put16(p, 10, folded(add_words(p, 0, 20, 0)));
    put16(p, 20, 40000);
    put16(p, 22, port);
    put16(p, 24, static_cast<std::uint16_t>(8 + payload.size()));  // no UDP checksum
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

std::vector<std::uint8_t> udp6_packet(const char* source, const char* destination, std::uint16_t port,
                                      std::string_view payload) {
    // Both texts must be valid addresses, as the parsed values are used directly.
    const auto from = *tunnel::parse_ipv6(source), to = *tunnel::parse_ipv6(destination);
    const std::size_t udp_size = 8 + payload.size();
    std::vector<std::uint8_t> p(40 + udp_size, 0);
    p[0] = 0x60;
    // Unlike the IPv4 total length, this one leaves out the 40-byte IP header.
    put16(p, 4, static_cast<std::uint16_t>(udp_size));
    p[6] = 17;  // UDP
    p[7] = 64;
    std::copy(from.octets.begin(), from.octets.end(), p.begin() + 8);
    std::copy(to.octets.begin(), to.octets.end(), p.begin() + 24);
    put16(p, 40, 40000);
    put16(p, 42, port);
    put16(p, 44, static_cast<std::uint16_t>(udp_size));
    std::copy(payload.begin(), payload.end(), p.begin() + 48);
    // The checksum over the pseudo-header (addresses, length, next header) and the datagram.
    const std::uint32_t pseudo = add_words(p, 8, 40, static_cast<std::uint32_t>(udp_size) + 17);
    const std::uint16_t checksum = folded(add_words(p, 40, p.size(), pseudo));
    // A zero in this field would mean "no checksum", so a computed zero is sent as 0xffff, its
    // equal in ones' complement.
    put16(p, 46, checksum == 0 ? 0xffff : checksum);
    return p;
}

UdpService::UdpService(const char* address, std::uint16_t port) {
    sockaddr_storage at{};
    socklen_t size = 0;
    // Text that is not IPv4 must be IPv6. The family chosen here also decides the size given to
    // bind.
    if (const auto v4 = tunnel::parse_ipv4(address)) {
        auto& in = reinterpret_cast<sockaddr_in&>(at);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(v4->value());
        size = sizeof in;
    } else {
        const auto v6 = *tunnel::parse_ipv6(address);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::copy(v6.octets.begin(), v6.octets.end(), in6.sin6_addr.s6_addr);
        size = sizeof in6;
    }
    socket_ = tunnel::Fd(::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&at), size), 0) << std::strerror(errno);
}

bool UdpService::arrived(std::string_view payload) const {
    pollfd p{socket_.get(), POLLIN, 0};
    // The half second starts anew after each datagram. Datagrams passed over are consumed, so a
    // later call cannot find them.
    while (::poll(&p, 1, 500) > 0) {
        // A longer datagram is cut to 64 bytes, so the payloads looked for must fit in that; an
        // empty one never matches.
        char buffer[64];
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == payload) return true;
    }
    return false;
}

void send_router_advertisement(const std::string& netns, const std::string& device, const char* prefix) {
    const auto network = tunnel::parse_ipv6(prefix);
    ASSERT_TRUE(network) << prefix;
    // ICMPv6 type 134: hop limit 64, no flags, router lifetime 0, reachable
    // and retransmission times unspecified; the kernel sets the checksum.
    std::vector<std::uint8_t> advert(16, 0);
    advert[0] = 134;
    advert[4] = 64;
    // Prefix information (type 3, 4 units of 8 bytes): length 64, flags A
    // (autonomous) without L (on-link), valid 3600 s, preferred 1800 s.
    std::vector<std::uint8_t> option(32, 0);
    option[0] = 3;
    option[1] = 4;
    option[2] = 64;
    option[3] = 0x40;
    put32(option, 4, 3600);
    put32(option, 8, 1800);
    std::copy(network->octets.begin(), network->octets.end(), option.begin() + 16);
    advert.insert(advert.end(), option.begin(), option.end());

    // The socket is made in the other namespace by a thread that enters it
    // alone, and keeps that namespace.
    std::string failure;
    std::thread sender([&] {
        tunnel::Fd ns(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            failure = "cannot enter " + netns + ": " + std::strerror(errno);
            return;
        }
        tunnel::Fd raw(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
        const unsigned index = ::if_nametoindex(device.c_str());
        const int hops = 255;  // a receiver takes only advertisements that crossed no router
        if (!raw || index == 0 || ::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
            ::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
            failure = std::string("cannot make the sender: ") + std::strerror(errno);
            return;
        }
        sockaddr_in6 all_nodes{};
        all_nodes.sin6_family = AF_INET6;
        all_nodes.sin6_addr.s6_addr[0] = 0xff;
        all_nodes.sin6_addr.s6_addr[1] = 0x02;
        all_nodes.sin6_addr.s6_addr[15] = 0x01;
        all_nodes.sin6_scope_id = index;
        if (::sendto(raw.get(), advert.data(), advert.size(), 0, reinterpret_cast<const sockaddr*>(&all_nodes),
                     sizeof all_nodes) != static_cast<ssize_t>(advert.size()))
            failure = std::string("cannot send the advertisement: ") + std::strerror(errno);
    });
    sender.join();
    EXPECT_EQ(failure, "");
}

}  // namespace support
