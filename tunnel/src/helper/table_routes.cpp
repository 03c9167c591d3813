// Route requests on the table, and the reading back of routes after a failed change.
#include <algorithm>

#include "table.hpp"

namespace helper {

using tunnel::Ipv4;
using tunnel::Ipv6;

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
    // One reading of the links serves both the reaping and the names.
    std::vector<tunnel::Result<bool>> states;
    (void)reap(&states);
    auto mine = owned(key, name);
    if (!mine) return tunnel::fail(mine.error());
    Device* device = *mine;
    if (auto ok = tunnel::validate_routes(device->spec, v4, v6); !ok) return tunnel::fail(ok.error());

    std::vector<Ipv4> want4 = ordered(v4);
    std::vector<Ipv6> want6 = ordered(v6);
    if (device->requested && device->routes4 == want4 && device->routes6 == want6) return RouteChange{};

    auto net = system_->host_net();
    if (!net) return tunnel::fail(net.error());
    std::vector<Ipv4> free4;
    std::vector<Ipv6> free6;
    RouteChange result;
    for (const auto& a : want4) {
        if (net->holds(a) || devices_.taken(key, a))
            result.withheld.v4.push_back(a);
        else
            free4.push_back(a);
    }
    for (const auto& a : want6) {
        if (net->holds(a) || devices_.taken(key, a))
            result.withheld.v6.push_back(a);
        else
            free6.push_back(a);
    }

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
    if (result.changed) publish(std::move(states));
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
    } else if (Device* still = devices_.find(name)) {
        set_device_routes(*still, ordered<Ipv4>(now->v4), ordered<Ipv6>(now->v6));
    }
}

}  // namespace helper
