// The indexes of the device table against a recount from the devices, for the
// checks of tests and fuzzing.
#include <fmt/format.h>

#include <algorithm>

#include "table.hpp"

namespace helper {

namespace {

// The uses of an index as a plain map, each owner's list sorted.
template <class A, class Uses>
std::map<A, std::map<std::uint64_t, std::uint32_t>> plain(const Uses& uses) {
    std::map<A, std::map<std::uint64_t, std::uint32_t>> out;
    // Repeated entries of one owner add up, so {7, 1} and {7, 2} compare as 7 with 3. An address
    // with an empty list gets no entry and so equals one that is absent.
    for (const auto& [address, list] : uses)
        for (const auto& use : list) out[address][use.owner] += use.count;
    return out;
}

}  // namespace

// Rebuilds each index from the devices alone and compares it with the kept one. The first
// difference comes back as text, and nullopt means none was found.
std::optional<std::string> Table::check_indexes() const {
    std::unordered_map<std::uint64_t, std::vector<std::string>> owners;
    std::unordered_map<std::uint32_t, std::size_t> uids;
    Uses<tunnel::Ipv4> uses4;
    Uses<tunnel::Ipv6> uses6;
    for (const auto& [name, device] : devices_) {
        if (name != device.spec.name) return fmt::format("{} is kept under the name {}", device.spec.name, name);
        owners[device.owner].push_back(name);
        ++uids[device.uid];
        count(uses4, device.spec.v4, device.owner, 1);
        count(uses6, device.spec.v6, device.owner, 1);
        for (const auto& a : device.routes4) count(uses4, a, device.owner, 1);
        for (const auto& a : device.routes6) count(uses6, a, device.owner, 1);
        // is_sorted lets equal neighbours pass, so adjacent_find has to rule out repeats: 1, 2, 2
        // passes the first test and fails the second.
        if (!std::is_sorted(device.routes4.begin(), device.routes4.end()) ||
            std::adjacent_find(device.routes4.begin(), device.routes4.end()) != device.routes4.end() ||
            !std::is_sorted(device.routes6.begin(), device.routes6.end()) ||
            std::adjacent_find(device.routes6.begin(), device.routes6.end()) != device.routes6.end())
            return fmt::format("the routes of {} are not ascending without repeats", name);
    }
    // Takes the map by value, so the kept index is not reordered. Vector equality sees the order
    // of names, which here follows the walk over the devices.
    auto sorted = [](auto by) {
        for (auto& [key, names] : by) std::sort(names.begin(), names.end());
        return by;
    };
    if (sorted(owners) != sorted(by_owner_)) return std::string("the devices by connection differ from a recount");
    // A user left behind with a count of 0 is a difference too, as the recount holds only users
    // with a device.
    if (uids != by_uid_) return std::string("the devices by user differ from a recount");
    if (plain<tunnel::Ipv4>(uses4) != plain<tunnel::Ipv4>(uses4_))
        return std::string("the IPv4 uses differ from a recount");
    if (plain<tunnel::Ipv6>(uses6) != plain<tunnel::Ipv6>(uses6_))
        return std::string("the IPv6 uses differ from a recount");
    return std::nullopt;
}

}  // namespace helper
