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

// Counted per uid over all its connections. Doomed devices count too, since they stay in
// `devices_` until their link is gone.
constexpr std::size_t DEVICES_PER_USER = 8;

}  // namespace

Table::Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published)
    : Table(firewall, std::move(published), host_system()) {}

Table::Table(Firewall firewall, std::shared_ptr<tunnel::dns::Published> published, std::unique_ptr<System> system)
    : names_(std::move(published)), firewall_(firewall), system_(std::move(system)) {}

void Table::insert(Device device) {
    // A stale entry under the same name is dropped without further action.
    if (devices_.erase(device.spec.name)) failing_.erase(device.spec.name);
    devices_.insert(std::move(device));
    unpublished_change_ = true;
}

void Table::set_device_routes(Device& device, std::vector<Ipv4> routes4, std::vector<Ipv6> routes6) {
    devices_.set_routes(device, std::move(routes4), std::move(routes6));
    unpublished_change_ = true;
}

// A link of the same name with another index is another link: this one is gone.
// An index that cannot be read says nothing either way.
tunnel::Result<bool> Table::link_state(const Device& device) const {
    if (!tunnel::name_ok(device.spec.name)) return false;
    return same_link(device, system_->ifindex(device.spec.name));
}

// Three outcomes: with 12 stored, a reading of 12 is true, a reading of 15 or no link at all is
// false, and a failed reading stays an error. An empty optional never equals a number, so the
// missing link needs no case of its own.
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
        seen_links_.membership_changes == devices_.membership_changes())
        return {seen_links_.states.begin(), seen_links_.states.end()};

    std::vector<std::string> names;
    names.reserve(devices_.size());
    for (const auto& [name, device] : devices_.all())
        if (tunnel::name_ok(name)) names.push_back(name);
    auto indexes = system_->ifindexes(names);
    std::vector<tunnel::Result<bool>> states;
    states.reserve(devices_.size());
    std::size_t next = 0;
    for (const auto& [name, device] : devices_.all()) {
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
        seen_links_.membership_changes = devices_.membership_changes();
        seen_links_.known = true;
    }
    return states;
}

// Only a link known to be gone counts as gone: a device whose link cannot be
// looked at stays as it is and is looked at again on the next turn.
bool Table::link_exists_noting(const Device& device) { return link_exists_noting(device, link_state(device)); }

bool Table::link_exists_noting(const Device& device, tunnel::Result<bool> state) {
    if (state) {
        unreadable_.erase(device.spec.name);
        return *state;
    }
    if (unreadable_.insert(device.spec.name).second)
        notes_.push_back(fmt::format("cannot tell whether {} is still open, keeping it and checking again: {}",
                                     tunnel::quoted_name(device.spec.name), state.error().text));
    return true;
}

// A doomed device is not live even while its link remains; one whose link cannot be read is.
bool Table::live(const Device& device, const tunnel::Result<bool>& state) {
    return !device.doomed && state.value_or(true);
}

tunnel::Result<Handover> Table::open(std::uint64_t key, std::uint32_t uid, const tunnel::DeviceSpec& spec,
                                     std::optional<std::uint32_t> account) {
    if (auto ok = tunnel::validate(spec); !ok) return tunnel::fail(ok.error());
    (void)reap();
    const std::uint32_t counted = account.value_or(uid);
    if (devices_.of_account(counted) >= DEVICES_PER_USER)
        return tunnel::fail(Kind::PermissionDenied, "this user holds the most devices the helper allows");

    auto net = system_->host_net();
    if (!net) return tunnel::fail(net.error());
    tunnel::Held held;
    if (net->holds(spec.v4) || devices_.taken(key, spec.v4)) held.v4.push_back(spec.v4);
    if (net->holds(spec.v6) || devices_.taken(key, spec.v6)) held.v6.push_back(spec.v6);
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

tunnel::Result<Device*> Table::owned(std::uint64_t key, const std::string& name) {
    Device* device = devices_.find(name);
    if (device == nullptr || device->owner != key)
        return tunnel::fail(Kind::PermissionDenied, "this connection did not open that device");
    return device;
}

tunnel::Status Table::close(std::uint64_t key, const std::string& name) {
    // The look at the links that the reaping takes serves the publishing
    // after the close too: the closed device's own link is looked at as it
    // is deleted, and the others' are as of the start of the request,
    // as a look after the close would have left them a moment later.
    std::vector<tunnel::Result<bool>> states;
    (void)reap(&states);
    if (auto mine = owned(key, name); !mine) return tunnel::fail(mine.error());
    const std::size_t at = position(name);
    const std::string one[] = {name};
    auto deleted = remove_devices(one);
    if (states.size() == devices_.size() + 1 && at < states.size())
        states.erase(states.begin() + static_cast<std::ptrdiff_t>(at));
    publish(std::move(states));
    if (deleted.empty() && devices_.contains(name))
        return tunnel::fail(Kind::Other, "the device could not be deleted; the helper tries again");
    return {};
}

// Where the device is in the order of `devices_`, which erasing another
// device leaves as it was.
std::size_t Table::position(const std::string& name) const {
    std::size_t at = 0;
    for (const auto& [each, device] : devices_.all()) {
        if (each == name) return at;
        ++at;
    }
    return at;
}

std::vector<std::string> Table::remove_devices(std::span<const std::string> names) {
    std::vector<std::string> deleted;
    for (const auto& name : names) {
        if (devices_.empty()) break;
        Device* device = devices_.find(name);
        if (device == nullptr) continue;
        bool closed = false;
        if (link_exists_noting(*device)) {
            system_->close(name);
            closed = true;
        }
        if (link_exists_noting(*device)) {
            device->doomed = true;
            unpublished_change_ = true;
            continue;
        }
        remove(name);
        if (closed) deleted.push_back(name);
    }
    return deleted;
}

void Table::remove(const std::string& name) {
    std::optional<Device> device = devices_.erase(name);
    if (!device) return;
    unpublished_change_ = true;
    // A failed check belongs to this device: a later one of the same name is
    // reported afresh, whether or not a pass settles in between.
    failing_.erase(name);
    unreadable_.erase(name);

    if (auto message = system_->revoke(name, device->applied)) {
        notes_.push_back(*message + "; trying again");
        queue_revoke(name, device->applied);
    }
}

void Table::queue_revoke(const std::string& name, tunnel::firewall::Applied applied) {
    // A withdrawal already waiting keeps its due time and its count of attempts.
    for (const auto& u : unrevoked_)
        if (u.name == name && u.applied == applied) return;
    unrevoked_.push_back(Unrevoked{name, applied, system_->now() + std::chrono::seconds(2), 0});
}

std::vector<std::string> Table::reap(std::vector<tunnel::Result<bool>>* kept) {
    for (const auto& [name, device] : devices_.all())
        if (device.doomed && link_exists_noting(device)) system_->close(name);
    std::vector<std::string> gone;
    auto states = link_states();
    // The states of the devices that stay, in their order, which removing
    // the others leaves as it was: they serve the publishing here and the
    // caller's.
    std::vector<tunnel::Result<bool>> left;
    left.reserve(states.size());
    std::size_t i = 0;
    for (const auto& [name, device] : devices_.all()) {
        auto& state = states[i++];
        if (link_exists_noting(device, state))
            left.push_back(std::move(state));
        else
            gone.push_back(name);
    }
    for (const auto& name : gone) remove(name);
    if (!gone.empty()) publish(left);
    if (kept != nullptr) *kept = std::move(left);
    return gone;
}

std::vector<std::string> Table::drop_connection(std::uint64_t key) {
    names_.forget(key);
    const std::vector<std::string> mine = devices_.of_connection(key);
    auto deleted = remove_devices(mine);
    publish();
    return deleted;
}

std::vector<std::string> Table::drop_all() {
    names_.forget_all();
    std::vector<std::string> all;
    all.reserve(devices_.size());
    for (const auto& [name, device] : devices_.all()) all.push_back(name);
    auto deleted = remove_devices(all);
    publish();
    return deleted;
}

}  // namespace helper
