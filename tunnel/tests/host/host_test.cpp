// The host snapshot read from a real namespace: veth links and their routes
// count, tunnel-shaped links never, and a namespace without IPv6 reads fine.
// The reading over the routing socket and the watch kept from its
// notifications give what ip and /proc give, for routes of every shape
// (nexthop objects and groups too, with the kernel's compatibility mode on
// and off), for addresses the kernel makes itself from a router's
// advertisement, and the watch sees every change outside the tunnel devices
// at the next decision, links going under a group and notifications larger
// than it expects included.
#include "host.hpp"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "device.hpp"
#include "host_support.hpp"
#include "netns.hpp"
#include "packets.hpp"
#include "support.hpp"
#include "text.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::host;
using support::must;

// The parse result is dereferenced unchecked, so pass only well-formed literals.
Ipv4 v4(std::string_view text) { return *parse_ipv4(text); }
Ipv6 v6(std::string_view text) { return *parse_ipv6(text); }
V4Route r4(std::string_view network, std::uint8_t length) { return {number(v4(network)), length}; }
V6Route r6(std::string_view network, std::uint8_t length) { return {number(v6(network)), length}; }

// Used for the IPv6 lists, where a test asks for certain entries and leaves open what else is
// listed, while the IPv4 lists are compared whole.
template <class T, class U>
bool has(const std::vector<T>& list, const U& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(HostNetRead, HoldsVethAndNeverTunnelLinks) {
    support::make_veth("v1", "v2");
    must(
        "ip addr add 192.168.1.10/24 dev v1 && ip link set v1 up && ip link set v2 up && "
        "ip route add default via 192.168.1.1 && ip route add 198.18.0.0/16 dev v1 && "
        "ip addr add fd12::1/64 dev v1 nodad && ip -6 route add fd12:1::5/128 dev v1 && "
        "ip -6 route add default via fd12::99 dev v1");
    auto tun = tunnel::device::open_device({"ctun0", v6("fd00:1:2::1"), v4("198.19.0.1"), 1280});
    ASSERT_TRUE(tun) << tun.error().text;
    must("ip route add 198.19.7.0/24 dev ctun0 && ip -6 route add fd00:9::/64 dev ctun0");
    must(
        "ip link add ctundns type bridge && ip addr add 127.83.72.1/32 dev ctundns && ip link set ctundns up && "
        "ip addr add fd77::1/128 dev ctundns nodad && ip route add 10.77.0.0/16 dev ctundns");
    support::make_tun("ctun9z");
    must("ip link set ctun9z up && ip addr add 10.99.0.1/32 dev ctun9z && ip route add 10.98.0.0/16 dev ctun9z");

    auto net = HostNet::read();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_EQ(net->v4_addrs, (std::vector<Ipv4>{v4("127.0.0.1"), v4("192.168.1.10")}));
    EXPECT_EQ(net->v4_routes, (std::vector<V4Route>{r4("192.168.1.0", 24), r4("198.18.0.0", 16)}));
    EXPECT_TRUE(has(net->v6_addrs, v6("::1")));
    EXPECT_TRUE(has(net->v6_addrs, v6("fd12::1")));
    EXPECT_TRUE(has(net->v6_routes, r6("fd12:1::5", 128)));
    EXPECT_TRUE(has(net->v6_routes, r6("fd12::", 64)));
    for (const auto& route : net->v6_routes) EXPECT_NE(route.length, 0);
    EXPECT_FALSE(has(net->v6_addrs, v6("fd00:1:2::1")));
    EXPECT_FALSE(has(net->v6_addrs, v6("fd77::1")));

    EXPECT_TRUE(net->holds(v4("192.168.1.77")));
    EXPECT_TRUE(net->holds(v4("198.18.200.1")));
    EXPECT_FALSE(net->holds(v4("198.19.0.1")));
    EXPECT_FALSE(net->holds(v4("198.19.7.7")));
    EXPECT_FALSE(net->holds(v4("127.83.72.1")));
    EXPECT_FALSE(net->holds(v4("10.77.0.1")));
    EXPECT_FALSE(net->holds(v4("10.99.0.1")));
    EXPECT_FALSE(net->holds(v4("10.98.0.1")));
    EXPECT_TRUE(net->holds(v6("fd12:1::5")));
    EXPECT_FALSE(net->holds(v6("fd12:1::6")));
    EXPECT_FALSE(net->holds(v6("fd00:1:2::1")));
    EXPECT_FALSE(net->holds(v6("fd00:9::1")));
    EXPECT_FALSE(net->holds(v6("fd77::1")));
}

TEST(HostNetRead, NamespaceWithoutIpv6ReadsFine) {
    // "all" switches off the links that exist, lo included, and "default" is taken over by links
    // made later, so both have to be written before the veth pair is made.
    must("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6");
    support::make_veth("v1", "v2");
    must("ip addr add 10.0.0.1/8 dev v1 && ip link set v1 up");
    auto net = HostNet::read();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_EQ(net->v4_addrs, (std::vector<Ipv4>{v4("127.0.0.1"), v4("10.0.0.1")}));
    // Missing IPv6 is an empty list and not an error; even ::1 is gone, because lo lost it with
    // the switch.
    EXPECT_TRUE(net->v6_addrs.empty());
    EXPECT_TRUE(net->v6_routes.empty());
    EXPECT_FALSE(net->holds(v6("::1")));
}

TEST(HostNetRead, IpErrorsAreReturned) {
    // Both directories are covered, since ip found in either would let the read succeed.
    support::hide("/usr/sbin", "ip");
    support::hide("/usr/bin", "ip");
    auto net = HostNet::read();
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), make_error(Kind::NotFound, "iproute2's ip is not installed"));
}

// The lists as sets: the readings may list an entry in another order or twice.
HostNet sorted(HostNet net) {
    // std::unique drops only neighbouring equals, so the sort has to come first.
    const auto tidy = [](auto& list, auto less) {
        std::sort(list.begin(), list.end(), less);
        list.erase(std::unique(list.begin(), list.end()), list.end());
    };
    const auto by_route = [](const auto& a, const auto& b) {
        return a.network != b.network ? a.network < b.network : a.length < b.length;
    };
    tidy(net.v4_addrs, std::less<>{});
    tidy(net.v6_addrs, std::less<>{});
    tidy(net.v4_routes, by_route);
    tidy(net.v6_routes, by_route);
    return net;
}

// Routes of every shape: other devices, other tables, other protocols,
// blackhole, unreachable, prohibit, local and broadcast, multipath across a
// tunnel device and another, on tunnel devices and tunnel-named links.
void every_shape() {
    support::make_veth("v1", "v2");
    must(
        "ip link set v1 up && ip link set v2 up && ip addr add 192.168.1.10/24 dev v1 && "
        "ip addr add 10.1.0.1 peer 10.1.0.2/32 dev v2 && ip addr add fd12::1/64 dev v1 nodad && "
        "ip addr add fd13::1/128 dev v2 nodad && "
        "ip route add default via 192.168.1.1 && ip route add 10.2.0.0/16 via 192.168.1.1 proto static && "
        "ip route add 10.3.0.0/16 dev v1 proto kernel && ip route add 10.4.0.0/16 dev v1 proto 99 && "
        "ip route add 10.5.0.0/16 dev v1 table 100 && ip route add 10.6.0.0/16 dev v2 proto dhcp metric 50 && "
        "ip route add blackhole 10.7.0.0/16 && ip route add unreachable 10.8.0.0/16 && "
        "ip route add prohibit 10.9.0.0/16 && ip route add local 10.10.0.1 dev v1 table main && "
        "ip route add broadcast 10.11.0.255 dev v1 table main && ip route add 10.12.0.0/16 dev v1 tos 0x10 && "
        "ip -6 route add default via fd12::99 dev v1 && ip -6 route add fd12:1::5/128 dev v1 && "
        "ip -6 route add fd14::/48 dev v2 table 100 proto 99 && ip -6 route add blackhole fd15::/48 && "
        "ip -6 route add unreachable fd16::/48 && ip -6 route add prohibit fd17::/48 && "
        "ip -6 route add fd18::/48 dev v1 metric 7 && ip -6 route add fd18::/48 dev v2 metric 8");
    auto tun = tunnel::device::open_device({"ctun0", v6("fd00:1:2::1"), v4("198.19.0.1"), 1280});
    ASSERT_TRUE(tun) << tun.error().text;
    static Fd open_until_exit;  // the device lives while its descriptor is open
    open_until_exit = std::move(tun->fd);
    must(
        "ip route add 198.19.7.0/24 dev ctun0 proto static && ip -6 route add fd00:9::/64 dev ctun0 && "
        "ip route add 198.19.8.0/24 dev ctun0 table 100 && ip -6 route add fd00:a::/64 dev ctun0 table 100 && "
        "ip route add 10.20.0.0/16 nexthop dev v1 nexthop dev ctun0 && "
        "ip route add 10.21.0.0/16 nexthop dev ctun0 nexthop dev v1 && "
        "ip -6 route add fd19::/48 nexthop via fe80::1 dev ctun0 nexthop via fd12::99 dev v1 && "
        "ip -6 route add fd1a::/48 nexthop via fe80::1 dev ctun0 nexthop via fe80::2 dev ctun0");
    // Nexthop objects and groups of both families, over a tunnel device and
    // another link, in both orders, resilient groups, and blackholes.
    must(
        "ip nexthop add id 21 dev v1 && ip nexthop add id 22 dev ctun0 && ip nexthop add id 23 group 22/21 && "
        "ip nexthop add id 24 group 21/22 && ip nexthop add id 25 blackhole && "
        "ip nexthop add id 26 via 192.168.1.1 dev v1 && "
        "ip route add 10.40.0.0/16 nhid 21 && ip route add 10.41.0.0/16 nhid 22 && "
        "ip route add 10.42.0.0/16 nhid 23 && ip route add 10.43.0.0/16 nhid 24 && "
        "ip route add 10.44.0.0/16 nhid 25 && ip route add 10.45.0.0/16 nhid 26 && "
        "ip -6 nexthop add id 31 dev v1 && ip -6 nexthop add id 32 dev ctun0 && ip nexthop add id 33 group 32/31 && "
        "ip nexthop add id 34 group 31/32 && ip -6 nexthop add id 35 blackhole && "
        "ip -6 route add fd40::/48 nhid 31 && ip -6 route add fd41::/48 nhid 32 && "
        "ip -6 route add fd42::/48 nhid 33 && ip -6 route add fd43::/48 nhid 34 && "
        "ip -6 route add fd44::/48 nhid 35 && "
        "ip nexthop add id 27 group 22/21 type resilient buckets 8 && ip route add 10.46.0.0/16 nhid 27 && "
        "ip nexthop add id 36 group 32/31 type resilient buckets 8 && ip -6 route add fd45::/48 nhid 36");
    must(
        "ip link add ctundns type bridge && ip addr add 127.83.72.1/32 dev ctundns && ip link set ctundns up && "
        "ip addr add fd77::1/128 dev ctundns nodad && ip route add 10.77.0.0/16 dev ctundns");
    support::make_tun("ctun9z");
    must("ip link set ctun9z up && ip addr add 10.99.0.1/32 dev ctun9z && ip route add 10.98.0.0/16 dev ctun9z");
}

// The kernel's nexthop compatibility mode of this namespace: whether route
// dumps and notifications name the nexthops of a route over a nexthop object.
void nexthop_compat_mode(bool on) {
    must(std::string("echo ") + (on ? "1" : "0") + " > /proc/sys/net/ipv4/nexthop_compat_mode");
}

// A router in a namespace of its own at the other end of veth vr (here) and
// vp (there); vr makes no link-local address of its own and takes 5 probes
// to detect duplicates, so that addresses made from advertisements stay
// tentative for seconds.
void link_to_router() {
    must(
        "ip netns add router && ip link add vr type veth peer name vp && ip link set vp netns router && "
        "echo 1 > /proc/sys/net/ipv6/conf/vr/addr_gen_mode && echo 5 > /proc/sys/net/ipv6/conf/vr/dad_transmits && "
        "ip link set vr up && ip -n router link set vp up && ip -n router addr add fe80::2/64 dev vp nodad");
}

// An address in /proc/net/if_inet6 on vr inside `prefix`/64, and whether it
// is still tentative.
struct Autoconfigured {
    Ipv6 address;
    bool tentative = false;
};
std::optional<Autoconfigured> autoconfigured(std::string_view prefix) {
    auto lines = proc_lines("/proc/net/if_inet6");
    if (!lines) return std::nullopt;
    for (const auto& line : *lines) {
        if (!line.ends_with(" vr")) continue;
        const auto found = parse_if_inet6(std::span(&line, 1));
        if (found.size() == 1 && inside(found.front(), r6(prefix, 64)))
            return Autoconfigured{found.front(), (parse_u32(fields(line).at(4), 16).value_or(0) & 0x40) != 0};
    }
    return std::nullopt;
}

// Has the router advertise `prefix`/64 and waits until vr has made itself
// an address in it.
Autoconfigured advertised(const char* prefix) {
    support::send_router_advertisement("/run/netns/router", "vp", prefix);
    for (int i = 0; i < 300; ++i) {
        if (auto made = autoconfigured(prefix)) return *made;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no address made from the advertisement of " << prefix;
    return {};
}

// The three readings of the host as of now: ip and /proc, the routing
// socket, and the watch.
void expect_same_readings(Watch& watch, const std::string& when) {
    auto plain = HostNet::read();
    ASSERT_TRUE(plain) << plain.error().text;
    auto socket = read_netlink();
    ASSERT_TRUE(socket) << socket.error().text;
    auto kept = watch.current();
    ASSERT_TRUE(kept) << kept.error().text;
    const HostNet want = sorted(*plain);
    EXPECT_EQ(sorted(*socket), want) << when;
    EXPECT_EQ(sorted(**kept), want) << when;
}

class RoutingSocket : public testing::TestWithParam<bool> {};

TEST_P(RoutingSocket, ReadsWhatProcShows) {
    nexthop_compat_mode(GetParam());
    every_shape();
    link_to_router();
    auto plain = HostNet::read();
    ASSERT_TRUE(plain) << plain.error().text;
    auto socket = read_netlink();
    ASSERT_TRUE(socket) << socket.error().text;
    auto watch = Watch::start();
    ASSERT_TRUE(watch) << watch.error().text;
    auto kept = (*watch)->current();
    ASSERT_TRUE(kept) << kept.error().text;

    const HostNet want = sorted(*plain);
    EXPECT_EQ(sorted(*socket), want);
    EXPECT_EQ(sorted(**kept), want);
    // What the shapes above make of it, so that both readings are checked
    // against the rules and not only against each other.
    EXPECT_TRUE(want.holds(v4("10.1.0.1")));
    EXPECT_TRUE(want.holds(v4("10.2.3.4")));
    EXPECT_TRUE(want.holds(v4("10.7.0.1")));
    EXPECT_TRUE(want.holds(v4("10.9.0.1")));
    EXPECT_TRUE(want.holds(v4("10.10.0.1")));
    EXPECT_TRUE(want.holds(v4("10.20.0.1")));
    EXPECT_FALSE(want.holds(v4("10.5.0.1")));     // another table
    EXPECT_FALSE(want.holds(v4("10.11.0.255")));  // broadcast
    EXPECT_FALSE(want.holds(v4("10.21.0.1")));    // its first nexthop is a tunnel device
    EXPECT_FALSE(want.holds(v4("198.19.7.1")));
    EXPECT_FALSE(want.holds(v4("10.98.0.1")));
    EXPECT_FALSE(want.holds(v4("10.77.0.1")));
    EXPECT_TRUE(want.holds(v6("fd14::1")));  // every table
    EXPECT_TRUE(want.holds(v6("fd15::1")));
    EXPECT_TRUE(want.holds(v6("fd19::1")));
    EXPECT_TRUE(want.holds(v6("fd13::1")));
    EXPECT_FALSE(want.holds(v6("fd1a::1")));
    EXPECT_FALSE(want.holds(v6("fd00:9::1")));
    EXPECT_FALSE(want.holds(v6("fd00:a::1")));
    EXPECT_FALSE(want.holds(v6("fd00:1:2::1")));
    // Over nexthop objects: judged by the device shown, a group's first member's.
    EXPECT_TRUE(want.holds(v4("10.40.0.1")));
    EXPECT_FALSE(want.holds(v4("10.41.0.1")));
    EXPECT_FALSE(want.holds(v4("10.42.0.1")));
    EXPECT_TRUE(want.holds(v4("10.43.0.1")));
    EXPECT_TRUE(want.holds(v4("10.44.0.1")));
    EXPECT_TRUE(want.holds(v4("10.45.0.1")));
    EXPECT_TRUE(want.holds(v6("fd40::1")));
    EXPECT_FALSE(want.holds(v6("fd41::1")));
    EXPECT_FALSE(want.holds(v6("fd42::1")));
    EXPECT_TRUE(want.holds(v6("fd43::1")));
    EXPECT_TRUE(want.holds(v6("fd44::1")));
    EXPECT_FALSE(want.holds(v4("10.46.0.1")));
    EXPECT_FALSE(want.holds(v6("fd45::1")));

    // The tunnel device goes down: its nexthops leave their groups, without
    // a notification of the routes over them.
    must("ip link set ctun0 down");
    expect_same_readings(**watch, "ctun0 down");
    // An address the kernel makes itself, still tentative.
    const auto made = advertised("2001:db8:56::");
    expect_same_readings(**watch, "after the advertisement");
    EXPECT_TRUE(made.tentative);
}

INSTANTIATE_TEST_SUITE_P(NexthopCompatMode, RoutingSocket, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "On" : "Off"; });

// A tunnel device `name`, up with its descriptor open (so that it has a
// carrier), and a veth v0 up beside it.
Fd tunnel_and_other(const std::string& name) {
    support::make_veth("v0", "v0p");
    must("ip link set v0 up && ip link set v0p up");
    auto tun = tunnel::device::open_device({name, v6("fd00:1:2::1"), v4("198.19.0.1"), 1280});
    EXPECT_TRUE(tun) << tun.error().text;
    return tun ? std::move(tun->fd) : Fd{};
}

// Routes over a nexthop object on a tunnel device, and over a group whose
// first member is one, are left out as the /proc tables leave them out,
// whether or not the kernel names the nexthops in the route itself.
TEST_P(RoutingSocket, JudgesRoutesOverNexthopObjectsByTheDeviceShown) {
    nexthop_compat_mode(GetParam());
    const Fd tun = tunnel_and_other("ctuna");
    must(
        "ip nexthop add id 14 dev ctuna && ip route add 198.18.57.0/24 nhid 14 && "
        "ip -6 nexthop add id 15 dev ctuna && ip -6 route add fd00:57::/64 nhid 15 && "
        "ip -6 nexthop add id 16 dev v0 && ip nexthop add id 17 group 15/16 && "
        "ip -6 route add fd00:58::/64 nhid 17");
    auto plain = HostNet::read();
    ASSERT_TRUE(plain) << plain.error().text;
    auto socket = read_netlink();
    ASSERT_TRUE(socket) << socket.error().text;
    auto watch = Watch::start();
    ASSERT_TRUE(watch) << watch.error().text;
    auto kept = (*watch)->current();
    ASSERT_TRUE(kept) << kept.error().text;
    for (const HostNet* net : std::initializer_list<const HostNet*>{&*plain, &*socket, *kept}) {
        EXPECT_FALSE(net->holds(v4("198.18.57.9")));
        EXPECT_FALSE(net->holds(v6("fd00:57::9")));
        EXPECT_FALSE(net->holds(v6("fd00:58::9")));
    }
}

// What sysfs says, for any link.
Result<std::optional<std::uint32_t>> sysfs_index(const std::string& name) {
    // A missing link makes cat fail, which becomes a successful result holding no index, the form
    // the watch's index_of gives for the same case. std::stoul stops at the newline that ends the
    // file.
    const auto run = support::sh("cat /sys/class/net/" + name + "/ifindex 2>/dev/null");
    if (run.status != 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(std::stoul(run.out))};
}

// Waits out the watch's settling time after a change outside the tunnel devices.
constexpr std::chrono::milliseconds SETTLE{50};
// Twice the 50 ms given to Watch::start, so the window is surely over after 100 ms.
void settle() { std::this_thread::sleep_for(SETTLE * 2); }

// Waits for the carrier of the veth pair v1, v2: the kernel reports it a
// while after the links go up (later still on a busy machine), and that is a
// change outside, so a test waits it out before its watch starts.
void carrier_up() {
    for (int i = 0; i < 100 && support::sh("grep -qx up /sys/class/net/v1/operstate && "
                                           "grep -qx up /sys/class/net/v2/operstate").status != 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// What the watch holds now; an empty host (and a failed test) when it fails.
HostNet now_of(Watch& watch) {
    auto net = watch.current();
    EXPECT_TRUE(net) << net.error().text;
    return net ? **net : HostNet{};
}

TEST(HostNetWatch, SeesOutsideChangesAtOnceAndNeverReadsForTunnelRoutes) {
    // No link-local addresses that come (and are notified) a while after a
    // link goes up: the test's own changes are the only ones outside.
    must("echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode");
    support::make_veth("v1", "v2");
    must("ip link set v1 up && ip link set v2 up && ip addr add 192.168.1.10/24 dev v1");
    carrier_up();
    auto started = Watch::start(SETTLE);
    ASSERT_TRUE(started) << started.error().text;
    Watch& watch = **started;
    const auto now = [&] { return now_of(watch); };
    EXPECT_TRUE(now().holds(v4("192.168.1.77")));
    EXPECT_EQ(WatchAccess::reads(watch), 1u);

    const auto link_changes = [&] {
        auto n = watch.link_changes();
        EXPECT_TRUE(n) << n.error().text;
        return n.value_or(0);
    };
    std::uint64_t before_del = 0;

    // Tunnel devices come and go with thousands of routes: no read; the link
    // table follows them.
    {
        auto tun = tunnel::device::open_device({"ctun0", v6("fd00:1:2::1"), v4("198.18.0.1"), 1280});
        ASSERT_TRUE(tun) << tun.error().text;
        must(
            "for i in $(seq 0 1999); do echo \"route replace 198.18.$((i / 250)).$((i % 250 + 2))/32 dev ctun0 "
            "proto static\"; echo \"route replace fd00:5::$i/128 dev ctun0 proto static\"; done | "
            "ip -force -batch -");
        EXPECT_FALSE(now().holds(v4("198.18.0.2")));
        EXPECT_FALSE(now().holds(v6("fd00:5::7")));
        const auto index = tunnel::device::device_ifindex("ctun0");
        ASSERT_TRUE(index);
        EXPECT_EQ(watch.index_of("ctun0"), Result<std::optional<std::uint32_t>>(index));
        before_del = link_changes();
    }
    must("ip link del ctun0 2>/dev/null || true");
    EXPECT_NE(link_changes(), before_del);
    EXPECT_EQ(watch.index_of("ctun0"), Result<std::optional<std::uint32_t>>(std::nullopt));
    EXPECT_FALSE(now().holds(v4("198.18.0.1")));
    EXPECT_EQ(WatchAccess::reads(watch), 1u);

    // Each change outside them is seen by the very next decision.
    struct Step {
        const char* command;
        const char* address;
        bool held;
    };
    const Step steps[] = {
        {"ip route add 10.30.0.0/16 dev v1", "10.30.1.1", true},
        {"ip route del 10.30.0.0/16 dev v1", "10.30.1.1", false},
        {"ip route add blackhole 10.31.0.0/16", "10.31.0.9", true},
        {"ip addr add 10.32.0.1/32 dev v2", "10.32.0.1", true},
        {"ip -6 route add fd12:7::/64 dev v2", "fd12:7::1", true},
        {"ip -6 addr add fd12:8::1/128 dev v2 nodad", "fd12:8::1", true},
        {"ip link set v1 down", "192.168.1.77", false},  // the kernel flushes the link's routes silently
        {"ip link set v1 up && ip addr flush dev v1 && ip link set v1 name ctunx", "192.168.1.77", false},
        {"ip link set ctunx name v1 && ip addr add 192.168.9.1/24 dev v1", "192.168.9.5", true},
    };
    for (const Step& step : steps) {
        settle();
        const auto before = link_changes();
        must(step.command);
        // A change of some link moves the count (other changes may too).
        if (std::string_view(step.command).find("link") != std::string_view::npos) {
            EXPECT_NE(link_changes(), before) << step.command;
        }
        const std::string text = step.address;
        const HostNet net = now();
        const bool held = text.find(':') == std::string::npos ? net.holds(v4(text)) : net.holds(v6(text));
        EXPECT_EQ(held, step.held) << step.command;
        auto plain = HostNet::read();
        ASSERT_TRUE(plain);
        EXPECT_EQ(sorted(net), sorted(*plain)) << step.command;
        for (const char* name : {"v1", "v2", "ctunx"})
            EXPECT_EQ(watch.index_of(name), sysfs_index(name)) << step.command << " " << name;
    }
}

// A tunnel device under a nexthop group's first place goes (its client
// closes it, or it is set down): the kernel drops it from the group without
// a notification of the routes over the group, which now leave through the
// other member and so are the host's.
class GroupMember : public testing::TestWithParam<const char*> {};

TEST_P(GroupMember, GoingHasRoutesOverTheGroupJudgedAgain) {
    must("echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode");
    Fd tun = tunnel_and_other("ctuna");
    must(
        "ip nexthop add id 11 dev ctuna && ip nexthop add id 12 dev v0 && ip nexthop add id 13 group 11/12 && "
        "ip route add 198.18.56.0/24 nhid 13 && "
        "ip -6 nexthop add id 21 dev ctuna && ip -6 nexthop add id 22 dev v0 && ip nexthop add id 23 group 21/22 && "
        "ip -6 route add fd00:56::/64 nhid 23");
    auto started = Watch::start(SETTLE);
    ASSERT_TRUE(started) << started.error().text;
    Watch& watch = **started;
    auto net = watch.current();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_FALSE((*net)->holds(v4("198.18.56.9")));
    EXPECT_FALSE((*net)->holds(v6("fd00:56::9")));
    settle();
    net = watch.current();
    ASSERT_TRUE(net);
    EXPECT_EQ(WatchAccess::reads(watch), 1u);
    // Another tunnel device coming and going touches no route over the
    // group: no full read.
    {
        auto other = tunnel::device::open_device({"ctunz", v6("fd00:1:2::9"), v4("198.19.0.9"), 1280});
        ASSERT_TRUE(other) << other.error().text;
        ASSERT_TRUE(watch.current());
    }
    ASSERT_TRUE(watch.current());
    EXPECT_EQ(WatchAccess::reads(watch), 1u);

    if (GetParam() == std::string_view("close"))
        tun = Fd{};
    else
        must(GetParam());
    net = watch.current();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_TRUE((*net)->holds(v4("198.18.56.9")));
    EXPECT_TRUE((*net)->holds(v6("fd00:56::9")));
    auto plain = HostNet::read();
    ASSERT_TRUE(plain);
    EXPECT_EQ(sorted(**net), sorted(*plain));
}

INSTANTIATE_TEST_SUITE_P(Ways, GroupMember, testing::Values("ip link set ctuna down", "ip link del ctuna", "close"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.index == 0 ? "Down" : param.index == 1 ? "Deleted" : "Closed");
                         });

// Tunnel links with 64 alternative names of 127 bytes: their notifications
// are larger than the watch's first guess of the largest. One cut short is
// lost, links included; the next ones fit.
TEST(HostNetWatch, LosesNoLinkToANotificationLargerThanExpected) {
    must("echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode");
    auto started = Watch::start(SETTLE);
    ASSERT_TRUE(started) << started.error().text;
    Watch& watch = **started;
    ASSERT_TRUE(watch.current());
    for (const std::string name : {"ctuna", "ctunb", "ctunc"}) {
        support::make_tun(name);
        must("for i in $(seq 1 64); do ip link property add dev " + name +
             " altname $(printf 'a%03d%0123d' $i 0); done");
        EXPECT_EQ(watch.index_of(name), sysfs_index(name)) << name;
        ASSERT_TRUE(watch.index_of(name).value_or(std::nullopt)) << name;
        must("ip link del " + name);
        EXPECT_EQ(watch.index_of(name), Result<std::optional<std::uint32_t>>(std::nullopt)) << name;
    }
}

// The kernel lists an address it made from a router's advertisement at once
// and announces it only once duplicate address detection is over: the
// next decision holds it all the same.
TEST(HostNetWatch, HoldsAnAddressTheKernelMadeItselfAtOnce) {
    link_to_router();
    auto started = Watch::start(SETTLE);
    ASSERT_TRUE(started) << started.error().text;
    Watch& watch = **started;
    ASSERT_TRUE(watch.current());
    settle();
    const auto made = advertised("2001:db8:57::");
    auto net = watch.current();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_TRUE((*net)->holds(made.address));
    auto plain = HostNet::read();
    ASSERT_TRUE(plain);
    EXPECT_EQ(sorted(**net), sorted(*plain));
    // Still before its announcement, so the case is the one meant.
    const auto after = autoconfigured("2001:db8:57::");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->tentative);
}

// Every dump request is as long as the header the kernel reads for its
// table: a socket that asks the kernel to check requests strictly gets each
// dump, where a request with bytes past its header is refused (and one the
// kernel reads loosely leaves "bytes leftover after parsing attributes" in
// its log).
TEST(RoutingSocketRequests, PassTheKernelsStrictChecks) {
    every_shape();
    auto socket = netlink::Socket::open(0);
    ASSERT_TRUE(socket) << socket.error().text;
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket->fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on), 0);
    struct Case {
        std::uint16_t type;
        std::uint8_t family;
        std::uint16_t answer;
        std::uint32_t link = 0;  // the addresses of that link only
    };
    const std::uint32_t v1 = sysfs_index("v1").value_or(std::nullopt).value_or(0);
    ASSERT_NE(v1, 0u);
    const Case cases[] = {
        {RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK},       {RTM_GETADDR, AF_INET, RTM_NEWADDR},
        {RTM_GETADDR, AF_INET6, RTM_NEWADDR},        {RTM_GETADDR, AF_INET6, RTM_NEWADDR, v1},
        {RTM_GETROUTE, AF_INET, RTM_NEWROUTE},       {RTM_GETROUTE, AF_INET6, RTM_NEWROUTE},
        {RTM_GETNEXTHOP, AF_UNSPEC, RTM_NEWNEXTHOP},
    };
    for (const Case& c : cases) {
        std::size_t answers = 0;
        std::size_t elsewhere = 0;
        auto done = socket->dump(
            c.type, c.family,
            [&](const netlink::Message& m) {
                answers += m.type == c.answer;
                elsewhere += c.link != 0 && m.index != c.link;
            },
            c.link);
        EXPECT_TRUE(done) << c.type << " " << int{c.family} << ": " << done.error().text;
        EXPECT_GT(answers, 0u) << c.type << " " << int{c.family};
        EXPECT_EQ(elsewhere, 0u) << c.type << " " << int{c.family};
    }
}

}  // namespace

// The kernel drops the notifications of a tunnel device's own routes and
// addresses before they reach the watch, and nothing else: each change
// below is the only one since the last decision (thousands of changes on
// another link and on the tunnel device came and were read before it, and
// the settling time is over), so the watch learns of it from its
// notification alone. A change outside the tunnel devices has the next
// decision read the host again and hold what ip and /proc show; one on the
// tunnel device's own routes reads nothing. A link renamed out of the
// tunnel devices has its routes seen from then on.
TEST(HostNetWatch, SocketFilterDropsOnlyTheTunnelDevicesOwnNotifications) {
    must("echo 1 > /proc/sys/net/ipv6/conf/default/addr_gen_mode");
    support::make_veth("v1", "v2");
    must(
        "ip link set v1 up && ip link set v2 up && ip addr add 192.168.1.10/24 dev v1 && "
        "ip addr add fd12::1/64 dev v1 nodad");
    carrier_up();
    auto tun = tunnel::device::open_device({"ctun0", v6("fd00:1:2::1"), v4("198.18.0.1"), 1280});
    ASSERT_TRUE(tun) << tun.error().text;
    must("ip nexthop add id 51 dev v1 && ip nexthop add id 52 dev ctun0");
    auto started = Watch::start(SETTLE);
    ASSERT_TRUE(started) << started.error().text;
    Watch& watch = **started;
    const auto now = [&] { return now_of(watch); };
    (void)now();
    settle();
    (void)now();

    // 2,000 routes of the tunnel device, made and deleted: none of their
    // notifications is taken from the socket.
    const std::uint64_t notes = WatchAccess::notes(watch);
    const std::uint64_t reads = WatchAccess::reads(watch);
    const auto tunnel_routes = [](const char* verb) {
        return std::string("for i in $(seq 0 999); do echo \"route ") + verb +
               " 198.18.$((i / 250 + 4)).$((i % 250 + 2))/32 dev ctun0 proto static\"; echo \"route " + verb +
               " fd00:5::$i/128 dev ctun0 proto static\"; done | ip -force -batch -";
    };
    must(tunnel_routes("replace"));
    EXPECT_FALSE(now().holds(v4("198.18.4.2")));
    must(tunnel_routes("del"));
    EXPECT_FALSE(now().holds(v4("198.18.4.2")));
    EXPECT_LT(WatchAccess::notes(watch) - notes, 50u);
    EXPECT_EQ(WatchAccess::reads(watch), reads);

    const auto churn = [] {
        must(
            "for i in $(seq 0 999); do echo \"route add 10.60.$((i / 250)).$((i % 250))/32 dev v2\"; done | "
            "ip -force -batch - && ip route flush dev v2 proto boot");
    };
    // Right after churn outside, while the watch reads in full at every
    // decision, a route over the tunnel device's addresses comes and goes.
    for (int round = 0; round < 3; ++round) {
        churn();
        (void)now();
        must("ip route add 198.18.0.0/24 dev v2 proto 77");
        EXPECT_TRUE(now().holds(v4("198.18.0.2"))) << round;
        churn();
        must("ip route del 198.18.0.0/24 dev v2 proto 77");
        EXPECT_FALSE(now().holds(v4("198.18.0.2"))) << round;
    }
    // A queue of thousands of changes before a decision that reads in full
    // anyway is not read but left with its socket; a link that came and one
    // that went among them are known all the same.
    const std::uint64_t replaced = WatchAccess::replaced(watch);
    support::make_veth("vgone", "vgone2");
    settle();
    (void)now();
    must("ip route add 10.61.0.0/16 dev v2 proto 77");
    churn();
    must("ip link add vnew type veth peer name vnew2 && ip link del vgone");
    churn();
    EXPECT_EQ(watch.index_of("vnew"), sysfs_index("vnew"));
    ASSERT_TRUE(watch.index_of("vnew").value_or(std::nullopt));
    EXPECT_EQ(watch.index_of("vgone"), Result<std::optional<std::uint32_t>>(std::nullopt));
    EXPECT_TRUE(now().holds(v4("10.61.0.1")));
    EXPECT_GT(WatchAccess::replaced(watch), replaced);

    struct Step {
        const char* command;
        const char* address;
        bool held;
        bool read;  // the watch reads the host again
    };
    const Step steps[] = {
        {"ip route add 198.18.0.0/24 dev v1", "198.18.0.2", true, true},
        {"ip route del 198.18.0.0/24 dev v1", "198.18.0.2", false, true},
        {"ip route add 10.50.0.0/16 nexthop dev v1 nexthop dev ctun0", "10.50.0.1", true, true},
        {"ip -6 route add fd50::/48 nexthop via fe80::1 dev ctun0 nexthop via fd12::99 dev v1", "fd50::1", true, true},
        {"ip route add 10.51.0.0/16 nhid 51", "10.51.0.1", true, true},
        {"ip route add 10.52.0.0/16 nhid 52", "10.52.0.1", false, true},
        {"ip -6 route add fd51::/64 dev v2 metric 9 mtu 1300 pref high", "fd51::1", true, true},
        {"ip route add 10.53.0.0/16 dev v2 metric 9 mtu 1300 src 192.168.1.10 table main", "10.53.0.1", true, true},
        {"ip route add blackhole 10.54.0.0/16", "10.54.0.1", true, true},
        {"ip -6 route add unreachable fd52::/64", "fd52::1", true, true},
        {"ip addr add 10.55.0.1/32 dev v2", "10.55.0.1", true, true},
        {"ip route add 198.18.1.0/24 dev ctun0 proto static", "198.18.1.1", false, false},
        {"ip -6 route add fd00:6::/64 dev ctun0", "fd00:6::1", false, false},
        {"ip addr add 198.18.2.1/32 dev ctun0", "198.18.2.1", false, false},
        {"ip link set ctun0 down && ip link set ctun0 name vx && ip link set vx up", "198.18.0.1", true, true},
        {"ip route add 10.56.0.0/16 dev vx", "10.56.0.1", true, true},
    };
    for (const Step& step : steps) {
        // Churn on another link and on the tunnel device, read at once.
        churn();
        if (tunnel::device::device_ifindex("ctun0").value_or(std::nullopt))
            must(tunnel_routes("replace") + " && " + tunnel_routes("del"));
        (void)now();
        settle();
        (void)now();
        const std::uint64_t before = WatchAccess::reads(watch);
        must(step.command);
        const std::string text = step.address;
        const HostNet net = now();
        const bool held = text.find(':') == std::string::npos ? net.holds(v4(text)) : net.holds(v6(text));
        EXPECT_EQ(held, step.held) << step.command;
        EXPECT_EQ(WatchAccess::reads(watch) - before, step.read ? 1u : 0u) << step.command;
        auto plain = HostNet::read();
        ASSERT_TRUE(plain);
        EXPECT_EQ(sorted(net), sorted(*plain)) << step.command;
    }

    // A tunnel device whose routes the filter drops goes, and a link outside
    // takes its index: its routes are seen from the start.
    std::uint32_t index = 0;
    {
        auto other = tunnel::device::open_device({"ctun1", v6("fd00:1:3::1"), v4("198.19.0.1"), 1280});
        ASSERT_TRUE(other) << other.error().text;
        index = tunnel::device::device_ifindex("ctun1").value_or(std::nullopt).value_or(0);
        ASSERT_NE(index, 0u);
        const std::uint64_t taken = WatchAccess::notes(watch);
        for (int round = 0; round < 2; ++round) {
            must(
                "for i in $(seq 1 200); do echo \"route replace 198.19.1.$i/32 dev ctun1 proto static\"; done | "
                "ip -force -batch - && ip route flush dev ctun1 proto static");
            (void)now();
        }
        EXPECT_LT(WatchAccess::notes(watch) - taken, 600u);
    }
    (void)now();
    settle();
    (void)now();
    must("ip link add vreuse index " + std::to_string(index) +
         " type veth peer name vreuse2 && ip link set vreuse up && ip link set vreuse2 up");
    (void)now();
    settle();
    (void)now();
    must("ip route add 10.57.0.0/16 dev vreuse");
    EXPECT_TRUE(now().holds(v4("10.57.0.1")));
}
