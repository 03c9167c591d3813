#include "nametable.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tunnel {

template <class Routed>
void NameTable::each_routed(std::span<const Row> rows, const ByV4& order, std::span<const Ipv4> routes4,
                            std::span<const Ipv6> routes6, Routed routed) {
    if (routes4.empty()) return;
    // Both sides in address order: one merging walk over the rows that lie
    // between the first and the last route.
    const std::uint32_t high = routes4.back().value();
    auto want = std::lower_bound(order.begin(), order.end(), std::pair{routes4.front().value(), 0u});
    auto route = routes4.begin();
    for (; want != order.end() && want->first <= high; ++want) {
        while (route->value() < want->first) ++route;  // stops at the last route at the latest
        if (route->value() != want->first) continue;
        const Row& row = rows[want->second];
        if (!row.v6 || std::binary_search(routes6.begin(), routes6.end(), *row.v6)) routed(want->second);
    }
}

// The devices indexed for the validity rules: a row is checked against its
// own connection's live devices (at most a few) and the sorted own addresses
// of all devices, never against every device of the table. The sorted
// addresses are the table's, kept from one call to the next: with the same
// devices as at the last call they are sorted already. A connection's
// devices are found by one pass over the live ones when only one
// connection is judged, and through an index once a second one is.
class NameTable::Devices {
   public:
    Devices(std::span<const DeviceView> live, std::span<const DeviceView> all, Own& own, bool same_devices)
        : live_(live), own_(own) {
        if (same_devices && own.known) return;
        own.v4.clear();
        own.v6.clear();
        own.v4.reserve(all.size());
        own.v6.reserve(all.size());
        for (const DeviceView& d : all) {
            own.v4.push_back(d.v4);
            own.v6.push_back(d.v6);
        }
        std::sort(own.v4.begin(), own.v4.end());
        std::sort(own.v6.begin(), own.v6.end());
        own.known = true;
    }

    // Which rows of connection `key` are valid: some live device of `key`
    // routes the row's v4 and, when it has one, its v6 (the same device
    // both), and no device of the table has either as its own address.
    // `order` is the rows in address order.
    [[nodiscard]] std::vector<bool> valid(std::uint64_t key, std::span<const Row> rows, const ByV4& order) const {
        std::vector<bool> ok(rows.size(), false);
        for (const DeviceView* d : owned_by(key))
            each_routed(rows, order, d->routes4, d->routes6, [&](std::uint32_t i) { ok[i] = true; });
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (ok[i] && owned_address(rows[i])) ok[i] = false;
        return ok;
    }

   private:
    [[nodiscard]] std::vector<const DeviceView*> owned_by(std::uint64_t key) const {
        std::vector<const DeviceView*> owned;
        if (!judged_once_) {
            judged_once_ = true;
            for (const DeviceView& d : live_)
                if (d.owner == key) owned.push_back(&d);
            return owned;
        }
        if (by_owner_.empty())
            for (const DeviceView& d : live_) by_owner_[d.owner].push_back(&d);
        if (auto it = by_owner_.find(key); it != by_owner_.end()) owned = it->second;
        return owned;
    }

    [[nodiscard]] bool owned_address(const Row& row) const {
        return std::binary_search(own_.v4.begin(), own_.v4.end(), row.v4) ||
               (row.v6 && std::binary_search(own_.v6.begin(), own_.v6.end(), *row.v6));
    }

    std::span<const DeviceView> live_;
    const Own& own_;
    mutable bool judged_once_ = false;
    mutable std::unordered_map<std::uint64_t, std::vector<const DeviceView*>> by_owner_;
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

NameTable::NameTable(std::shared_ptr<dns::Published> published)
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

void NameTable::mark(Entry* entry) {
    if (entry->second.changed) return;
    entry->second.changed = true;
    changed_.push_back(entry);
}

void NameTable::index_rows(std::uint64_t key, int delta) {
    if (delta < 0) {
        auto slots = slots_.find(key);
        if (slots == slots_.end()) return;
        for (Entry* entry : slots->second) {
            std::erase_if(entry->second.candidates, [&](const auto& candidate) { return candidate.first == key; });
            mark(entry);
        }
        slots_.erase(slots);
        return;
    }
    auto rows = rows_.find(key);
    if (rows == rows_.end()) return;
    std::vector<Entry*>& slots = slots_[key];
    slots.clear();
    slots.reserve(rows->second.size());
    for (std::uint32_t i = 0; i < rows->second.size(); ++i) {
        Entry& entry = *names_.try_emplace(rows->second[i].name).first;
        entry.second.candidates.emplace_back(key, i);
        slots.push_back(&entry);
        mark(&entry);
    }
}

void NameTable::forget(std::uint64_t key) {
    index_rows(key, -1);
    rows_.erase(key);
    by_v4_.erase(key);
    changed_keys_.insert(key);
}

// The owners stay until the next publish, which judges every name again.
void NameTable::forget_all() {
    for (auto& [name, entry] : names_) entry.candidates.clear();
    rows_.clear();
    by_v4_.clear();
    slots_.clear();
    changed_all_ = true;
}

void NameTable::publish_rows(const Devices& devices, bool same_devices, std::optional<std::uint64_t> judged) {
    // With the devices as they were, only replaced rows can be judged
    // otherwise than last time. `judged` has just been judged with these
    // devices, and only its valid rows were kept.
    const bool reuse = same_devices && !changed_all_;
    std::erase_if(valid_, [&](const auto& entry) { return !rows_.contains(entry.first); });
    for (const auto& [key, list] : rows_) {
        std::vector<bool>& ok = valid_[key];
        const bool replaced = changed_keys_.contains(key);
        if (reuse && !replaced && ok.size() == list.size()) continue;
        std::vector<bool> now =
            judged == key ? std::vector<bool>(list.size(), true) : devices.valid(key, list, by_v4_.at(key));
        // The names of rows whose validity turned are chosen again; those of
        // replaced rows are marked already.
        if (!changed_all_ && !replaced && ok != now) {
            const std::vector<Entry*>& slots = slots_.at(key);
            for (std::size_t i = 0; i < list.size(); ++i)
                if (ok.size() != now.size() || ok[i] != now[i]) mark(slots[i]);
        }
        ok = std::move(now);
    }
    changed_keys_.clear();
    if (changed_all_)
        rebuild();
    else
        update();
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> NameTable::winner(const Name& name) const {
    std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
    for (const auto& [key, i] : name.candidates) {
        if (!valid_.at(key)[i]) continue;
        if (name.owner == key) return std::pair{key, i};
        if (!best || key < best->first) best = std::pair{key, i};
    }
    return best;
}

// The whole zone from the names, each chosen again.
void NameTable::rebuild() {
    for (Entry* entry : changed_) entry->second.changed = false;
    changed_.clear();
    auto kept = std::make_unique<Kept>();
    kept->generation = generation_ + 1;
    dns::Zone* zone = &kept->zone;
    zone->reserve(names_.size());
    for (auto it = names_.begin(); it != names_.end();) {
        Name& name = it->second;
        if (auto best = winner(name)) {
            const Row& row = rows_.at(best->first)[best->second];
            name.owner = best->first;
            name.answer = dns::Addrs{row.v4, row.v6};
            zone->emplace(it->first, name.answer);
        } else {
            name.owner.reset();
        }
        if (name.candidates.empty())
            it = names_.erase(it);
        else
            ++it;
    }
    zone_ = share(std::move(kept));
    last_delta_.clear();
    changed_all_ = false;
    published_->set(zone_);
}

// Only the names marked are chosen again; the rest keep their owner and
// addresses, since neither their candidates nor the candidates' validity
// changed.
void NameTable::update() {
    Delta delta;
    std::vector<Entry*> changed = std::move(changed_);
    changed_.clear();
    for (Entry* entry : changed) {
        Name& name = entry->second;
        name.changed = false;
        if (auto best = winner(name)) {
            const Row& row = rows_.at(best->first)[best->second];
            const dns::Addrs addrs{row.v4, row.v6};
            if (!name.owner || !(name.answer == addrs)) delta.emplace_back(entry->first, addrs);
            name.owner = best->first;
            name.answer = addrs;
            continue;
        }
        if (name.owner) delta.emplace_back(entry->first, std::nullopt);
        name.owner.reset();
        if (name.candidates.empty()) names_.erase(names_.find(entry->first));
    }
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

Result<NameCounts> NameTable::set(std::uint64_t key, std::span<const names::NameEntry> entries,
                                  std::span<const DeviceView> live, std::span<const DeviceView> all,
                                  bool same_devices) {
    if (auto checked = names::check_all(entries); !checked) return fail(std::move(checked.error()));
    const Devices devices(live, all, own_, same_devices);
    std::vector<Row> candidates;
    std::unordered_set<std::string> seen;
    for (const names::NameEntry& entry : entries) {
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
    publish_rows(devices, same_devices, key);

    NameCounts counts;
    if (auto mine = slots_.find(key); mine != slots_.end())
        for (const Entry* entry : mine->second)
            if (entry->second.owner == key) ++counts.kept;
    counts.skipped = entries.size() - counts.kept;
    return counts;
}

void NameTable::publish(std::span<const DeviceView> live, std::span<const DeviceView> all) {
    publish_rows(Devices(live, all, own_, false));
}

bool NameTable::won(std::uint64_t key, std::size_t row) const {
    auto slots = slots_.find(key);
    return slots != slots_.end() && row < slots->second.size() && slots->second[row]->second.owner == key;
}

std::size_t NameTable::names_through(std::uint64_t key, std::span<const Ipv4> routes4,
                                     std::span<const Ipv6> routes6) const {
    auto rows = rows_.find(key);
    if (rows == rows_.end()) return 0;
    std::size_t names = 0;
    each_routed(rows->second, by_v4_.at(key), routes4, routes6, [&](std::uint32_t i) {
        if (won(key, i)) ++names;
    });
    return names;
}

}  // namespace tunnel
