// The table as a caller may see it: copied under the table's lock, so it
// touches nothing on the host and allocates once for the devices.
#include <algorithm>
#include <limits>
#include <string_view>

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

}  // namespace

tunnel::wire::Reply::Listed Table::list(std::uint32_t uid) const {
    const bool everyone = uid == 0;
    tunnel::wire::Reply::Listed listed;
    listed.everyone = everyone;
    listed.pending = everyone ? count16(unrevoked_.size()) : 0;
    listed.devices.reserve(everyone ? devices_.size() : by_uid_.contains(uid) ? by_uid_.at(uid) : 0);

    const auto& owners = names_.owners();
    for (const auto& [name, device] : devices_) {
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
        // A name is answered through the device when its connection won it and
        // the device routes its addresses; the rows of a connection are few.
        auto rows = names_.rows().find(device.owner);
        if (rows == names_.rows().end()) continue;
        std::size_t names = 0;
        for (const auto& row : rows->second) {
            if (!std::binary_search(device.routes4.begin(), device.routes4.end(), row.v4)) continue;
            if (row.v6 && !std::binary_search(device.routes6.begin(), device.routes6.end(), *row.v6)) continue;
            auto owner = owners.find(std::string_view(row.name));
            if (owner != owners.end() && owner->second == device.owner) ++names;
        }
        d.names = count16(names);
    }
    return listed;
}

}  // namespace helper
