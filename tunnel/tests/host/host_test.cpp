// The host snapshot read from a real namespace: veth links and their routes
// count, tunnel-shaped links never, and a namespace without IPv6 reads fine.
#include "host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "device.hpp"
#include "netns.hpp"
#include "support.hpp"

namespace {

using namespace tunnel;
using namespace tunnel::host;
using support::must;

Ipv4 v4(std::string_view text) { return *parse_ipv4(text); }
Ipv6 v6(std::string_view text) { return *parse_ipv6(text); }
V4Route r4(std::string_view network, std::uint8_t length) { return {number(v4(network)), length}; }
V6Route r6(std::string_view network, std::uint8_t length) { return {number(v6(network)), length}; }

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
    auto tun = tunnel::open({"ctun0", v6("fd00:1:2::1"), v4("198.19.0.1"), 1280});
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
    must("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6");
    support::make_veth("v1", "v2");
    must("ip addr add 10.0.0.1/8 dev v1 && ip link set v1 up");
    auto net = HostNet::read();
    ASSERT_TRUE(net) << net.error().text;
    EXPECT_EQ(net->v4_addrs, (std::vector<Ipv4>{v4("127.0.0.1"), v4("10.0.0.1")}));
    EXPECT_TRUE(net->v6_addrs.empty());
    EXPECT_TRUE(net->v6_routes.empty());
    EXPECT_FALSE(net->holds(v6("::1")));
}

TEST(HostNetRead, IpErrorsAreReturned) {
    support::hide("/usr/sbin", "ip");
    support::hide("/usr/bin", "ip");
    auto net = HostNet::read();
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), make_error(Kind::NotFound, "iproute2's ip is not installed"));
}

}  // namespace
