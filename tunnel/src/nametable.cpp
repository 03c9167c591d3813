#include "nametable.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tunnel {

namespace {

// The devices indexed for the validity rules: a row is checked against its
// own connection's live devices and two address sets, never against every
// device of the table.
class Devices {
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

    // Some live device of `key` routes the row's v4 and, when it has one,
    // its v6 (the same device both); no device has either as its own address.
    [[nodiscard]] bool valid(std::uint64_t key, const Row& row) const {
        if (own4_.contains(row.v4) || (row.v6 && own6_.contains(*row.v6))) return false;
        auto owned = by_owner_.find(key);
        if (owned == by_owner_.end()) return false;
        return std::any_of(owned->second.begin(), owned->second.end(), [&](const DeviceView* d) {
            return d->routes4->contains(row.v4) && (!row.v6 || d->routes6->contains(*row.v6));
        });
    }

   private:
    std::unordered_map<std::uint64_t, std::vector<const DeviceView*>> by_owner_;
    std::unordered_set<Ipv4> own4_;
    std::unordered_set<Ipv6> own6_;
};

void publish_rows(const Devices& devices, const std::unordered_map<std::uint64_t, std::vector<Row>>& rows,
                  std::unordered_map<std::string, std::uint64_t>& owners, Published& published) {
    std::vector<std::uint64_t> keys;
    keys.reserve(rows.size());
    for (const auto& [key, list] : rows) keys.push_back(key);
    std::sort(keys.begin(), keys.end());

    // Keys come in ascending order, so the first candidate of a name is the
    // lowest key; the current owner's candidate replaces it.
    struct Winner {
        std::uint64_t key;
        const Row* row;
    };
    std::unordered_map<std::string_view, Winner> winners;
    for (std::uint64_t key : keys) {
        for (const Row& row : rows.at(key)) {
            if (!devices.valid(key, row)) continue;
            auto [it, fresh] = winners.try_emplace(row.name, Winner{key, &row});
            if (fresh) continue;
            auto owner = owners.find(row.name);
            if (owner != owners.end() && owner->second == key) it->second = Winner{key, &row};
        }
    }

    dns::Zone zone;
    zone.reserve(winners.size());
    std::unordered_map<std::string, std::uint64_t> next;
    next.reserve(winners.size());
    for (const auto& [name, winner] : winners) {
        zone.emplace(winner.row->name, dns::Addrs{winner.row->v4, winner.row->v6});
        next.emplace(winner.row->name, winner.key);
    }
    owners = std::move(next);
    published.set(std::move(zone));
}

}  // namespace

Result<NameCounts> NameTable::set(std::uint64_t key, std::span<const NameEntry> entries,
                                  std::span<const DeviceView> live, std::span<const DeviceView> all) {
    if (auto checked = names::check_all(entries); !checked) return fail(std::move(checked.error()));
    const Devices devices(live, all);
    std::vector<Row> accepted;
    std::unordered_set<std::string> seen;
    for (const NameEntry& entry : entries) {
        Row row{names::published_name(entry), entry.v4, entry.v6};
        if (!seen.insert(row.name).second) continue;
        if (devices.valid(key, row)) accepted.push_back(std::move(row));
    }
    if (accepted.empty())
        rows_.erase(key);
    else
        rows_[key] = std::move(accepted);
    publish_rows(devices, rows_, owners_, *published_);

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
    publish_rows(Devices(live, all), rows_, owners_, *published_);
}

}  // namespace tunnel
