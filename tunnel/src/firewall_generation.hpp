// The generation of the kernel's nftables ruleset in this network namespace:
// a number that moves with every change anybody commits (firewalld's reload
// and restart among them), read over netfilter's netlink socket without
// running a program. Whoever restores what a reload took away can look at it
// every pass and ask the slow tools only when it moved.
#pragma once

#include <cstdint>
#include <optional>

#include "bytes.hpp"
#include "error.hpp"

namespace tunnel::firewall {

// The generation in the kernel's answer to NFT_MSG_GETGEN, or the error
// number of an error message; nothing when the datagram holds neither.
struct GenerationReply {
    std::optional<std::uint32_t> generation;
    int error = 0;  // the negative error number of an NLMSG_ERROR, or 0
};
[[nodiscard]] GenerationReply parse_generation(ByteView datagram);

// Asks the kernel for the ruleset's generation.
[[nodiscard]] Result<std::uint32_t> nft_generation();

}  // namespace tunnel::firewall
