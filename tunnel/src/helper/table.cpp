// Opening, closing and deleting devices, ownership and the address indexes.
#include "table.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "text.hpp"

namespace helper {

using tunnel::Ipv4;
using tunnel::Ipv6;
using tunnel::Kind;

namespace {

constexpr std::size_t DEVICES_PER_USER = 8;

}  // namespace

Table::Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published)
    : Table(firewall, std::move(published), host_system()) {}

Table::Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published, std::unique_ptr<System> system)
    : names_(std::move(published)), firewall_(firewall), system_(std::move(system)) {}

// ---- indexes ----

std::uint64_t address_prefix(const Ipv4& a) { return a.value() >> 8; }
std::uint64_t address_prefix(const Ipv6& a) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 6; ++i) n = (n << 8) | a.octets[i];
    return n;
}

namespace {

// The distinct prefixes of a device's own address and of its sorted routes.
template <class A>
std::vector<std::uint64_t> prefixes_of(const A& own, const std::vector<A>& routes) {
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
        if (devices.empty()) prefixes.erase(p);
    }
}

template <class A, class Own, class Routes>
bool used_by_other(const std::unordered_map<std::uint64_t, std::vector<const Device*>>& prefixes, const A& address,
                   std::uint64_t key, Own own, Routes routes) {
    auto it = prefixes.find(address_prefix(address));
    if (it == prefixes.end()) return false;
    for (const Device* d : it->second) {
        if (d->owner == key) continue;
        const std::vector<A>& r = routes(*d);
        if (own(*d) == address || std::binary_search(r.begin(), r.end(), address)) return true;
    }
    return false;
}

}  // namespace

// Adds (delta 1) or takes away (delta -1) the device, as it is stored in
// `devices_`, under every prefix it uses.
// Every device that comes or goes, and every change of routes, passes here.
void Table::index(const Device& device, int delta) {
    devices_changed_ = true;
    index_family(prefixes4_, device, device.spec.v4, device.routes4, delta);
    index_family(prefixes6_, device, device.spec.v6, device.routes6, delta);
}

void Table::insert(Device device) {
    if (auto old = devices_.find(device.spec.name); old != devices_.end()) {
        // A stale entry under the same name is dropped without further action.
        index(old->second, -1);
        auto& names = by_owner_[old->second.owner];
        std::erase(names, old->first);
        if (names.empty()) by_owner_.erase(old->second.owner);
        if (--by_account_[old->second.account] == 0) by_account_.erase(old->second.account);
        failing_.erase(old->first);
        ++device_changes_;
        devices_.erase(old);
    }
    by_owner_[device.owner].push_back(device.spec.name);
    ++by_account_[device.account];
    std::string name = device.spec.name;
    ++device_changes_;
    auto [stored, fresh] = devices_.emplace(std::move(name), std::move(device));
    index(stored->second, 1);
}

void Table::set_device_routes(Device& device, std::vector<Ipv4> routes4, std::vector<Ipv6> routes6) {
    index(device, -1);
    device.routes4 = std::move(routes4);
    device.routes6 = std::move(routes6);
    index(device, 1);
}

const Device* Table::find(const std::string& name) const {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
}

Device* Table::find_mut(const std::string& name) {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
}

// A link of the same name with another index is another link: this one is gone.
// An index that cannot be read says nothing either way.
tunnel::Result<bool> Table::link_state(const Device& device) const {
    if (!tunnel::name_ok(device.spec.name)) return false;
    return same_link(device, system_->ifindex(device.spec.name));
}

tunnel::Result<bool> Table::same_link(const Device& device, tunnel::Result<std::optional<std::uint32_t>> index) {
    if (!index) return tunnel::fail(std::move(index.error()));
    return *index == device.ifindex;
}

// The state of every device's link, in the order of `devices_`, from one look
// at the host: what a look at each in turn would say, for the cost of one.
// When the host tells that no link changed since the last look, and no
// device came or went, that look still holds.
std::vector<tunnel::Result<bool>> Table::link_states() const {
    const std::optional<std::uint64_t> link_changes = system_->link_changes();
    if (link_changes && seen_links_.known && seen_links_.link_changes == *link_changes &&
        seen_links_.device_changes == device_changes_)
        return {seen_links_.states.begin(), seen_links_.states.end()};

    std::vector<std::string> names;
    names.reserve(devices_.size());
    for (const auto& [name, device] : devices_)
        if (tunnel::name_ok(name)) names.push_back(name);
    auto indexes = system_->ifindexes(names);
    std::vector<tunnel::Result<bool>> states;
    states.reserve(devices_.size());
    std::size_t next = 0;
    for (const auto& [name, device] : devices_) {
        if (!tunnel::name_ok(name))
            states.emplace_back(false);
        else if (next >= indexes.size())
            states.emplace_back(tunnel::fail(Kind::Other, "the host gave no index for the link"));
        else
            states.push_back(same_link(device, std::move(indexes[next++])));
    }

    // Only a look that read every link is kept.
    seen_links_.known = false;
    if (link_changes && std::ranges::all_of(states, [](const auto& state) { return state.has_value(); })) {
        seen_links_.states.clear();
        for (const auto& state : states) seen_links_.states.push_back(*state);
        seen_links_.link_changes = *link_changes;
        seen_links_.device_changes = device_changes_;
        seen_links_.known = true;
    }
    return states;
}

// Only a link known to be gone counts as gone: a device whose link cannot be
// looked at stays as it is and is looked at again on the next turn.
bool Table::link_exists(const Device& device) { return link_exists(device, link_state(device)); }

bool Table::link_exists(const Device& device, tunnel::Result<bool> state) {
    if (state) {
        unreadable_.erase(device.spec.name);
        return *state;
    }
    if (unreadable_.insert(device.spec.name).second)
        notes_.push_back(fmt::format("cannot tell whether {} is still open, keeping it and checking again: {}",
                                     tunnel::quoted_name(device.spec.name), state.error().text));
    return true;
}

bool Table::live(const Device& device, const tunnel::Result<bool>& state) {
    return !device.doomed && state.value_or(true);
}

// ---- requests ----

tunnel::Result<Handover> Table::open(std::uint64_t key, std::uint32_t uid, const tunnel::DeviceSpec& spec,
                                     std::optional<std::uint32_t> account) {
    if (auto ok = tunnel::validate(spec); !ok) return tunnel::fail(ok.error());
    (void)reap();
    const std::uint32_t counted = account.value_or(uid);
    if (auto it = by_account_.find(counted); it != by_account_.end() && it->second >= DEVICES_PER_USER)
        return tunnel::fail(Kind::PermissionDenied, "this user holds the most devices the helper allows");

    auto net = system_->host_net();
    if (!net) return tunnel::fail(net.error());
    tunnel::Held held;
    if (net->holds(spec.v4) || taken(key, spec.v4)) held.v4.push_back(spec.v4);
    if (net->holds(spec.v6) || taken(key, spec.v6)) held.v6.push_back(spec.v6);
    if (!held.empty()) {
        tunnel::Error error = tunnel::make_error(Kind::PermissionDenied, tunnel::held_text(held));
        error.held = std::move(held);
        return tunnel::fail(std::move(error));
    }

    auto made = system_->open(spec);
    if (!made) return tunnel::fail(made.error());
    auto ifindex = system_->ifindex(spec.name);
    if (!ifindex) {
        // Dropping the only descriptor takes the fresh device away.
        return tunnel::fail(Kind::Other, "the device's index could not be read: " + ifindex.error().text);
    }
    if (!*ifindex) return tunnel::fail(Kind::Other, "the device is gone as it opened");

    tunnel::firewall::Allowed allowed{};
    if (firewall_ == Firewall::Managed) {
        auto let = system_->allow(spec.name);
        if (!let) {
            system_->close(spec.name);
            return tunnel::fail(let.error().kind,
                                "The firewall on this computer drops what the tunnel receives, and it could not be "
                                "told to allow it: " +
                                    let.error().text);
        }
        allowed = std::move(*let);
    }

    Device device;
    device.spec = spec;
    device.owner = key;
    device.uid = uid;
    device.account = counted;
    device.ifindex = **ifindex;
    device.applied = allowed.applied;
    device.ipv6 = made->ipv6;
    insert(std::move(device));
    return Handover{std::move(*made), std::move(allowed)};
}

tunnel::Result<const Device*> Table::owned(std::uint64_t key, const std::string& name) const {
    const Device* device = find(name);
    if (device == nullptr || device->owner != key)
        return tunnel::fail(Kind::PermissionDenied, "this connection did not open that device");
    return device;
}

bool Table::taken(std::uint64_t key, const Ipv4& address) const {
    return used_by_other(
        prefixes4_, address, key, [](const Device& d) { return d.spec.v4; },
        [](const Device& d) -> const std::vector<Ipv4>& { return d.routes4; });
}
bool Table::taken(std::uint64_t key, const Ipv6& address) const {
    return used_by_other(
        prefixes6_, address, key, [](const Device& d) { return d.spec.v6; },
        [](const Device& d) -> const std::vector<Ipv6>& { return d.routes6; });
}

tunnel::Status Table::close(std::uint64_t key, const std::string& name) {
    (void)reap();
    if (auto mine = owned(key, name); !mine) return tunnel::fail(mine.error());
    const std::string one[] = {name};
    auto deleted = remove_devices(one);
    publish();
    if (deleted.empty() && find(name) != nullptr)
        return tunnel::fail(Kind::Other, "the device could not be deleted; the helper tries again");
    return {};
}

std::vector<std::string> Table::remove_devices(std::span<const std::string> names) {
    std::vector<std::string> deleted;
    for (const auto& name : names) {
        if (devices_.empty()) break;
        Device* device = find_mut(name);
        if (device == nullptr) continue;
        bool closed = false;
        if (link_exists(*device)) {
            system_->close(name);
            closed = true;
        }
        if (link_exists(*device)) {
            device->doomed = true;
            devices_changed_ = true;
            continue;
        }
        remove(name);
        if (closed) deleted.push_back(name);
    }
    return deleted;
}

void Table::remove(const std::string& name) {
    auto it = devices_.find(name);
    if (it == devices_.end()) return;
    index(it->second, -1);
    Device device = std::move(it->second);
    ++device_changes_;
    devices_.erase(it);
    // A failed check belongs to this device: a later one of the same name is
    // reported afresh, whether or not a pass settles in between.
    failing_.erase(name);
    unreadable_.erase(name);
    auto& owned_names = by_owner_[device.owner];
    std::erase(owned_names, name);
    if (owned_names.empty()) by_owner_.erase(device.owner);
    if (--by_account_[device.account] == 0) by_account_.erase(device.account);

    if (auto message = system_->revoke(name, device.applied)) {
        notes_.push_back(*message + "; trying again");
        queue_revoke(name, device.applied);
    }
}

void Table::queue_revoke(const std::string& name, tunnel::firewall::Applied applied) {
    for (const auto& u : unrevoked_)
        if (u.name == name && u.applied == applied) return;
    unrevoked_.push_back(Unrevoked{name, applied, system_->now() + std::chrono::seconds(2), 0});
}

std::vector<std::string> Table::reap(std::vector<tunnel::Result<bool>>* kept) {
    for (auto& [name, device] : devices_)
        if (device.doomed && link_exists(device)) system_->close(name);
    std::vector<std::string> gone;
    auto states = link_states();
    std::size_t i = 0;
    for (const auto& [name, device] : devices_)
        if (!link_exists(device, states[i++])) gone.push_back(name);
    for (const auto& name : gone) remove(name);
    if (!gone.empty()) {
        publish();
        return gone;
    }
    if (kept != nullptr) *kept = std::move(states);
    return gone;
}

std::vector<std::string> Table::drop_connection(std::uint64_t key) {
    names_.forget(key);
    std::vector<std::string> mine;
    if (auto it = by_owner_.find(key); it != by_owner_.end()) mine = it->second;
    auto deleted = remove_devices(mine);
    publish();
    return deleted;
}

std::vector<std::string> Table::drop_all() {
    names_.forget_all();
    std::vector<std::string> all;
    all.reserve(devices_.size());
    for (const auto& [name, device] : devices_) all.push_back(name);
    auto deleted = remove_devices(all);
    publish();
    return deleted;
}

}  // namespace helper
