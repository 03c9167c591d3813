// The table as a caller may see it: copied under the table's lock, so it
// touches nothing on the host and allocates once for the devices.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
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

    // The listed devices of each connection that has names, by their place in the list.
    std::unordered_map<std::uint64_t, std::vector<std::pair<const Device*, std::size_t>>> named;
    for (const auto& [name, device] : devices_.all()) {
        if (!everyone && device.uid != uid) continue;
        if (names_.rows().contains(device.owner)) named[device.owner].emplace_back(&device, listed.devices.size());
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
    }

    // A name is answered through a device when its connection won it and the
    // device routes its addresses. The rows in address order meet each
    // device's routes (ascending already) in one merging walk.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (v4, row index)
    for (const auto& [key, devices] : named) {
        const auto& rows = names_.rows().at(key);
        order.clear();
        for (std::size_t i = 0; i < rows.size(); ++i)
            order.emplace_back(rows[i].v4.value(), static_cast<std::uint32_t>(i));
        std::sort(order.begin(), order.end());
        for (const auto& [device, at] : devices) {
            std::size_t names = 0;
            auto row = order.begin();
            for (const auto& route : device->routes4) {
                const std::uint32_t value = route.value();
                while (row != order.end() && row->first < value) ++row;
                for (auto same = row; same != order.end() && same->first == value; ++same) {
                    const auto& r = rows[same->second];
                    if (r.v6 && !std::binary_search(device->routes6.begin(), device->routes6.end(), *r.v6)) continue;
                    if (names_.won(key, same->second)) ++names;
                }
            }
            listed.devices[at].names = count16(names);
        }
    }
    if (!everyone) number_own_connections(listed.devices);
    return listed;
}

}  // namespace helper
