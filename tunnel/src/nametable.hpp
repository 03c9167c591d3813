// The names each client connection asked to publish, and the one zone made of
// them: a name is answered only while one of its connection's live devices
// routes its addresses, and one connection owns each name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "addr.hpp"
#include "dns.hpp"
#include "error.hpp"
#include "names.hpp"

namespace tunnel {

// What the name table reads of one device of the device table. The routes
// are in ascending order without repeats; they belong to the caller and must
// outlive the call they are passed to.
struct DeviceView {
    std::uint64_t owner = 0;
    Ipv4 v4;  // the device's own addresses
    Ipv6 v6;
    std::span<const Ipv4> routes4;
    std::span<const Ipv6> routes6;
};

// One accepted name of one connection.
struct Row {
    std::string name;
    Ipv4 v4;
    std::optional<Ipv6> v6;

    friend bool operator==(const Row&, const Row&) = default;
};

// Of the entries of one name request: those the connection now publishes,
// and the rest (duplicates, invalid, won by another connection).
struct NameCounts {
    std::size_t kept = 0;
    std::size_t skipped = 0;

    friend bool operator==(const NameCounts&, const NameCounts&) = default;
};

struct NameTableCheck;

class NameTable {
   public:
    explicit NameTable(std::shared_ptr<dns::Published> published);
    ~NameTable();
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Replaces what `key` publishes with the valid entries and publishes.
    // Fails, changing nothing, when an entry breaks the name rules.
    // `same_devices`: the caller knows `live` and `all` to be what the last
    // publish (or set) was given, so the other connections' rows are as
    // valid as they were and only `key`'s are judged.
    [[nodiscard]] Result<NameCounts> set(std::uint64_t key, std::span<const names::NameEntry> entries,
                                         std::span<const DeviceView> live, std::span<const DeviceView> all,
                                         bool same_devices = false);

    // Rebuilds the zone and the owners from the rows and the devices as they
    // are now, and hands the zone to the listeners.
    void publish(std::span<const DeviceView> live, std::span<const DeviceView> all);

    // Neither publishes: the caller publishes right after.
    void forget(std::uint64_t key);
    void forget_all();

    // How many of `key`'s names the zone last published answers through a
    // device with these routes (ascending, without repeats): it routes the
    // name's IPv4 address and, when the name has one, its IPv6 address.
    [[nodiscard]] std::size_t names_through(std::uint64_t key, std::span<const Ipv4> routes4,
                                            std::span<const Ipv6> routes6) const;

   private:
    friend struct NameTableCheck;

    class Devices;
    // The own addresses of all devices as last given, sorted.
    struct Own {
        std::vector<Ipv4> v4;
        std::vector<Ipv6> v6;
        bool known = false;
    };
    // (v4 as a number, index of the row): one connection's rows in address order.
    using ByV4 = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    static ByV4 by_v4(std::span<const Row> rows);
    // Calls `routed` with the index of each row that a device with these
    // routes routes; `order` is the rows in address order.
    template <class Routed>
    static void each_routed(std::span<const Row> rows, const ByV4& order, std::span<const Ipv4> routes4,
                            std::span<const Ipv6> routes6, Routed routed);
    // Whether row `row` of `key`'s rows won its name in the zone last published.
    [[nodiscard]] bool won(std::uint64_t key, std::size_t row) const;
    // Everything about one name: the rows that ask for it, as (key, index in
    // the key's rows), and who won it in the zone last published, with the
    // addresses the zone answers for it. A name is in the zone exactly when
    // it has an owner.
    struct Name {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> candidates;
        std::optional<std::uint64_t> owner;
        dns::Addrs answer;
        bool changed = false;  // listed in `changed_`
    };
    using Names = std::unordered_map<std::string, Name, dns::NameHash, std::equal_to<>>;
    using Entry = Names::value_type;  // nodes stay where they are until erased
    using Valid = std::unordered_map<std::uint64_t, std::vector<bool>>;
    // One change of the zone: a name's new addresses, or nothing when it goes.
    using Delta = std::vector<std::pair<std::string, std::optional<dns::Addrs>>>;
    void publish_rows(const Devices& devices, bool same_devices = false,
                      std::optional<std::uint64_t> judged = std::nullopt);
    void rebuild();
    void update();
    // The valid candidate that wins the name: its owner's if it still has
    // one, else the lowest key's.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint32_t>> winner(const Name& name) const;
    void index_rows(std::uint64_t key, int delta);
    void mark(Entry* entry);

    std::unordered_map<std::uint64_t, std::vector<Row>> rows_;
    Own own_;
    std::unordered_map<std::uint64_t, ByV4> by_v4_;  // kept in step with `rows_`
    // Every name some row asks for or the zone holds; `slots_` holds, for
    // each key, the entry of each of its rows, in the rows' order, so that
    // a row's name is looked up once, when the row comes.
    Names names_;
    std::unordered_map<std::uint64_t, std::vector<Entry*>> slots_;
    // Which rows the last publish found valid, and what changed since:
    // the connections whose rows were replaced and the names whose rows or
    // rows' validity changed. With nothing changed and the same rows valid,
    // the same zone comes out again.
    Valid valid_;
    std::unordered_set<std::uint64_t> changed_keys_;
    std::vector<Entry*> changed_;
    bool changed_all_ = true;
    std::shared_ptr<dns::Published> published_;
    // The zone last published, and what turned the one before into it: once
    // nobody holds the one before any more, it comes back (through the
    // recycler, under its lock, from whichever thread let go of it last) and
    // is brought up to date in place, so a publish that changes a few names
    // costs those names and not a copy of the whole zone.
    struct Kept;
    struct Recycler;
    std::shared_ptr<const dns::Zone> share(std::unique_ptr<Kept> kept);
    std::shared_ptr<Recycler> recycler_;
    std::shared_ptr<const dns::Zone> zone_;
    std::uint64_t generation_ = 0;  // of `zone_`
    Delta last_delta_;
};

}  // namespace tunnel
