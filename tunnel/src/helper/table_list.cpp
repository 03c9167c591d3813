// The table as a caller may see it: copied under the table's lock, so it
// touches nothing on the host and allocates once for the devices.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "table.hpp"

namespace helper {

namespace {

using tunnel::wire::Mark;

Mark mark_of(tunnel::firewall::Applied applied) {
    switch (applied.kind()) {
        case tunnel::firewall::Applied::Kind::None: return Mark::None;
        case tunnel::firewall::Applied::Kind::Nft: return Mark::Nft;
        case tunnel::firewall::Applied::Kind::Iptables: return Mark::Iptables;
        case tunnel::firewall::Applied::Kind::Firewalld: return Mark::Firewalld;
    }
    return Mark::None;
}

std::uint16_t count16(std::size_t n) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

// An unprivileged caller's devices carry the numbers of its own connections
// that hold them (1, 2, ... in the order they were opened) instead of the
// helper's numbers, from which it could count other users' connections.
void number_own_connections(std::vector<tunnel::wire::reply::Device>& devices) {
    std::vector<std::uint64_t> owners;
    owners.reserve(devices.size());
    for (const auto& d : devices) owners.push_back(d.connection);
    std::ranges::sort(owners);
    const auto [end, last] = std::ranges::unique(owners);
    owners.erase(end, last);
    for (auto& d : devices)
        d.connection = static_cast<std::uint64_t>(std::ranges::lower_bound(owners, d.connection) - owners.begin()) + 1;
}

}  // namespace

tunnel::wire::Reply::Listed Table::list(std::uint32_t uid) const {
    const bool everyone = uid == 0;
    tunnel::wire::Reply::Listed listed;
    listed.everyone = everyone;
    listed.pending = everyone ? count16(unrevoked_.size()) : 0;
    // A user's devices are among those of its account (itself, or the owner of its sub-uid).
    listed.devices.reserve(everyone ? devices_.size() : devices_.of_account(uid));
    for (const auto& [name, device] : devices_.all()) {
        if (!everyone && device.uid != uid) continue;
        auto& d = listed.devices.emplace_back();
        d.name = name;
        d.uid = device.uid;
        d.connection = device.owner;
        d.v4 = device.spec.v4;
        d.v6 = device.spec.v6;
        d.mtu = device.spec.mtu;
        d.ipv6 = device.ipv6;
        d.mark = mark_of(device.applied);
        d.routes4 = count16(device.routes4.size());
        d.routes6 = count16(device.routes6.size());
        d.names = count16(names_.names_through(device.owner, device.routes4, device.routes6));
    }
    if (!everyone) number_own_connections(listed.devices);
    return listed;
}

}  // namespace helper
