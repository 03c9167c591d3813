// What the tests read of the host snapshot beyond what the helper uses: the
// routing socket's reading as a value of its own, and the watch's count of
// full reads.
#pragma once

#include <cstdint>

#include "host.hpp"

namespace tunnel::host {

// The snapshot asked of the kernel over its routing socket instead of ip and
// /proc: the tunnel devices' routes are skipped as they arrive.
[[nodiscard]] inline Result<HostNet> read_netlink() {
    HostNet net;
    auto read = read_full(net);
    if (!read) return fail(read.error());
    return net;
}

struct WatchAccess {
    // Full reads so far (the first included).
    [[nodiscard]] static std::uint64_t reads(const Watch& watch) { return watch.reads_; }
    // Notifications taken from the socket so far.
    [[nodiscard]] static std::uint64_t notes(const Watch& watch) { return watch.notes_; }
    // Sockets replaced by new ones instead of being read.
    [[nodiscard]] static std::uint64_t replaced(const Watch& watch) { return watch.replaced_; }
};

}  // namespace tunnel::host
