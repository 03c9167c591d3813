// The devices and their indexes, kept in step by every change.
#include "table_index.hpp"

#include <algorithm>

namespace helper {

using tunnel::Ipv4;
using tunnel::Ipv6;

std::uint64_t address_prefix(const Ipv4& a) { return a.value() >> 8; }
std::uint64_t address_prefix(const Ipv6& a) {
    // The first octet ends up highest: 2001:db8:1::5 gives 0x20010db80001.
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 6; ++i) n = (n << 8) | a.octets[i];
    return n;
}

namespace {

// The distinct prefixes of a device's own address and of its sorted routes.
template <class A>
std::vector<std::uint64_t> prefixes_of(const A& own, const std::vector<A>& routes) {
    // Ascending routes put equal prefixes side by side, so comparing with the last one found keeps
    // the list short. The own prefix may still turn up again: own 5 with routes in 4, 5, 5, 6
    // collects 5, 4, 5, 6, which the sort and unique below make 4, 5, 6.
    std::vector<std::uint64_t> found{address_prefix(own)};
    for (const A& a : routes)
        if (found.back() != address_prefix(a)) found.push_back(address_prefix(a));
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

template <class A>
void index_family(std::unordered_map<std::uint64_t, std::vector<const Device*>>& prefixes, const Device& device,
                  const A& own, const std::vector<A>& routes, int delta) {
    for (const std::uint64_t p : prefixes_of(own, routes)) {
        auto& devices = prefixes[p];
        if (delta > 0) {
            devices.push_back(&device);
            continue;
        }
        std::erase(devices, &device);
        // An empty list goes with its prefix, so the map does not grow with prefixes no longer
        // used. The reference `devices` is dead after this.
        if (devices.empty()) prefixes.erase(p);
    }
}

template <class A, class Own, class Routes>
bool used_by_other(const std::unordered_map<std::uint64_t, std::vector<const Device*>>& prefixes, const A& address,
                   std::uint64_t key, Own own, Routes routes) {
    auto it = prefixes.find(address_prefix(address));
    if (it == prefixes.end()) return false;
    for (const Device* d : it->second) {
        // Devices of the asking connection never block it, so it may use one address on several of
        // its own.
        if (d->owner == key) continue;
        const std::vector<A>& r = routes(*d);
        // The binary search relies on the route sets being ascending. Sharing a prefix is not
        // enough; the full address must match.
        if (own(*d) == address || std::binary_search(r.begin(), r.end(), address)) return true;
    }
    return false;
}

}  // namespace

// Stores the device's address, so it must be given the element inside `devices_`, not a copy.
void DeviceIndex::index_prefixes(const Device& device, int delta) {
    index_family(prefixes4_, device, device.spec.v4, device.routes4, delta);
    index_family(prefixes6_, device, device.spec.v6, device.routes6, delta);
}

void DeviceIndex::insert(Device device) {
    (void)erase(device.spec.name);
    by_owner_[device.owner].push_back(device.spec.name);
    ++by_account_[device.account];
    // Copied first, because the device that holds the name is moved away in the same call below.
    std::string name = device.spec.name;
    ++membership_changes_;
    auto [stored, fresh] = devices_.emplace(std::move(name), std::move(device));
    // Only now does the device have its lasting address: a rehash of an unordered_map leaves its
    // elements in place, so the pointers hold until the element is erased.
    index_prefixes(stored->second, 1);
}

std::optional<Device> DeviceIndex::erase(const std::string& name) {
    auto it = devices_.find(name);
    if (it == devices_.end()) return std::nullopt;
    // Must come before the move below, which empties the route sets that tell under which prefixes
    // the device is filed.
    index_prefixes(it->second, -1);
    Device device = std::move(it->second);
    ++membership_changes_;
    devices_.erase(it);
    auto& owned_names = by_owner_[device.owner];
    std::erase(owned_names, name);
    if (owned_names.empty()) by_owner_.erase(device.owner);
    // The entry goes with the user's last device, so the map holds only users with a count above
    // 0.
    if (--by_account_[device.account] == 0) by_account_.erase(device.account);
    return device;
}

// The old routes name the prefixes to leave, so the device is taken out before they are replaced
// and filed again after. The new sets must be ascending without repeats.
void DeviceIndex::set_routes(Device& device, std::vector<Ipv4> routes4, std::vector<Ipv6> routes6) {
    index_prefixes(device, -1);
    device.routes4 = std::move(routes4);
    device.routes6 = std::move(routes6);
    index_prefixes(device, 1);
}

const Device* DeviceIndex::find(const std::string& name) const {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
}

Device* DeviceIndex::find(const std::string& name) {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
}

// Returns a copy, so a caller can erase the devices while walking their names.
std::vector<std::string> DeviceIndex::of_connection(std::uint64_t key) const {
    auto it = by_owner_.find(key);
    return it == by_owner_.end() ? std::vector<std::string>{} : it->second;
}

std::size_t DeviceIndex::of_account(std::uint32_t account) const {
    auto it = by_account_.find(account);
    return it == by_account_.end() ? 0 : it->second;
}

// The second lambda names its return type to hand out a reference; without it each device looked
// at would have its routes copied.
bool DeviceIndex::taken(std::uint64_t key, const Ipv4& address) const {
    return used_by_other(
        prefixes4_, address, key, [](const Device& d) { return d.spec.v4; },
        [](const Device& d) -> const std::vector<Ipv4>& { return d.routes4; });
}
bool DeviceIndex::taken(std::uint64_t key, const Ipv6& address) const {
    return used_by_other(
        prefixes6_, address, key, [](const Device& d) { return d.spec.v6; },
        [](const Device& d) -> const std::vector<Ipv6>& { return d.routes6; });
}

}  // namespace helper
