#include "nametable.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tunnel {

// The devices indexed for the validity rules: a row is checked against its
// own connection's live devices (at most a few) and the sorted own addresses
// of all devices, never against every device of the table.
class NameTable::Devices {
   public:
    Devices(std::span<const DeviceView> live, std::span<const DeviceView> all) {
        for (const DeviceView& d : live) by_owner_[d.owner].push_back(&d);
        own4_.reserve(all.size());
        own6_.reserve(all.size());
        for (const DeviceView& d : all) {
            own4_.push_back(d.v4);
            own6_.push_back(d.v6);
        }
        std::sort(own4_.begin(), own4_.end());
        std::sort(own6_.begin(), own6_.end());
    }

    // Which rows of connection `key` are valid: some live device of `key`
    // routes the row's v4 and, when it has one, its v6 (the same device
    // both), and no device of the table has either as its own address.
    // `order` is the rows in address order.
    [[nodiscard]] std::vector<bool> valid(std::uint64_t key, std::span<const Row> rows, const ByV4& order) const {
        std::vector<bool> ok(rows.size(), false);
        auto owned = by_owner_.find(key);
        if (owned == by_owner_.end()) return ok;
        for (const DeviceView* d : owned->second) {
            const std::span<const Ipv4> routes = d->routes4;
            if (routes.empty()) continue;
            // Both sides in address order: one merging walk over the rows
            // that lie between the device's first and last route.
            const std::uint32_t high = routes.back().value();
            auto want = std::lower_bound(order.begin(), order.end(), std::pair{routes.front().value(), 0u});
            auto route = routes.begin();
            for (; want != order.end() && want->first <= high; ++want) {
                while (route->value() < want->first) ++route;  // stops at the last route at the latest
                const Row& row = rows[want->second];
                if (ok[want->second] || route->value() != want->first) continue;
                ok[want->second] = !row.v6 || std::binary_search(d->routes6.begin(), d->routes6.end(), *row.v6);
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (ok[i] && owned_address(rows[i])) ok[i] = false;
        return ok;
    }

   private:
    [[nodiscard]] bool owned_address(const Row& row) const {
        return std::binary_search(own4_.begin(), own4_.end(), row.v4) ||
               (row.v6 && std::binary_search(own6_.begin(), own6_.end(), *row.v6));
    }

    std::unordered_map<std::uint64_t, std::vector<const DeviceView*>> by_owner_;
    std::vector<Ipv4> own4_;  // sorted
    std::vector<Ipv6> own6_;
};

NameTable::ByV4 NameTable::by_v4(std::span<const Row> rows) {
    ByV4 order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(rows[i].v4.value(), static_cast<std::uint32_t>(i));
    std::sort(order.begin(), order.end());
    return order;
}

void NameTable::publish_rows(const Devices& devices) {
    std::vector<std::uint64_t> keys;
    keys.reserve(rows_.size());
    std::size_t total = 0;
    for (const auto& [key, list] : rows_) {
        keys.push_back(key);
        total += list.size();
    }
    std::sort(keys.begin(), keys.end());

    std::vector<bool> valid;
    valid.reserve(total);
    for (std::uint64_t key : keys) {
        const std::vector<bool> ok = devices.valid(key, rows_.at(key), by_v4_.at(key));
        valid.insert(valid.end(), ok.begin(), ok.end());
    }
    // The same rows found valid again choose the same owners (each current
    // owner is still a candidate), so the zone last built is this one.
    if (!changed_ && valid == valid_) {
        published_->set(zone_);
        return;
    }

    // Keys come in ascending order, so the first candidate of a name is the
    // lowest key; the current owner's candidate replaces it. The owners are
    // kept as views of the zone's own names, which never change.
    auto zone = std::make_shared<dns::Zone>();
    zone->reserve(total);
    Owners next;
    next.reserve(total);
    std::size_t at = 0;
    for (std::uint64_t key : keys) {
        const std::vector<Row>& rows = rows_.at(key);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!valid[at++]) continue;
            const Row& row = rows[i];
            auto [it, fresh] = zone->try_emplace(row.name, dns::Addrs{row.v4, row.v6});
            if (fresh) {
                next.emplace(it->first, key);
                continue;
            }
            auto owner = owners_.find(row.name);
            if (owner != owners_.end() && owner->second == key) {
                it->second = dns::Addrs{row.v4, row.v6};
                next[it->first] = key;
            }
        }
    }
    owners_ = std::move(next);
    zone_ = std::move(zone);
    valid_ = std::move(valid);
    changed_ = false;
    published_->set(zone_);
}

Result<NameCounts> NameTable::set(std::uint64_t key, std::span<const NameEntry> entries,
                                  std::span<const DeviceView> live, std::span<const DeviceView> all) {
    if (auto checked = names::check_all(entries); !checked) return fail(std::move(checked.error()));
    const Devices devices(live, all);
    std::vector<Row> candidates;
    std::unordered_set<std::string> seen;
    for (const NameEntry& entry : entries) {
        Row row{names::published_name(entry), entry.v4, entry.v6};
        if (seen.insert(row.name).second) candidates.push_back(std::move(row));
    }
    const std::vector<bool> valid = devices.valid(key, candidates, by_v4(candidates));
    std::vector<Row> accepted;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (valid[i]) accepted.push_back(std::move(candidates[i]));
    if (accepted.empty()) {
        rows_.erase(key);
        by_v4_.erase(key);
    } else {
        by_v4_[key] = by_v4(accepted);
        rows_[key] = std::move(accepted);
    }
    changed_ = true;
    publish_rows(devices);

    NameCounts counts;
    if (auto mine = rows_.find(key); mine != rows_.end()) {
        for (const Row& row : mine->second) {
            auto owner = owners_.find(row.name);
            if (owner != owners_.end() && owner->second == key) ++counts.kept;
        }
    }
    counts.skipped = entries.size() - counts.kept;
    return counts;
}

void NameTable::publish(std::span<const DeviceView> live, std::span<const DeviceView> all) {
    publish_rows(Devices(live, all));
}

}  // namespace tunnel
