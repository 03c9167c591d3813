// The indexes of the device table against a recount from the devices.
#include "table_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace helper {

namespace {

using Recount = std::map<std::uint64_t, std::multiset<const Device*>>;

// Collecting the prefixes in a set first enters a device once per prefix, even when its own
// address and two routes share one.
template <class A>
void recount(Recount& out, const Device& device, const A& own, const std::vector<A>& routes) {
    std::set<std::uint64_t> prefixes{address_prefix(own)};
    for (const A& a : routes) prefixes.insert(address_prefix(a));
    for (const std::uint64_t p : prefixes) out[p].insert(&device);
}

// Brings an index into the form of a recount: the order within a prefix is dropped and empty
// entries are skipped, but the multiset keeps a device listed twice, which then shows as a
// difference.
template <class Index>
Recount plain(const Index& index) {
    Recount out;
    for (const auto& [p, devices] : index)
        if (!devices.empty()) out[p].insert(devices.begin(), devices.end());
    return out;
}

// Looks for a neighbour pair that does not rise, so 1, 2, 2 fails at the equal pair; empty and
// single-element lists pass.
template <class A>
bool ascending(const std::vector<A>& v) {
    return std::adjacent_find(v.begin(), v.end(), [](const A& a, const A& b) { return !(a < b); }) == v.end();
}

}  // namespace

// Rebuilds each index from the devices alone and returns the first mismatch found. Prefix entries
// are compared by device address, so the index must point at the very objects held in devices_.
std::optional<std::string> IndexCheck::differences(const DeviceIndex& index) {
    std::unordered_map<std::uint64_t, std::vector<std::string>> owners;
    std::unordered_map<std::uint32_t, std::size_t> uids;
    Recount prefixes4, prefixes6;
    for (const auto& [name, device] : index.devices_) {
        if (name != device.spec.name) return fmt::format("{} is kept under the name {}", device.spec.name, name);
        if (!ascending(device.routes4) || !ascending(device.routes6))
            return fmt::format("the routes of {} are not ascending without repeats", name);
        owners[device.owner].push_back(name);
        ++uids[device.account];
        recount(prefixes4, device, device.spec.v4, device.routes4);
        recount(prefixes6, device, device.spec.v6, device.routes6);
    }
    // Takes its map by value, so the index itself is not reordered. Unlike with prefixes, an empty
    // list left under a connection counts as a difference.
    auto sorted = [](auto by) {
        for (auto& [key, names] : by) std::sort(names.begin(), names.end());
        return by;
    };
    if (sorted(owners) != sorted(index.by_owner_))
        return std::string("the devices by connection differ from a recount");
    // A leftover count of zero differs too, since the recount holds only users with a device.
    if (uids != index.by_account_) return std::string("the devices by user differ from a recount");
    if (prefixes4 != plain(index.prefixes4_)) return std::string("the IPv4 prefixes differ from a recount");
    if (prefixes6 != plain(index.prefixes6_)) return std::string("the IPv6 prefixes differ from a recount");
    return std::nullopt;
}

}  // namespace helper
