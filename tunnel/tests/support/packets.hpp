// Datagrams as a client writes them into its TUN descriptor, and a UDP
// service on the host that tells which of them arrived.
#pragma once

#include <cstdint>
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

}  // namespace support
