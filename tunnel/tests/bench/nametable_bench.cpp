// Publishing the zone from 64 connections of 256 names each over 512 devices
// holding 200 routes each, against the same rules checked naively: every row
// against every device. Each publish first pays, for every device, what the
// device table's live test pays for its interface index before it hands the
// devices to the name table: a sysfs read (second argument 0), or a look-up
// in the watched link table as the helper does (1). A publish that changes
// nothing and one that changes the zone are timed apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host.hpp"
#include "nametable.hpp"
#include "nametable_check.hpp"
#include "library_support.hpp"

namespace {

using namespace tunnel;

constexpr int CONNECTIONS = 64;
constexpr int ROWS = 256;
constexpr int DEVICES = 512;
constexpr int ROUTES = 200;

// Routes of one device lie together (layout 0), or every device's routes
// are spread over the whole range between the others' (layout 1).
int layout = 0;
Ipv4 routed4(int device, int route) {
    const int n = layout == 0 ? device * ROUTES + route : route * DEVICES + device;
    return support::ipv4_of(0xC6120000u + static_cast<std::uint32_t>(n));
}
Ipv6 routed6(int device, int route) {
    Ipv6 a{};
    a.octets[0] = 0xfd;
    a.octets[14] = static_cast<std::uint8_t>(device >> 8);
    a.octets[15] = static_cast<std::uint8_t>(device);
    a.octets[13] = static_cast<std::uint8_t>(route);
    return a;
}

// Connection c owns devices c, c + 64, ...; its names point at routes of its
// own devices, every other one also with a v6 on the same device, and one in
// eight at nothing routed.
struct World {
    std::vector<std::vector<Ipv4>> routes4;
    std::vector<std::vector<Ipv6>> routes6;
    std::vector<DeviceView> devices;
    std::vector<std::vector<names::NameEntry>> requests;

    World() : routes4(DEVICES), routes6(DEVICES) {
        for (int d = 0; d < DEVICES; ++d) {
            for (int r = 0; r < ROUTES; ++r) {
                routes4[d].push_back(routed4(d, r));
                routes6[d].push_back(routed6(d, r));
            }
            std::sort(routes4[d].begin(), routes4[d].end());
            std::sort(routes6[d].begin(), routes6[d].end());
            Ipv6 own6{};
            own6.octets[0] = 0xfd;
            own6.octets[1] = 1;
            own6.octets[15] = static_cast<std::uint8_t>(d);
            own6.octets[14] = static_cast<std::uint8_t>(d >> 8);
            devices.push_back(DeviceView{static_cast<std::uint64_t>(d % CONNECTIONS + 1),
                                         support::ipv4_of(0xC613C800u + static_cast<std::uint32_t>(d)), own6,
                                         routes4[d], routes6[d]});
        }
        for (int c = 0; c < CONNECTIONS; ++c) {
            std::vector<names::NameEntry> entries;
            for (int i = 0; i < ROWS; ++i) {
                const int device = c + CONNECTIONS * (i % (DEVICES / CONNECTIONS));
                const int route = i % ROUTES;
                names::NameEntry e{"host" + std::to_string(i), "conn" + std::to_string(c), routed4(device, route),
                                   std::nullopt};
                if (i % 2 == 1) e.v6 = routed6(device, route);
                if (i % 8 == 7) e.v4 = Ipv4{{198, 19, 255, 255}};
                entries.push_back(std::move(e));
            }
            requests.push_back(std::move(entries));
        }
    }
};

// The live test of every device (the answer is not used: every device
// stays live).
std::unique_ptr<host::Watch> watch;
void read_ifindexes(bool watched) {
    if (watched && !watch) {
        auto started = host::Watch::start();
        if (!started) std::abort();
        watch = std::move(*started);
    }
    for (int d = 0; d < DEVICES; ++d) {
        if (watched) {
            benchmark::DoNotOptimize(watch->index_of("lo"));
            continue;
        }
        const int fd = ::open("/sys/class/net/lo/ifindex", O_RDONLY | O_CLOEXEC);
        char buffer[32];
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        ::close(fd);
    }
}

void BM_Publish(benchmark::State& state) {
    layout = static_cast<int>(state.range(0));
    World world;
    NameTable table(std::make_shared<dns::Published>());
    std::size_t kept = 0;
    for (int c = 0; c < CONNECTIONS; ++c)
        kept += table.set(static_cast<std::uint64_t>(c + 1), world.requests[c], world.devices, world.devices)->kept;
    for (auto _ : state) {
        read_ifindexes(state.range(1) != 0);
        table.publish(world.devices, world.devices);
    }
    state.counters["names"] = static_cast<double>(kept);
}
BENCHMARK(BM_Publish)->ArgNames({"layout", "watched"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A publish whose zone differs from the last one: one route that a name
// points at goes and comes back in turn.
void BM_PublishChanging(benchmark::State& state) {
    layout = static_cast<int>(state.range(0));
    World world;
    NameTable table(std::make_shared<dns::Published>());
    for (int c = 0; c < CONNECTIONS; ++c)
        (void)table.set(static_cast<std::uint64_t>(c + 1), world.requests[c], world.devices, world.devices);
    const std::span<const Ipv4> full = world.routes4[0];
    const std::size_t whole = NameTableCheck::zone(table)->size();
    bool cut = false;
    for (auto _ : state) {
        cut = !cut;
        world.devices[0].routes4 = cut ? full.subspan(1) : full;
        read_ifindexes(state.range(1) != 0);
        table.publish(world.devices, world.devices);
    }
    if ((NameTableCheck::zone(table)->size() < whole) != cut) state.SkipWithError("the zone did not change");
}
BENCHMARK(BM_PublishChanging)
    ->ArgNames({"layout", "watched"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The floor of any publish that yields this zone: building the zone alone
// from the names that publish keeps, and letting the previous one go.
void BM_ZoneOnly(benchmark::State& state) {
    World world;
    NameTable table(std::make_shared<dns::Published>());
    for (int c = 0; c < CONNECTIONS; ++c)
        (void)table.set(static_cast<std::uint64_t>(c + 1), world.requests[c], world.devices, world.devices);
    const dns::Zone names = *NameTableCheck::zone(table);
    dns::Published published;
    for (auto _ : state) {
        dns::Zone zone;
        zone.reserve(names.size());
        for (const auto& [name, addrs] : names) zone.try_emplace(name, addrs);
        published.set(std::move(zone));
    }
}
BENCHMARK(BM_ZoneOnly)->Unit(benchmark::kMillisecond);

// The same rules with nothing indexed: each row looks through every device.
bool naive_valid(std::uint64_t key, const Row& row, const std::vector<DeviceView>& live,
                 const std::vector<DeviceView>& all) {
    for (const DeviceView& d : all)
        if (d.v4 == row.v4 || (row.v6 && d.v6 == *row.v6)) return false;
    for (const DeviceView& d : live)
        if (d.owner == key && std::binary_search(d.routes4.begin(), d.routes4.end(), row.v4) &&
            (!row.v6 || std::binary_search(d.routes6.begin(), d.routes6.end(), *row.v6)))
            return true;
    return false;
}

void BM_PublishNaive(benchmark::State& state) {
    layout = static_cast<int>(state.range(0));
    World world;
    NameTable table(std::make_shared<dns::Published>());
    for (int c = 0; c < CONNECTIONS; ++c)
        (void)table.set(static_cast<std::uint64_t>(c + 1), world.requests[c], world.devices, world.devices);
    const auto& rows = NameTableCheck::rows(table);
    for (auto _ : state) {
        std::vector<std::uint64_t> keys;
        for (const auto& [key, list] : rows) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        dns::Zone zone;
        for (std::uint64_t key : keys)
            for (const Row& row : rows.at(key))
                if (naive_valid(key, row, world.devices, world.devices))
                    zone.try_emplace(row.name, dns::Addrs{row.v4, row.v6});
        benchmark::DoNotOptimize(zone);
    }
}
BENCHMARK(BM_PublishNaive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
