#include "nametable.hpp"

#include <algorithm>
#include <mutex>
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

// A zone with the number of the publish that made it.
struct NameTable::Kept {
    dns::Zone zone;
    std::uint64_t generation = 0;
};

// Where a zone goes when the last reference to it is dropped, to be used
// again by the next publish; it outlives the table while zones are held.
struct NameTable::Recycler {
    std::mutex mutex;
    std::unique_ptr<Kept> returned;
    bool open = true;
};

NameTable::NameTable(std::shared_ptr<Published> published)
    : published_(std::move(published)), recycler_(std::make_shared<Recycler>()) {
    zone_ = share(std::make_unique<Kept>());
}

NameTable::~NameTable() {
    std::unique_ptr<Kept> last;
    std::lock_guard lock(recycler_->mutex);
    recycler_->open = false;
    last = std::move(recycler_->returned);
}

std::shared_ptr<const dns::Zone> NameTable::share(std::unique_ptr<Kept> kept) {
    generation_ = kept->generation;
    Kept* raw = kept.release();
    std::shared_ptr<Kept> owner(raw, [recycler = recycler_](Kept* gone) {
        std::unique_ptr<Kept> zone(gone);
        std::lock_guard lock(recycler->mutex);
        if (recycler->open) std::swap(recycler->returned, zone);
        // Whatever is left in `zone` is freed here.
    });
    return std::shared_ptr<const dns::Zone>(owner, &raw->zone);
}

namespace {

void apply_delta(dns::Zone& zone, const std::vector<std::pair<std::string, std::optional<dns::Addrs>>>& delta) {
    for (const auto& [name, addrs] : delta) {
        if (addrs)
            zone.insert_or_assign(name, *addrs);
        else
            zone.erase(name);
    }
}

}  // namespace

void NameTable::index_rows(std::uint64_t key, int delta) {
    auto rows = rows_.find(key);
    if (rows == rows_.end()) return;
    for (std::uint32_t i = 0; i < rows->second.size(); ++i) {
        const std::string& name = rows->second[i].name;
        changed_names_.insert(name);
        if (delta > 0) {
            by_name_[name].emplace_back(key, i);
            continue;
        }
        auto it = by_name_.find(name);
        if (it == by_name_.end()) continue;
        std::erase_if(it->second, [&](const auto& entry) { return entry.first == key; });
        if (it->second.empty()) by_name_.erase(it);
    }
}

void NameTable::forget(std::uint64_t key) {
    index_rows(key, -1);
    rows_.erase(key);
    by_v4_.erase(key);
    changed_keys_.insert(key);
}

void NameTable::forget_all() {
    rows_.clear();
    by_v4_.clear();
    by_name_.clear();
    changed_all_ = true;
}

void NameTable::publish_rows(const Devices& devices, bool same_devices) {
    // With the devices as they were, only replaced rows can be judged
    // otherwise than last time.
    const bool reuse = same_devices && !changed_all_;
    Valid valid;
    valid.reserve(rows_.size());
    for (const auto& [key, list] : rows_) {
        if (reuse && !changed_keys_.contains(key)) {
            if (auto old = valid_.find(key); old != valid_.end() && old->second.size() == list.size()) {
                valid.emplace(key, old->second);
                continue;
            }
        }
        valid.emplace(key, devices.valid(key, list, by_v4_.at(key)));
    }
    if (changed_all_) {
        rebuild(std::move(valid));
        return;
    }
    // The names whose candidates changed: those of replaced or forgotten
    // rows, and those of rows whose validity turned.
    std::unordered_set<std::string> names = std::move(changed_names_);
    changed_names_.clear();
    for (const auto& [key, ok] : valid) {
        if (changed_keys_.contains(key)) continue;
        const std::vector<Row>& rows = rows_.at(key);
        auto old = valid_.find(key);
        if (old != valid_.end() && old->second == ok) continue;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (old == valid_.end() || old->second.size() != ok.size() || old->second[i] != ok[i])
                names.insert(rows[i].name);
    }
    update(std::move(valid), names);
}

// The whole zone from the rows. Keys come in ascending order, so the first
// candidate of a name is the lowest key; the current owner's candidate
// replaces it.
void NameTable::rebuild(Valid valid) {
    std::vector<std::uint64_t> keys;
    keys.reserve(rows_.size());
    std::size_t total = 0;
    for (const auto& [key, list] : rows_) {
        keys.push_back(key);
        total += list.size();
    }
    std::sort(keys.begin(), keys.end());
    auto kept = std::make_unique<Kept>();
    kept->generation = generation_ + 1;
    dns::Zone* zone = &kept->zone;
    zone->reserve(total);
    Owners next;
    next.reserve(total);
    for (std::uint64_t key : keys) {
        const std::vector<Row>& rows = rows_.at(key);
        const std::vector<bool>& ok = valid.at(key);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!ok[i]) continue;
            const Row& row = rows[i];
            auto [it, fresh] = zone->try_emplace(row.name, dns::Addrs{row.v4, row.v6});
            if (fresh) {
                next.emplace(row.name, key);
                continue;
            }
            auto owner = owners_.find(row.name);
            if (owner != owners_.end() && owner->second == key) {
                it->second = dns::Addrs{row.v4, row.v6};
                next[row.name] = key;
            }
        }
    }
    owners_ = std::move(next);
    zone_ = share(std::move(kept));
    last_delta_.clear();
    valid_ = std::move(valid);
    changed_keys_.clear();
    changed_names_.clear();
    changed_all_ = false;
    published_->set(zone_);
}

// Only the names given are chosen again; the rest keep their owner and
// addresses, since neither their candidates nor the candidates' validity
// changed.
void NameTable::update(Valid valid, const std::unordered_set<std::string>& names) {
    Delta delta;
    for (const std::string& name : names) {
        auto owner = owners_.find(name);
        std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
        if (auto candidates = by_name_.find(name); candidates != by_name_.end()) {
            for (const auto& [key, i] : candidates->second) {
                if (!valid.at(key)[i]) continue;
                if (owner != owners_.end() && owner->second == key) {
                    best = std::pair{key, i};
                    break;
                }
                if (!best || key < best->first) best = std::pair{key, i};
            }
        }
        auto in_zone = zone_->find(name);
        if (!best) {
            if (owner != owners_.end()) owners_.erase(owner);
            if (in_zone != zone_->end()) delta.emplace_back(name, std::nullopt);
            continue;
        }
        const Row& row = rows_.at(best->first)[best->second];
        const dns::Addrs addrs{row.v4, row.v6};
        if (owner != owners_.end())
            owner->second = best->first;
        else
            owners_.emplace(name, best->first);
        if (in_zone == zone_->end() || !(in_zone->second == addrs)) delta.emplace_back(name, addrs);
    }
    valid_ = std::move(valid);
    changed_keys_.clear();
    if (delta.empty()) {
        published_->set(zone_);
        return;
    }
    std::unique_ptr<Kept> next;
    {
        std::lock_guard lock(recycler_->mutex);
        if (recycler_->returned && recycler_->returned->generation + 1 == generation_ && !last_delta_.empty())
            next = std::move(recycler_->returned);
    }
    if (next) {
        apply_delta(next->zone, last_delta_);
    } else {
        next = std::make_unique<Kept>();
        next->zone = *zone_;
    }
    next->generation = generation_ + 1;
    apply_delta(next->zone, delta);
    auto fresh = share(std::move(next));
    published_->set(fresh);
    zone_ = std::move(fresh);  // the zone before comes back once the listeners let go of it
    last_delta_ = std::move(delta);
}

Result<NameCounts> NameTable::set(std::uint64_t key, std::span<const NameEntry> entries,
                                  std::span<const DeviceView> live, std::span<const DeviceView> all,
                                  bool same_devices) {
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
    index_rows(key, -1);
    if (accepted.empty()) {
        rows_.erase(key);
        by_v4_.erase(key);
    } else {
        by_v4_[key] = by_v4(accepted);
        rows_[key] = std::move(accepted);
        index_rows(key, 1);
    }
    changed_keys_.insert(key);
    publish_rows(devices, same_devices);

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
