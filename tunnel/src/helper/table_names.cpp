// Name requests on the table, and the publishing of names after any change of
// devices or routes.
#include "table.hpp"

namespace helper {

tunnel::Result<tunnel::NameCounts> Table::set_names(std::uint64_t key, std::span<const tunnel::names::NameEntry> entries) {
    if (auto ok = tunnel::names::check_all(entries); !ok) return tunnel::fail(ok.error());
    // One reading of the links serves both the reaping and the names.
    std::vector<tunnel::Result<bool>> states;
    (void)reap(&states);
    Views v = views(std::move(states));
    const bool same = !unpublished_change_ && v.live_devices == published_live_;
    auto counts = names_.set(key, entries, v.live, v.all, same);
    if (counts) published(std::move(v));
    return counts;
}

void Table::publish() { publish({}); }

void Table::publish(std::vector<tunnel::Result<bool>> states) {
    Views v = views(std::move(states));
    names_.publish(v.live, v.all);
    published(std::move(v));
}

void Table::published(Views views) {
    unpublished_change_ = false;
    published_live_ = std::move(views.live_devices);
}

// What the name table reads of the devices; the route sets stay the table's.
// States read earlier in the request serve while they are one per device
// (a reap that removed a device gives none); else the links are read now.
Table::Views Table::views(std::vector<tunnel::Result<bool>> states) const {
    if (states.size() != devices_.size()) states = link_states();
    Views v;
    v.all.reserve(devices_.size());
    v.live.reserve(devices_.size());
    v.live_devices.reserve(devices_.size());
    std::size_t i = 0;
    for (const auto& [name, device] : devices_.all()) {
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
