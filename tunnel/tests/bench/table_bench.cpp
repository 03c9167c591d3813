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
    return Ipv4::from_value(Ipv4{{198, 18, 0, 0}}.value() + 4096 + n);
}

struct Filled {
    std::shared_ptr<tunnel::Published> published = std::make_shared<tunnel::Published>();
    std::unique_ptr<helper::Table> table;
    std::vector<tunnel::Fd> fds;
};

// `watched`: interface indexes cost what the watched link table costs.
Filled filled(bool watched) {
    Filled f;
    auto system = std::make_unique<MemorySystem>();
    if (watched) {
        auto watch = tunnel::host::Watch::start();
        if (!watch) std::abort();
        system->watch = std::move(*watch);
    }
    f.table = std::make_unique<helper::Table>(helper::Firewall::Managed, f.published, std::move(system));
    for (int c = 1; c <= CONNECTIONS; ++c) {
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
        std::vector<tunnel::NameEntry> entries;
        for (int e = 0; e < NAMES_EACH; ++e)
            entries.push_back(tunnel::NameEntry{fmt::format("n{}", e), fmt::format("c{}", c),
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
        a.push_back(Ipv4::from_value(Ipv4{{198, 19, 200, 0}}.value() + static_cast<std::uint32_t>(i)));
        b.push_back(Ipv4::from_value(Ipv4{{198, 19, 220, 0}}.value() + static_cast<std::uint32_t>(i)));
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
    for (auto _ : state) f.table->publish();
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
