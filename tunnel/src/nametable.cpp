#include "nametable.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tunnel {

// The devices indexed for the validity rules: a row is checked against its
// own connection's live devices and two address sets, never against every
// device of the table.
class NameTable::Devices {
   public:
    Devices(std::span<const DeviceView> live, std::span<const DeviceView> all) {
        by_owner_.reserve(live.size());
        for (const DeviceView& d : live) by_owner_[d.owner].push_back(&d);
        own4_.reserve(all.size());
        own6_.reserve(all.size());
        for (const DeviceView& d : all) {
            own4_.insert(d.v4);
            own6_.insert(d.v6);
        }
    }

    // Which rows of connection `key` are valid: some live device of `key`
    // routes the row's v4 and, when it has one, its v6 (the same device
    // both), and no device of the table has either as its own address.
    [[nodiscard]] std::vector<bool> valid(std::uint64_t key, std::span<const Row> rows) const {
        std::vector<bool> ok(rows.size(), false);
        auto owned = by_owner_.find(key);
        if (owned == by_owner_.end()) return ok;
        // Looked up in address order, so that one lookup finds the path of
        // the last one still in the cache.
        std::vector<std::pair<std::uint32_t, std::size_t>> wanted;  // (v4, row)
        wanted.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            if (own4_.contains(row.v4) || (row.v6 && own6_.contains(*row.v6))) continue;
            wanted.emplace_back(row.v4.value(), i);
        }
        std::sort(wanted.begin(), wanted.end());
        for (const DeviceView* d : owned->second) {
            const std::set<Ipv4>& routes = *d->routes4;
            if (routes.empty()) continue;
            // Rows outside the device's first and last route need no look-up;
            // routes of one device tend to lie close together.
            const std::uint32_t low = routes.begin()->value();
            const std::uint32_t high = routes.rbegin()->value();
            auto from = std::lower_bound(wanted.begin(), wanted.end(), std::pair{low, std::size_t{0}});
            for (auto want = from; want != wanted.end() && want->first <= high; ++want) {
                const std::size_t i = want->second;
                if (ok[i] || !routes.contains(rows[i].v4)) continue;
                ok[i] = !rows[i].v6 || d->routes6->contains(*rows[i].v6);
            }
        }
        return ok;
    }

   private:
    std::unordered_map<std::uint64_t, std::vector<const DeviceView*>> by_owner_;
    std::unordered_set<Ipv4> own4_;
    std::unordered_set<Ipv6> own6_;
};

void NameTable::publish_rows(const Devices& devices) {
    std::vector<std::uint64_t> keys;
    keys.reserve(rows_.size());
    std::size_t total = 0;
    for (const auto& [key, list] : rows_) {
        keys.push_back(key);
        total += list.size();
    }
    std::sort(keys.begin(), keys.end());

    // Keys come in ascending order, so the first candidate of a name is the
    // lowest key; the current owner's candidate replaces it. The owners are
    // kept as views of the zone's own names, which never change.
    auto zone = std::make_shared<dns::Zone>();
    zone->reserve(total);
    Owners next;
    next.reserve(total);
    for (std::uint64_t key : keys) {
        const std::vector<Row>& rows = rows_.at(key);
        const std::vector<bool> valid = devices.valid(key, rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!valid[i]) continue;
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
    const std::vector<bool> valid = devices.valid(key, candidates);
    std::vector<Row> accepted;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (valid[i]) accepted.push_back(std::move(candidates[i]));
    if (accepted.empty())
        rows_.erase(key);
    else
        rows_[key] = std::move(accepted);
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
