// The device table's own work at scale, without host programs: 512 devices of
// 64 connections, each with 200 routes and 256 names per connection; then one
// route request of 2000 addresses, a publish that changes the zone and one
// that does not. The host behind the table answers from memory, except that
// every interface index it is asked for is read from a real sysfs file, as
// the live test of every device does on each publish (argument 0), or
// looked up in the watched link table as the helper does (argument 1). A
// last figure reads one sysfs ifindex file alone.
//
//   build/tunnel/table_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "table.hpp"
#include "table_check.hpp"
#include "library_support.hpp"

namespace {

using tunnel::Ipv4;
using tunnel::Ipv6;

class MemorySystem final : public helper::System {
   public:
    std::map<std::string, std::uint32_t> links;
    std::uint32_t next = 10;
    std::unique_ptr<tunnel::host::Watch> watch;

    tunnel::Result<tunnel::Opened> open(const tunnel::DeviceSpec& s) override {
        links[s.name] = next++;
        return tunnel::Opened{tunnel::Fd(::eventfd(0, EFD_CLOEXEC)), true};
    }
    void close(const std::string& name) override { links.erase(name); }
    // What the real host pays for an interface index: a sysfs file opened,
    // read and closed, or (`watched`) a look-up in the watched link table,
    // which first drains the routing socket. The answer comes from memory.
    tunnel::Result<std::optional<std::uint32_t>> ifindex(const std::string& name) override {
        if (watch) {
            benchmark::DoNotOptimize(watch->index_of("lo"));
        } else {
            const int fd = ::open("/sys/class/net/lo/ifindex", O_RDONLY | O_CLOEXEC);
            char buffer[32];
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
        auto it = links.find(name);
        if (it == links.end()) return std::nullopt;
        return it->second;
    }
    // The watched link table's count of link changes, as the helper's host gives it.
    std::optional<std::uint64_t> link_changes() override {
        if (!watch) return std::nullopt;
        auto changes = watch->link_changes();
        if (!changes) return std::nullopt;
        return *changes;
    }
    // The same for many links at once: one drain of the routing socket for
    // all of them, as the helper's look-up does; sysfs is still read per link.
    std::vector<tunnel::Result<std::optional<std::uint32_t>>> ifindexes(std::span<const std::string> names) override {
        if (!watch) return System::ifindexes(names);
        benchmark::DoNotOptimize(watch->indexes_of(names));
        std::vector<tunnel::Result<std::optional<std::uint32_t>>> indexes;
        for (const std::string& name : names) {
            auto it = links.find(name);
            indexes.emplace_back(it == links.end() ? std::nullopt : std::optional<std::uint32_t>(it->second));
        }
        return indexes;
    }
    tunnel::Result<tunnel::host::HostNet> host_net() override {
        tunnel::host::HostNet net;
        net.v4_addrs = {Ipv4{{10, 0, 0, 2}}};
        net.v4_routes = {{Ipv4{{10, 0, 0, 0}}.value(), 24}};
        return net;
    }
    tunnel::Status set_routes(const std::string&, std::span<const Ipv4>, std::span<const Ipv6>) override { return {}; }
    tunnel::Result<tunnel::Addresses> routes(const std::string&) override { return tunnel::Addresses{}; }
    tunnel::Result<tunnel::firewall::Allowed> allow(const std::string&) override {
        return tunnel::firewall::Allowed{{}, tunnel::firewall::Applied::nft()};
    }
    std::optional<std::string> revoke(const std::string&, tunnel::firewall::Applied) override { return std::nullopt; }
    std::vector<tunnel::firewall::Restored> restore(std::span<const helper::Grant>) override { return {}; }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

constexpr int CONNECTIONS = 64;
constexpr int DEVICES_EACH = 8;
constexpr int ROUTES_EACH = 200;
constexpr int NAMES_EACH = 256;

Ipv4 route_of(int connection, int device, int route) {
    // 198.18.0.0/15 holds 131072 addresses: every connection and device gets routes of its own.
    const std::uint32_t n = static_cast<std::uint32_t>((connection * DEVICES_EACH + device) * ROUTES_EACH + route);
    return support::ipv4_of(Ipv4{{198, 18, 0, 0}}.value() + 4096 + n);
}

struct Filled {
    std::shared_ptr<tunnel::dns::Published> published = std::make_shared<tunnel::dns::Published>();
    std::unique_ptr<helper::Table> table;
    std::vector<tunnel::Fd> fds;
};

// `watched`: interface indexes cost what the watched link table costs.
// `connections` of them (the first ones) fill the table.
Filled filled(bool watched, int connections = CONNECTIONS) {
    Filled f;
    auto system = std::make_unique<MemorySystem>();
    if (watched) {
        auto watch = tunnel::host::Watch::start();
        if (!watch) std::abort();
        system->watch = std::move(*watch);
    }
    f.table = std::make_unique<helper::Table>(helper::Firewall::Managed, f.published, std::move(system));
    for (int c = 1; c <= connections; ++c) {
        for (int d = 0; d < DEVICES_EACH; ++d) {
            const auto name = fmt::format("ctun{}x{}", c, d);
            const tunnel::DeviceSpec spec{name, Ipv6{{0xfd, 0, 0, static_cast<std::uint8_t>(c)}},
                                          Ipv4{{198, 18, 0, static_cast<std::uint8_t>(c)}}, 1280};
            auto opened = f.table->open(static_cast<std::uint64_t>(c), static_cast<std::uint32_t>(1000 + c), spec);
            if (!opened) std::abort();
            f.fds.push_back(std::move(opened->fd));
            std::vector<Ipv4> routes;
            for (int r = 0; r < ROUTES_EACH; ++r) routes.push_back(route_of(c, d, r));
            if (!f.table->set_routes(static_cast<std::uint64_t>(c), name, routes, {})) std::abort();
        }
        std::vector<tunnel::names::NameEntry> entries;
        for (int e = 0; e < NAMES_EACH; ++e)
            entries.push_back(tunnel::names::NameEntry{fmt::format("n{}", e), fmt::format("c{}", c),
                                                       route_of(c, e % DEVICES_EACH, e % ROUTES_EACH), std::nullopt});
        if (!f.table->set_names(static_cast<std::uint64_t>(c), entries)) std::abort();
    }
    return f;
}

// One route request of 2000 addresses on a full table; alternates between two
// sets so that every iteration changes the routes (and publishes).
void BM_RoutesOf2000(benchmark::State& state) {
    Filled f = filled(state.range(0) != 0);
    std::vector<Ipv4> a, b;
    for (int i = 0; i < 2000; ++i) {
        a.push_back(support::ipv4_of(Ipv4{{198, 19, 200, 0}}.value() + static_cast<std::uint32_t>(i)));
        b.push_back(support::ipv4_of(Ipv4{{198, 19, 220, 0}}.value() + static_cast<std::uint32_t>(i)));
    }
    bool flip = false;
    for (auto _ : state) {
        auto changed = f.table->set_routes(1, "ctun1x0", flip ? a : b, {});
        if (!changed || !changed->changed) {
            state.SkipWithError(changed ? fmt::format("no change, {} held", changed->withheld.v4.size()).c_str()
                                        : changed.error().text.c_str());
            break;
        }
        flip = !flip;
    }
}
BENCHMARK(BM_RoutesOf2000)->ArgName("watched")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A publish after which the zone is the one before: nothing changed.
void BM_Publish(benchmark::State& state) {
    Filled f = filled(state.range(0) != 0);
    for (auto _ : state) helper::TableCheck::publish(*f.table);
}
BENCHMARK(BM_Publish)->ArgName("watched")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A route request that takes away, and then gives back, the route one name
// of connection 1 points at: every publish changes the zone. The request's
// own work (the snapshot, the split, the indexes) is in the figure too.
void BM_PublishAfterRouteChange(benchmark::State& state) {
    Filled f = filled(state.range(0) != 0);
    std::vector<Ipv4> full;
    for (int r = 0; r < ROUTES_EACH; ++r) full.push_back(route_of(1, 0, r));
    const std::vector<Ipv4> cut(full.begin() + 1, full.end());
    const auto zone_size = [&] { return f.published->get()->size(); };
    const std::size_t whole = zone_size();
    bool less = false;
    for (auto _ : state) {
        less = !less;
        auto changed = f.table->set_routes(1, "ctun1x0", less ? cut : full, {});
        if (!changed || !changed->changed) {
            state.SkipWithError("the routes did not change");
            break;
        }
    }
    if ((zone_size() < whole) != less) state.SkipWithError("the zone did not change");
}
BENCHMARK(BM_PublishAfterRouteChange)->ArgName("watched")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The address index's worst case: every device of the full table has its
// own IPv6 address and 200 IPv6 routes in one /48 (fd00:1::/48), so every
// address of a request there is looked up in all 511 other devices' route
// sets. `shared` 0 is the same table with each connection in a /48 of its own.
Filled filled_in_one_prefix(bool shared) {
    Filled f;
    auto system = std::make_unique<MemorySystem>();
    auto watch = tunnel::host::Watch::start();
    if (!watch) std::abort();
    system->watch = std::move(*watch);
    f.table = std::make_unique<helper::Table>(helper::Firewall::Managed, f.published, std::move(system));
    for (int c = 1; c <= CONNECTIONS; ++c) {
        for (int d = 0; d < DEVICES_EACH; ++d) {
            const auto n = static_cast<std::uint16_t>((c - 1) * DEVICES_EACH + d);
            const std::uint16_t net = shared ? 1 : static_cast<std::uint16_t>(c);
            const auto v6 = [&](std::uint16_t group3, std::uint16_t last) {
                Ipv6 a{{0xfd, 0, static_cast<std::uint8_t>(net >> 8), static_cast<std::uint8_t>(net)}};
                a.octets[6] = static_cast<std::uint8_t>(group3 >> 8);
                a.octets[7] = static_cast<std::uint8_t>(group3);
                a.octets[14] = static_cast<std::uint8_t>(last >> 8);
                a.octets[15] = static_cast<std::uint8_t>(last);
                return a;
            };
            const auto name = fmt::format("ctun{}x{}", c, d);
            const tunnel::DeviceSpec spec{name, v6(0, static_cast<std::uint16_t>(n + 1)),
                                          support::ipv4_of(Ipv4{{198, 18, 2, 0}}.value() + n), 1280};
            auto opened = f.table->open(static_cast<std::uint64_t>(c), static_cast<std::uint32_t>(1000 + c), spec);
            if (!opened) std::abort();
            f.fds.push_back(std::move(opened->fd));
            std::vector<Ipv6> routes;
            for (int r = 0; r < ROUTES_EACH; ++r)
                routes.push_back(v6(static_cast<std::uint16_t>(n + 1), static_cast<std::uint16_t>(r + 1)));
            if (!f.table->set_routes(static_cast<std::uint64_t>(c), name, {}, routes)) std::abort();
        }
    }
    return f;
}

// One route request of 2000 IPv6 addresses of its /48 by connection 1 on
// such a table, two sets in turn.
void BM_Ipv6RoutesOf2000InOnePrefix(benchmark::State& state) {
    const bool shared = state.range(0) != 0;
    Filled f = filled_in_one_prefix(shared);
    std::vector<Ipv6> sets[2];
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 2000; ++i) {
            Ipv6 a{{0xfd, 0, 0, 1}};
            a.octets[6] = 0xff;
            a.octets[7] = static_cast<std::uint8_t>(s);
            a.octets[14] = static_cast<std::uint8_t>(i >> 8);
            a.octets[15] = static_cast<std::uint8_t>(i);
            sets[s].push_back(a);
        }
    }
    int turn = 0;
    for (auto _ : state) {
        auto changed = f.table->set_routes(1, "ctun1x0", {}, sets[turn]);
        if (!changed || !changed->changed || !changed->withheld.empty()) {
            state.SkipWithError(changed ? "the routes did not change or were withheld" : changed.error().text.c_str());
            break;
        }
        turn = 1 - turn;
    }
}
BENCHMARK(BM_Ipv6RoutesOf2000InOnePrefix)->ArgName("shared")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A name request of 256 names on the full table (`full` 1) or on a table
// that holds only the requesting connection's 8 devices (`full` 0): two
// sets in turn, so every request changes the zone.
void BM_NamesOf256(benchmark::State& state) {
    Filled f = filled(true, state.range(0) != 0 ? CONNECTIONS : 1);
    std::vector<tunnel::names::NameEntry> sets[2];
    for (int s = 0; s < 2; ++s) {
        for (int e = 0; e < NAMES_EACH; ++e)
            sets[s].push_back(tunnel::names::NameEntry{fmt::format("m{}", e), fmt::format("s{}", s),
                                                       route_of(1, e % DEVICES_EACH, (e + s) % ROUTES_EACH),
                                                       std::nullopt});
    }
    int turn = 0;
    for (auto _ : state) {
        auto counts = f.table->set_names(1, sets[turn]);
        if (!counts || counts->kept != NAMES_EACH) {
            state.SkipWithError(counts ? "names were skipped" : counts.error().text.c_str());
            break;
        }
        turn = 1 - turn;
    }
}
BENCHMARK(BM_NamesOf256)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a List request holds the table lock for: copying what root sees (all
// 512 devices, their route counts and the names answered through each) or
// what one user sees (8 devices). Sorting and encoding happen after the unlock
// and are timed apart; the reply's size is reported as a counter.
void BM_ListCopyAsRoot(benchmark::State& state) {
    Filled f = filled(true);
    for (auto _ : state) benchmark::DoNotOptimize(f.table->list(0));
}
BENCHMARK(BM_ListCopyAsRoot)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_ListCopyAsUser(benchmark::State& state) {
    Filled f = filled(true);
    for (auto _ : state) benchmark::DoNotOptimize(f.table->list(1001));
}
BENCHMARK(BM_ListCopyAsUser)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_ListSortAndEncodeAsRoot(benchmark::State& state) {
    Filled f = filled(true);
    const auto copied = f.table->list(0);
    std::size_t size = 0;
    for (auto _ : state) {
        auto listed = copied;
        std::ranges::sort(listed.devices, {}, &tunnel::wire::reply::Device::name);
        size = tunnel::wire::Reply::encode(tunnel::wire::Reply{std::move(listed)}).size();
        benchmark::DoNotOptimize(size);
    }
    state.counters["reply_bytes"] = static_cast<double>(size);
    state.counters["devices"] = static_cast<double>(copied.devices.size());
}
BENCHMARK(BM_ListSortAndEncodeAsRoot)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// What the live test reads per device on the real host.
void BM_SysfsIfindexRead(benchmark::State& state) {
    for (auto _ : state) {
        int fd = ::open("/sys/class/net/lo/ifindex", O_RDONLY | O_CLOEXEC);
        char buffer[32];
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        ::close(fd);
    }
}
BENCHMARK(BM_SysfsIfindexRead)->Unit(benchmark::kMicrosecond);

}  // namespace
