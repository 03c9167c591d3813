// The name table against its rules written out plainly: small tables of
// devices and name requests made from the input, changed step by step
// (requests, devices that change or go, connections forgotten), and after
// each step the published zone, the owners and the counts must be what the
// plain rules give: a row is valid while none of the devices has its address
// as its own and a live device of its connection routes all its addresses;
// of the valid rows of a name, the owner of the last publish keeps it, else
// the lowest connection key wins it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nametable.hpp"
#include "nametable_check.hpp"

namespace {

using tunnel::Ipv4;
using tunnel::Ipv6;

constexpr std::uint64_t KEYS = 4;
constexpr std::size_t DEVICES = 6;

Ipv4 routed4(std::uint8_t n) { return Ipv4{{198, 18, 0, static_cast<std::uint8_t>(n % 12)}}; }
Ipv6 routed6(std::uint8_t n) { return Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(n % 12)}}; }
Ipv4 own4(std::uint8_t n) { return Ipv4{{198, 19, 0, static_cast<std::uint8_t>(n % DEVICES)}}; }
Ipv6 own6(std::uint8_t n) {
    return Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(n % DEVICES)}};
}
// An address of a request or a route: mostly routed ones, now and then a device's own.
Ipv4 any4(std::uint8_t b) { return b % 4 == 0 ? own4(b >> 2) : routed4(b >> 2); }
Ipv6 any6(std::uint8_t b) { return b % 4 == 0 ? own6(b >> 2) : routed6(b >> 2); }

struct Input {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool more() const { return at < bytes.size(); }
    std::uint8_t byte() { return at < bytes.size() ? bytes[at++] : 0; }
};

struct Device {
    std::uint64_t owner;
    std::uint8_t n;
    std::set<Ipv4> routes4;
    std::set<Ipv6> routes6;
    bool live;
};

// The devices as the name table sees them; the views point into this.
struct Views {
    std::vector<std::vector<Ipv4>> routes4;
    std::vector<std::vector<Ipv6>> routes6;
    std::vector<tunnel::DeviceView> live, all;

    explicit Views(const std::vector<Device>& devices) {
        for (const Device& d : devices) {
            routes4.emplace_back(d.routes4.begin(), d.routes4.end());
            routes6.emplace_back(d.routes6.begin(), d.routes6.end());
        }
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Device& d = devices[i];
            const tunnel::DeviceView v{d.owner, own4(d.n), own6(d.n), routes4[i], routes6[i]};
            all.push_back(v);
            if (d.live) live.push_back(v);
        }
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{{data, size}};
    std::vector<Device> devices;
    for (std::size_t i = 0; i < DEVICES; ++i) {
        const std::uint8_t b = in.byte();
        Device d{1u + b % KEYS, static_cast<std::uint8_t>(i), {}, {}, (b & 0x80) == 0};
        for (int r = (b >> 2) % 6; r > 0; --r) {
            const std::uint8_t a = in.byte();
            d.routes4.insert(any4(a));
            if (a & 1) d.routes6.insert(any6(a >> 1));
        }
        devices.push_back(std::move(d));
    }

    auto published = std::make_shared<tunnel::dns::Published>();
    tunnel::NameTable table(published);
    std::unordered_map<std::string, std::uint64_t> owners;  // the plain rules' owners of the last publish
    for (int steps = 0; in.more() && steps < 200; ++steps) {
        const std::uint8_t op = in.byte();
        const std::uint64_t key = 1 + op % KEYS;
        std::optional<tunnel::NameCounts> counts;
        switch ((op >> 2) % 4) {
            case 0: {  // a name request of `key`
                static const char* const labels[] = {"a", "b", "www", "Mail", "-x", ""};
                std::vector<tunnel::names::NameEntry> entries;
                for (int e = in.byte() % 7; e > 0; --e) {
                    const std::uint8_t a = in.byte(), b = in.byte();
                    std::optional<Ipv6> v6;
                    if (b & 1) v6 = any6(b >> 1);
                    entries.push_back(tunnel::names::NameEntry{labels[a % 6], labels[(a >> 3) % 4], any4(b), v6});
                }
                const Views views(devices);
                auto got = table.set(key, entries, views.live, views.all);
                if (!got) {
                    // Refused whole: nothing changed, and nothing needs publishing to check.
                    counts.reset();
                    break;
                }
                check(got->kept + got->skipped == entries.size());
                counts = *got;
                break;
            }
            case 1: {  // a device changes
                Device& d = devices[in.byte() % DEVICES];
                const std::uint8_t b = in.byte();
                switch (b % 5) {
                    case 0: d.live = !d.live; break;
                    case 1: d.routes4.erase(any4(b >> 3)); break;
                    case 2: d.routes4.insert(any4(b >> 3)); break;
                    case 3: d.routes6.insert(any6(b >> 3)); break;
                    default: d.routes6.erase(any6(b >> 3)); break;
                }
                const Views views(devices);
                table.publish(views.live, views.all);
                break;
            }
            case 2: {  // a connection goes
                table.forget(key);
                const Views views(devices);
                table.publish(views.live, views.all);
                break;
            }
            default: {  // nothing changed: publish again
                if (op & 0x80) table.forget_all();
                const Views views(devices);
                table.publish(views.live, views.all);
                break;
            }
        }

        // The plain rules over the rows the table keeps.
        const auto valid = [&](std::uint64_t k, const tunnel::Row& row) {
            for (const Device& d : devices)
                if (own4(d.n) == row.v4 || (row.v6 && own6(d.n) == *row.v6)) return false;
            for (const Device& d : devices)
                if (d.live && d.owner == k && d.routes4.contains(row.v4) && (!row.v6 || d.routes6.contains(*row.v6)))
                    return true;
            return false;
        };
        tunnel::dns::Zone zone;
        std::unordered_map<std::string, std::uint64_t> next;
        for (std::uint64_t k = 1; k <= KEYS; ++k) {
            auto rows = tunnel::NameTableCheck::rows(table).find(k);
            if (rows == tunnel::NameTableCheck::rows(table).end()) continue;
            std::set<std::string> seen;
            for (const tunnel::Row& row : rows->second) {
                check(seen.insert(row.name).second);  // one row per name and connection
                if (!valid(k, row)) continue;
                auto old = owners.find(row.name);
                const bool owner = old != owners.end() && old->second == k;
                if (!zone.contains(row.name) || owner) {
                    zone[row.name] = tunnel::dns::Addrs{row.v4, row.v6};
                    next[row.name] = k;
                }
            }
        }
        owners = std::move(next);
        check(*published->get() == zone);
        const auto owned = tunnel::NameTableCheck::owners(table);
        check(owned.size() == owners.size());
        for (const auto& [name, k] : owners) {
            auto it = owned.find(name);
            check(it != owned.end() && it->second == k);
        }
        if (counts) {
            std::size_t kept = 0;
            for (const auto& [name, k] : owners) kept += k == key;
            check(counts->kept == kept);
        }
    }
    return 0;
}
