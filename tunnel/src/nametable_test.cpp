/*
 * Checks the name table against a made-up device table. Fixture owns the devices, the table and
 * the place it publishes to; a test changes devices, calls set or publish, then compares the zone,
 * the owners and the counts with what it expects. Fixed cases cover single requests, short
 * sequences cover how ownership moves between connections, and a random run compares the table
 * with a plain model after each step. Devices are changed only between publishes, because set
 * works from the views made last.
 */
#include "nametable.hpp"
#include "nametable_check.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tunnel {
namespace {

Ipv4 v4(std::uint8_t n) { return Ipv4{{198, 18, 0, n}}; }
Ipv6 v6(std::uint8_t n) { return Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}}; }
// Devices' own addresses lie apart from the routed ones.
Ipv4 own4(std::uint8_t n) { return Ipv4{{198, 19, 0, n}}; }
// The 1 in the fourteenth byte keeps the ranges apart for any n: own6(5) is fd00::1:5, while v6(5)
// is fd00::5.
Ipv6 own6(std::uint8_t n) { return Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, n}}; }

struct Device {
    std::uint64_t owner;
    std::uint8_t n;  // own addresses own4(n), own6(n)
    // A set iterates in ascending order without repeats, which is what DeviceView demands of its
    // routes.
    std::set<Ipv4> routes4;
    std::set<Ipv6> routes6 = {};
    bool live = true;
};

// The device table as the name table sees it: routes in ascending order.
struct Devices {
    std::vector<Device> devices;
    // Storage behind the spans in `live` and `all`, one list per device in the order of `devices`.
    // Clearing or refilling it makes the old views dangle, so view() rebuilds everything together.
    std::vector<std::vector<Ipv4>> routes4;
    std::vector<std::vector<Ipv6>> routes6;
    std::vector<DeviceView> live;
    std::vector<DeviceView> all;

    // Has to run again after any change to `devices`; until then the views show the old routes.
    void view() {
        live.clear();
        all.clear();
        routes4.clear();
        routes6.clear();
        for (const Device& d : devices) {
            routes4.emplace_back(d.routes4.begin(), d.routes4.end());
            routes6.emplace_back(d.routes6.begin(), d.routes6.end());
        }
        // Spans are taken only once every route list is complete, so none refers to a list that is
        // still being built.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Device& d = devices[i];
            const DeviceView v{d.owner, own4(d.n), own6(d.n), routes4[i], routes6[i]};
            all.push_back(v);
            // A device that is gone stays in `all`: its routes no longer make a name valid, but
            // its own addresses still may not be published.
            if (d.live) live.push_back(v);
        }
    }
};

names::NameEntry entry(std::string first, std::string second, Ipv4 a, std::optional<Ipv6> b = std::nullopt) {
    return names::NameEntry{std::move(first), std::move(second), a, b};
}

struct Fixture {
    // Declared before `table`, whose initializer uses it; members are initialized in the order of
    // declaration.
    std::shared_ptr<dns::Published> published = std::make_shared<dns::Published>();
    NameTable table{published};
    Devices devices;

    explicit Fixture(std::vector<Device> d) {
        devices.devices = std::move(d);
        devices.view();
    }
    // `same_devices` only where the devices are those of the last publish.
    NameCounts set(std::uint64_t key, const std::vector<names::NameEntry>& entries, bool same_devices = false) {
        // Uses the views as they are and does not call view(), so a test that edits devices must
        // publish before its next request.
        auto counts = table.set(key, entries, devices.live, devices.all, same_devices);
        EXPECT_TRUE(counts) << counts.error().text;
        // EXPECT_TRUE records a failure but carries on, so this return keeps the error result from
        // being dereferenced below.
        if (!counts) return {};
        // Each entry of a request ends up in exactly one of the two counts, duplicates included.
        EXPECT_EQ(counts->kept + counts->skipped, entries.size());
        return *counts;
    }
    void publish() {
        devices.view();
        table.publish(devices.live, devices.all);
    }
    // Returns a copy, so the compared value stays as it was through later publishes and the test
    // keeps no hold on the published zone.
    dns::Zone zone() const { return *published->get(); }
};

// One request made by connection 1 on a fresh table, with the counts it returns and the zone it
// leaves.
struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<names::NameEntry> entries;
    NameCounts counts;
    dns::Zone zone;
};

// A device reads as owner, number, IPv4 routes, IPv6 routes, live. In the case of the hidden
// duplicate, a.b first asks for v4(1), which nobody routes; the second a.b asks for the routed
// v4(2) but is a repeat, so 0 are kept and 2 skipped. A name with both addresses needs one device
// that routes both.
const Case CASES[] = {
    {"no entries", {{1, 1, {v4(1)}}}, {}, {0, 0}, {}},
    {"one routed name", {{1, 1, {v4(1)}}}, {entry("a", "b", v4(1))}, {1, 0}, {{"a.b.corvane", {v4(1), {}}}}},
    {"the same name twice: the first counts",
     {{1, 1, {v4(1), v4(2)}}},
     {entry("a", "b", v4(1)), entry("a", "b", v4(2))},
     {1, 1},
     {{"a.b.corvane", {v4(1), {}}}}},
    {"an invalid first entry hides a valid duplicate",
     {{1, 1, {v4(2)}}},
     {entry("a", "b", v4(1)), entry("a", "b", v4(2))},
     {0, 2},
     {}},
    {"routed only by another connection's device", {{2, 1, {v4(1)}}}, {entry("a", "b", v4(1))}, {0, 1}, {}},
    {"routed only by a device that is gone", {{1, 1, {v4(1)}, {}, false}}, {entry("a", "b", v4(1))}, {0, 1}, {}},
    {"no devices at all", {}, {entry("a", "b", v4(1))}, {0, 1}, {}},
    {"v6 routed by another device of the same connection",
     {{1, 1, {v4(1)}}, {1, 2, {}, {v6(1)}}},
     {entry("a", "b", v4(1), v6(1))},
     {0, 1},
     {}},
    {"v4 and v6 routed by one device",
     {{1, 1, {v4(1)}}, {1, 2, {v4(1)}, {v6(1)}}},
     {entry("a", "b", v4(1), v6(1))},
     {1, 0},
     {{"a.b.corvane", {v4(1), v6(1)}}}},
    {"a device's own v4, of this connection", {{1, 1, {own4(1)}}}, {entry("a", "b", own4(1))}, {0, 1}, {}},
    {"a device's own v4, of another connection and gone",
     {{1, 1, {own4(2)}}, {2, 2, {}, {}, false}},
     {entry("a", "b", own4(2))},
     {0, 1},
     {}},
    {"a device's own v6", {{1, 1, {v4(1)}, {own6(2)}}, {2, 2, {}}}, {entry("a", "b", v4(1), own6(2))}, {0, 1}, {}},
    {"some kept, some skipped",
     {{1, 1, {v4(1), v4(2)}}},
     {entry("a", "b", v4(1)), entry("c", "d", v4(3)), entry("e", "f", v4(2)), entry("a", "b", v4(2))},
     {2, 2},
     {{"a.b.corvane", {v4(1), {}}}, {"e.f.corvane", {v4(2), {}}}}},
};

TEST(NameTable, OneRequest) {
    for (const Case& c : CASES) {
        // A new fixture for each case, so no owner or row carries over from the one before.
        Fixture f(c.devices);
        EXPECT_EQ(f.set(1, c.entries), c.counts) << c.what;
        EXPECT_EQ(f.zone(), c.zone) << c.what;
    }
}

TEST(NameTable, BadEntryRefusesTheRequestAndChangesNothing) {
    Fixture f({{1, 1, {v4(1)}}});
    f.set(1, {entry("a", "b", v4(1))});
    // The good entry comes first, so a table that applied entries while checking them would leave
    // c.d behind. The error expected below is the one for the capital F in the second entry.
    const std::vector<names::NameEntry> bad = {entry("c", "d", v4(1)), entry("e", "F", v4(1)),
                                               entry("g", "h", Ipv4{{10, 0, 0, 1}})};
    // Calls the table directly, because Fixture::set expects success.
    auto refused = f.table.set(1, bad, f.devices.live, f.devices.all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error(Kind::InvalidInput, "a name label is 1 to 32 of a-z, 0-9 and single -"));
    EXPECT_EQ(f.zone(), (dns::Zone{{"a.b.corvane", {v4(1), {}}}}));
    // The rows are checked as well as the zone: rows replaced without a publish would not show in
    // the zone yet.
    EXPECT_EQ(NameTableCheck::rows(f.table).at(1), (std::vector<Row>{{"a.b.corvane", v4(1), {}}}));
}

TEST(NameTable, EmptyRequestRemovesTheNames) {
    Fixture f({{1, 1, {v4(1)}}});
    EXPECT_EQ(f.set(1, {entry("a", "b", v4(1))}), (NameCounts{1, 0}));
    EXPECT_EQ(f.set(1, {}), (NameCounts{0, 0}));
    EXPECT_TRUE(f.zone().empty());
    // The key itself must go from the map; an empty list left under it would fail here.
    EXPECT_TRUE(NameTableCheck::rows(f.table).empty());
    EXPECT_TRUE(NameTableCheck::owners(f.table).empty());
}

TEST(NameTable, LowestKeyWinsANameNobodyOwns) {
    Fixture f({{3, 3, {v4(3)}}, {7, 7, {v4(7)}}});
    EXPECT_EQ(f.set(7, {entry("a", "b", v4(7))}), (NameCounts{1, 0}));
    // Key 3 is lower, but 7 already owns the name and its row is still valid, so 3's entry is
    // skipped.
    EXPECT_EQ(f.set(3, {entry("a", "b", v4(3))}), (NameCounts{0, 1}));
    // Both routes go, so the name loses its owner; both come back.
    f.devices.devices[0].routes4.clear();
    f.devices.devices[1].routes4.clear();
    // This publish, with neither row valid, is what ends 7's ownership. Without it 7 would still
    // count as owner and keep the name.
    f.publish();
    EXPECT_TRUE(NameTableCheck::owners(f.table).empty());
    f.devices.devices[0].routes4 = {v4(3)};
    f.devices.devices[1].routes4 = {v4(7)};
    // Both routes are back before this one publish, so the two rows compete at once and the lower
    // key, 3, wins.
    f.publish();
    EXPECT_EQ(f.zone(), (dns::Zone{{"a.b.corvane", {v4(3), {}}}}));
    EXPECT_EQ(NameTableCheck::owners(f.table), (NameTableCheck::Owners{{"a.b.corvane", 3}}));
}

TEST(NameTable, CurrentOwnerKeepsItsNameWhileValid) {
    Fixture f({{3, 3, {v4(3)}}, {7, 7, {v4(7)}}});
    EXPECT_EQ(f.set(7, {entry("a", "b", v4(7))}), (NameCounts{1, 0}));
    // c.d is kept; a.b is skipped because 7 holds it. The skipped row stays stored and can win
    // later.
    EXPECT_EQ(f.set(3, {entry("a", "b", v4(3)), entry("c", "d", v4(3))}), (NameCounts{1, 1}));
    EXPECT_EQ(f.zone(), (dns::Zone{{"a.b.corvane", {v4(7), {}}}, {"c.d.corvane", {v4(3), {}}}}));
    f.publish();
    EXPECT_EQ(NameTableCheck::owners(f.table).at("a.b.corvane"), 7u);
    // 7's route goes: the name passes to 3 at the next publish, and stays
    // with 3 when 7's route comes back.
    f.devices.devices[1].routes4.clear();
    f.publish();
    EXPECT_EQ(f.zone().at("a.b.corvane"), (dns::Addrs{v4(3), {}}));
    EXPECT_EQ(NameTableCheck::owners(f.table).at("a.b.corvane"), 3u);
    // The same request as before now counts 2 kept, since 3 owns a.b too; replacing its rows does
    // not cost a connection its names.
    EXPECT_EQ(f.set(3, {entry("a", "b", v4(3)), entry("c", "d", v4(3))}), (NameCounts{2, 0}));
    f.devices.devices[1].routes4 = {v4(7)};
    f.publish();
    EXPECT_EQ(f.zone().at("a.b.corvane"), (dns::Addrs{v4(3), {}}));
}

TEST(NameTable, RouteGoneAndBackWithoutANewRequest) {
    Fixture f({{1, 1, {v4(1)}}});
    f.set(1, {entry("a", "b", v4(1))});
    f.devices.devices[0].routes4.clear();
    f.publish();
    EXPECT_TRUE(f.zone().empty());
    EXPECT_TRUE(NameTableCheck::owners(f.table).empty());
    f.devices.devices[0].routes4 = {v4(1)};
    // No new request is made: the row outlived the loss of its route, and publishing alone brings
    // the name back.
    f.publish();
    EXPECT_EQ(f.zone(), (dns::Zone{{"a.b.corvane", {v4(1), {}}}}));
}

TEST(NameTable, NewRequestReplacesTheOldRowsWhole) {
    Fixture f({{1, 1, {v4(1), v4(2)}}});
    f.set(1, {entry("a", "b", v4(1)), entry("c", "d", v4(2))});
    EXPECT_EQ(f.set(1, {entry("e", "f", v4(2))}), (NameCounts{1, 0}));
    // a.b is gone although v4(1) is still routed, because its row was not in the new request.
    EXPECT_EQ(f.zone(), (dns::Zone{{"e.f.corvane", {v4(2), {}}}}));
}

TEST(NameTable, ForgettingNeedsAPublish) {
    Fixture f({{1, 1, {v4(1)}}, {2, 2, {v4(2)}}});
    f.set(1, {entry("a", "b", v4(1))});
    f.set(2, {entry("c", "d", v4(2))});
    f.table.forget(1);
    // The rows of 1 are dropped, but the zone still answers both names until the next publish.
    EXPECT_EQ(f.zone().size(), 2u);
    f.publish();
    EXPECT_EQ(f.zone(), (dns::Zone{{"c.d.corvane", {v4(2), {}}}}));
    f.table.forget_all();
    f.publish();
    EXPECT_TRUE(f.zone().empty());
}

// Random small tables against the rules written out plainly: every row
// against every device, with the owners carried from one publish to the next.
TEST(NameTable, AgreesWithThePlainRules) {
    // The fixed seed repeats the same sequence on each run of the same build, so the round and
    // step printed on failure can be found again.
    std::mt19937 random(7);
    // Gives 0 to n - 1; the result is a byte, so n may be at most 256.
    auto pick = [&](int n) { return static_cast<std::uint8_t>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 400; ++round) {
        std::vector<Device> devices;
        for (int d = 0; d < 6; ++d) {
            Device device{pick(3) + 1u, static_cast<std::uint8_t>(d), {}, {}, pick(4) != 0};
            for (int r = 0; r < 5; ++r) {
                // The ranges are small so that devices share routes and some routes hit a device's
                // own address. Repeated draws merge in the set, so a device may have fewer than
                // five routes.
                device.routes4.insert(pick(3) == 0 ? own4(pick(6)) : v4(pick(12)));
                device.routes6.insert(pick(3) == 0 ? own6(pick(6)) : v6(pick(12)));
            }
            devices.push_back(std::move(device));
        }
        Fixture f(devices);
        std::unordered_map<std::string, std::uint64_t> owners;
        for (int step = 0; step < 8; ++step) {
            const std::uint64_t key = pick(3) + 1u;
            // Every other step on average changes a device or forgets a
            // connection instead, and only publishes: the other rows stay,
            // their validity may change or not.
            const bool request = step == 0 || pick(2) == 0;
            NameCounts counts;
            // Step 0 is a request that never claims the same devices, as nothing has been
            // published yet for that to refer to.
            if (request) {
                std::vector<names::NameEntry> entries;
                for (int e = pick(6); e > 0; --e) {
                    std::optional<Ipv6> b;
                    if (pick(2)) b = pick(4) == 0 ? own6(pick(6)) : v6(pick(12));
                    // Up to five entries share three names, so repeats within a request and rivals
                    // between connections are common; zero entries withdraw all of the key's
                    // names.
                    entries.push_back(entry(std::string(1, static_cast<char>('a' + pick(3))), "x",
                                            pick(4) == 0 ? own4(pick(6)) : v4(pick(12)), b));
                }
                // Every change of devices is published before the next
                // request: a request may say the devices are the same (and
                // have only its own rows judged) or not.
                counts = f.set(key, entries, step > 0 && pick(2) == 0);
            } else {
                Device& d = f.devices.devices[pick(6)];
                switch (pick(5)) {
                    case 0: d.live = !d.live; break;
                    // Erasing a route the device lacks, or inserting one it has, changes nothing,
                    // which also tests a publish without changes.
                    case 1: d.routes4.erase(v4(pick(12))); break;
                    case 2: d.routes4.insert(v4(pick(12))); break;
                    case 3: f.table.forget(key); break;  // the connection ended
                    default: break;                      // nothing changes
                }
                f.publish();
            }

            // Own addresses are checked first and against all devices, live or not. Then a single
            // live device of `k` must route every address of the row.
            auto valid = [&](std::uint64_t k, const Row& row) {
                for (const Device& d : f.devices.devices)
                    if (own4(d.n) == row.v4 || (row.v6 && own6(d.n) == *row.v6)) return false;
                for (const Device& d : f.devices.devices)
                    if (d.live && d.owner == k && d.routes4.contains(row.v4) &&
                        (!row.v6 || d.routes6.contains(*row.v6)))
                        return true;
                return false;
            };
            dns::Zone zone;
            // Kept apart from `owners`, which must go on showing the previous publish's winners
            // while this loop reads it.
            std::unordered_map<std::string, std::uint64_t> next;
            for (std::uint64_t k = 1; k <= 3; ++k) {
                auto rows = NameTableCheck::rows(f.table).find(k);
                if (rows == NameTableCheck::rows(f.table).end()) continue;
                for (const Row& row : rows->second) {
                    if (!valid(k, row)) continue;
                    auto old = owners.find(row.name);
                    const bool owner = old != owners.end() && old->second == k;
                    // Keys run upwards, so the first valid row is the lowest key's, and only the
                    // previous owner may replace it. If 3 owned the name and the rows of 1 and 3
                    // are valid, 1 is entered first and 3 then overwrites it.
                    if (!zone.contains(row.name) || owner) {
                        zone[row.name] = dns::Addrs{row.v4, row.v6};
                        next[row.name] = k;
                    }
                }
            }
            owners = next;
            ASSERT_EQ(f.zone(), zone) << round << " " << step;
            // Equal sizes, together with each of the model's names being found below, make the two
            // maps equal.
            ASSERT_EQ(NameTableCheck::owners(f.table).size(), owners.size()) << round << " " << step;
            for (const auto& [name, k] : owners)
                ASSERT_EQ(NameTableCheck::owners(f.table).at(name), k) << round << " " << step;
            // Through each device, live or not, the names its connection won
            // whose addresses it routes.
            for (std::size_t i = 0; i < f.devices.devices.size(); ++i) {
                const Device& d = f.devices.devices[i];
                std::size_t through = 0;
                // A name counts here even if another device of the connection made it valid: it is
                // enough that the connection owns it and this device routes its addresses.
                if (auto rows = NameTableCheck::rows(f.table).find(d.owner); rows != NameTableCheck::rows(f.table).end())
                    for (const Row& row : rows->second)
                        through += owners.contains(row.name) && owners.at(row.name) == d.owner &&
                                   d.routes4.contains(row.v4) && (!row.v6 || d.routes6.contains(*row.v6));
                ASSERT_EQ(f.table.names_through(d.owner, f.devices.routes4[i], f.devices.routes6[i]), through)
                    << round << " " << step << " " << i;
            }
            // Only a request returns counts; after a mere publish they are still zero.
            if (!request) continue;
            // The request replaced all rows of the key, so the names it owns now are exactly the
            // entries that were kept.
            std::size_t kept = 0;
            for (const auto& [name, k] : owners) kept += k == key;
            ASSERT_EQ(counts.kept, kept) << round << " " << step;
        }
    }
}

}  // namespace
}  // namespace tunnel
