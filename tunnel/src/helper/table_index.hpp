// The device table's devices and the indexes over them: by connection, by
// the user they count for, and by address prefix. Every change of a device's
// place or routes passes here, so the indexes cannot drift from the devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "addr.hpp"
#include "firewall.hpp"
#include "tunnel.hpp"

namespace helper {

struct Device {
    tunnel::DeviceSpec spec;
    std::uint64_t owner = 0;
    std::uint32_t uid = 0;
    std::uint32_t account = 0;  // the user it counts as: a sub-uid's owner, else `uid`
    std::uint32_t ifindex = 0;
    tunnel::firewall::Applied applied{};
    bool ipv6 = false;  // the device got its IPv6 address
    // Route sets as ascending vectors without repeats: the name table walks
    // them on every publish.
    std::vector<tunnel::Ipv4> routes4;
    std::vector<tunnel::Ipv6> routes6;
    // The routes in force are the last route request, carried out in full
    // (nothing withheld, nothing failed): only such a request sets them
    // unchanged, so a copy of it would only double the memory of routes.
    bool requested = false;
    bool doomed = false;
};

// The prefix under which the address index files an address (IPv4 /24, IPv6 /48).
[[nodiscard]] std::uint64_t address_prefix(const tunnel::Ipv4& a);
[[nodiscard]] std::uint64_t address_prefix(const tunnel::Ipv6& a);

struct IndexCheck;

class DeviceIndex {
   public:
    using Map = std::unordered_map<std::string, Device>;

    // Files the device under its name, in place of one there already.
    void insert(Device device);
    // Takes the device out, or does nothing when there is none of that name.
    // The device as it was, when there was one.
    std::optional<Device> erase(const std::string& name);
    void set_routes(Device& device, std::vector<tunnel::Ipv4> routes4, std::vector<tunnel::Ipv6> routes6);

    [[nodiscard]] const Device* find(const std::string& name) const;
    [[nodiscard]] Device* find(const std::string& name);
    [[nodiscard]] const Map& all() const { return devices_; }
    [[nodiscard]] Map& all() { return devices_; }
    [[nodiscard]] std::size_t size() const { return devices_.size(); }
    [[nodiscard]] bool empty() const { return devices_.empty(); }
    [[nodiscard]] bool contains(const std::string& name) const { return devices_.contains(name); }
    // The names of the devices connection `key` holds.
    [[nodiscard]] std::vector<std::string> of_connection(std::uint64_t key) const;
    // How many devices count for user `account`.
    [[nodiscard]] std::size_t of_account(std::uint32_t account) const;
    // A connection other than `key` uses the address, as a device's own address or a route.
    [[nodiscard]] bool taken(std::uint64_t key, const tunnel::Ipv4& address) const;
    [[nodiscard]] bool taken(std::uint64_t key, const tunnel::Ipv6& address) const;
    // Moves whenever a device enters or leaves (which may reorder `all`).
    [[nodiscard]] std::uint64_t membership_changes() const { return membership_changes_; }

   private:
    friend struct IndexCheck;

    // The devices that use an address of a prefix (IPv4 /24, IPv6 /48), as
    // own address or route. Routes lie in the device's own /48 and in the
    // small IPv4 tunnel range, so a prefix holds a few devices, whose
    // sorted route sets answer for the address: no per-address index, which
    // would cost tens of bytes for each of a million routes.
    using Prefixes = std::unordered_map<std::uint64_t, std::vector<const Device*>>;

    // Adds (delta 1) or takes away (delta -1) the device, as it is stored in
    // `devices_`, under every prefix it uses.
    void index_prefixes(const Device& device, int delta);

    Map devices_;
    std::unordered_map<std::uint64_t, std::vector<std::string>> by_owner_;
    std::unordered_map<std::uint32_t, std::size_t> by_account_;
    Prefixes prefixes4_;
    Prefixes prefixes6_;
    std::uint64_t membership_changes_ = 0;
};

}  // namespace helper
