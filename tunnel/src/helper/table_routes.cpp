// Route and name requests on the table, and the publishing of names after any
// change of devices or routes.
#include <algorithm>

#include "table.hpp"

namespace helper {

using tunnel::Ipv4;
using tunnel::Ipv6;
using tunnel::Kind;

namespace {

// An ordered set of addresses: ascending, each once.
template <class A>
std::vector<A> ordered(std::span<const A> addresses) {
    std::vector<A> set(addresses.begin(), addresses.end());
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

}  // namespace

tunnel::Result<RouteChange> Table::set_routes(std::uint64_t key, const std::string& name, std::span<const Ipv4> v4,
                                              std::span<const Ipv6> v6) {
    (void)reap();
    auto mine = owned(key, name);
    if (!mine) return tunnel::fail(mine.error());
    const tunnel::DeviceSpec spec = (*mine)->spec;
    if (auto ok = tunnel::validate_routes(spec, v4, v6); !ok) return tunnel::fail(ok.error());

    std::vector<Ipv4> want4 = ordered(v4);
    std::vector<Ipv6> want6 = ordered(v6);
    if ((*mine)->requested && (*mine)->routes4 == want4 && (*mine)->routes6 == want6) return RouteChange{};

    auto net = system_->host_net();
    if (!net) return tunnel::fail(net.error());
    std::vector<Ipv4> free4;
    std::vector<Ipv6> free6;
    RouteChange result;
    for (const auto& a : want4) {
        if (net->holds(a) || taken(key, a))
            result.withheld.v4.push_back(a);
        else
            free4.push_back(a);
    }
    for (const auto& a : want6) {
        if (net->holds(a) || taken(key, a))
            result.withheld.v6.push_back(a);
        else
            free6.push_back(a);
    }

    Device* device = find_mut(name);
    if (device == nullptr) return tunnel::fail(Kind::NotFound, "the device is gone");
    if (device->routes4 != free4 || device->routes6 != free6) {
        if (auto done = system_->set_routes(name, free4, free6); !done) {
            device->requested = false;
            reread_routes(name);
            publish();
            return tunnel::fail(done.error());
        }
        set_device_routes(*device, std::move(free4), std::move(free6));
        result.changed = true;
    }
    // With nothing withheld the free sets are the wanted ones, now in force.
    device->requested = result.withheld.empty();
    if (result.changed) publish();
    return result;
}

// After a failed change nobody knows which lines took: the link is read back,
// and a device whose routes cannot be read, or hold more than a device may,
// cannot be trusted any more and goes.
void Table::reread_routes(const std::string& name) {
    std::optional<tunnel::Addresses> now;
    if (tunnel::check_name(name)) {
        if (auto listed = system_->routes(name); listed && listed->size() <= tunnel::ROUTES_MAX)
            now = std::move(*listed);
    }
    if (!now) {
        const std::string one[] = {name};
        (void)remove_devices(one);
    } else if (Device* still = find_mut(name)) {
        set_device_routes(*still, ordered<Ipv4>(now->v4), ordered<Ipv6>(now->v6));
    }
}

tunnel::Result<tunnel::NameCounts> Table::set_names(std::uint64_t key,
                                                    std::span<const tunnel::names::NameEntry> entries) {
    if (auto ok = tunnel::names::check_all(entries); !ok) return tunnel::fail(ok.error());
    // One reading of the links serves both the reaping and the names.
    std::vector<tunnel::Result<bool>> states;
    (void)reap(&states);
    Views v = states.size() == devices_.size() ? views(std::move(states)) : views();
    const bool same = !devices_changed_ && v.live_devices == published_live_;
    auto counts = names_.set(key, entries, v.live, v.all, same);
    if (counts) published(std::move(v));
    return counts;
}

void Table::publish() {
    Views v = views();
    names_.publish(v.live, v.all);
    published(std::move(v));
}

void Table::published(Views views) {
    devices_changed_ = false;
    published_live_ = std::move(views.live_devices);
}

// What the name table reads of the devices; the route sets stay the table's.
Table::Views Table::views() const { return views(link_states()); }

Table::Views Table::views(std::vector<tunnel::Result<bool>> states) const {
    Views v;
    v.all.reserve(devices_.size());
    v.live.reserve(devices_.size());
    v.live_devices.reserve(devices_.size());
    std::size_t i = 0;
    for (const auto& [name, device] : devices_) {
        const tunnel::DeviceView view{device.owner, device.spec.v4, device.spec.v6, device.routes4, device.routes6};
        v.all.push_back(view);
        if (live(device, states[i++])) {
            v.live.push_back(view);
            v.live_devices.push_back(&device);
        }
    }
    return v;
}

}  // namespace helper
