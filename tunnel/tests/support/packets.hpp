// Datagrams as a client writes them into its TUN descriptor, a UDP service
// on the host that tells which of them arrived, and a router's advertisement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace support {

// An IPv4 UDP datagram (header checksum set, no UDP checksum), from port 40000.
std::vector<std::uint8_t> udp4_packet(const char* source, const char* destination, std::uint16_t port,
                                      std::string_view payload);
// An IPv6 UDP datagram with its UDP checksum (IPv6 requires one), from port 40000.
std::vector<std::uint8_t> udp6_packet(const char* source, const char* destination, std::uint16_t port,
                                      std::string_view payload);

// A UDP socket bound to an address of either family on this host.
class UdpService {
   public:
    UdpService(const char* address, std::uint16_t port);
    // Whether a datagram with this payload arrives within half a second of
    // the last one; other datagrams are passed over.
    bool arrived(std::string_view payload) const;

   private:
    tunnel::Fd socket_;
};

// Sends one router advertisement out of `device` of the network namespace
// at `netns` (a path such as /run/netns/peer) to all nodes of the link: no
// default router, one prefix of 64 bits, autonomous and not on-link, so a
// host on the link makes itself an address in it and no route. The sender
// needs a link-local address that is not tentative.
void send_router_advertisement(const std::string& netns, const std::string& device, const char* prefix);

}  // namespace support
