// The helper against real host firewalls in its namespaces: nft and iptables
// hosts that drop, an allowance deleted by hand and put back, a withdrawal
// that fails for a while and is retried, and every mark gone at the stop.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "e2e.hpp"
#include "firewall_support.hpp"

namespace {

using namespace e2e;

// Alice's ctun0, opened and let through by `firewall`; `opened` keeps its descriptor.
void open_ctun0(RunningHelper& helper, const tunnel::Fd& alice, std::string_view firewall, support::Received& opened) {
    opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    EXPECT_TRUE(helper.wait_line(fmt::format(
        "conn 1 uid 4000: open \"ctun0\" v4 198.18.0.1 v6 fd00:1::1 ipv6 true, firewall {}: ok", firewall)));
}

class Firewall : public testing::Test {
   protected:
    void SetUp() override { support::system_bus(); }
};

TEST_F(Firewall, NftHostThatDropsLetsTheDeviceInAndTakesItBack) {
    support::nft_load(NFT_DROPS);
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    support::Received opened;
    ASSERT_NO_FATAL_FAILURE(open_ctun0(helper, alice, "nft", opened));
    EXPECT_THAT(must("nft list chain inet filter input"), HasSubstr("corvane-tunnel:ctun0"));

    // Deleted by hand: put back within a pass.
    const long handle = support::nft_handle("inet", "filter", "input", "corvane-tunnel:ctun0");
    ASSERT_GE(handle, 0);
    must("nft delete rule inet filter input handle " + std::to_string(handle));
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 was gone and is back", 5s));
    EXPECT_THAT(must("nft list chain inet filter input"), HasSubstr("corvane-tunnel:ctun0"));

    ASSERT_EQ(ask(alice, close_request("ctun0")).reply, Reply{Reply::Done{}});
    EXPECT_THAT(must("nft list chain inet filter input"), Not(HasSubstr("corvane-tunnel:")));
}

TEST_F(Firewall, IptablesHostThatDrops) {
    support::use_legacy_iptables();
    must("iptables -P INPUT DROP");
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    support::Received opened;
    ASSERT_NO_FATAL_FAILURE(open_ctun0(helper, alice, "iptables", opened));
    EXPECT_THAT(must("iptables -S INPUT"), HasSubstr("-A INPUT -i ctun0 -j ACCEPT"));

    EXPECT_EQ(helper.stop(SIGTERM), 0);
    EXPECT_TRUE(helper.wait_line("stopping on signal 15, deleted [\"ctun0\"]"));
    EXPECT_EQ(must("iptables -S INPUT"), "-P INPUT DROP\n");
}

TEST_F(Firewall, FailedWithdrawalIsRetriedUntilItWorks) {
    support::nft_load(NFT_DROPS);
    const std::string nft = support::keep_real("/usr/sbin/nft");
    // Deletions fail while /run/tmp/refuse exists.
    support::standin("/usr/sbin", "nft",
                     "#!/bin/sh\n"
                     "if [ -e /run/tmp/refuse ] && [ \"$2\" = -f ]; then echo 'Error: busy' >&2; exit 1; fi\n"
                     "exec " +
                         nft + " \"$@\"\n");
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});

    support::write_file("/run/tmp/refuse", "");
    ASSERT_EQ(ask(alice, close_request("ctun0")).reply, Reply{Reply::Done{}});
    auto closed = helper.wait_line([](const std::string& l) { return l.starts_with("conn 1 uid 4000: close"); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed,
              "conn 1 uid 4000: close \"ctun0\": ok; firewall rule for ctun0 (nft) not removed: nft failed: Error: "
              "busy; trying again");
    EXPECT_THAT(must(nft + " list chain inet filter input"), HasSubstr("corvane-tunnel:ctun0"));

    std::this_thread::sleep_for(3s);  // the first retry, 2 s later, fails too
    std::filesystem::remove("/run/tmp/refuse");
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 (nft) removed on a later try", 15s));
    EXPECT_THAT(must(nft + " list chain inet filter input"), Not(HasSubstr("corvane-tunnel:")));
}

TEST_F(Firewall, RealFirewalld) {
    support::Firewalld firewalld;
    ASSERT_TRUE(firewalld.running());
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    support::Received opened;
    ASSERT_NO_FATAL_FAILURE(open_ctun0(helper, alice, "firewalld", opened));
    EXPECT_THAT(must("firewall-cmd --zone=trusted --list-interfaces"), HasSubstr("ctun0"));
    // Taken out of the zone behind the helper's back: back at the next firewalld check.
    must("firewall-cmd --zone=trusted --remove-interface=ctun0");
    EXPECT_TRUE(helper.wait_line("firewall rule for ctun0 was gone and is back", 15s));
    EXPECT_THAT(must("firewall-cmd --zone=trusted --list-interfaces"), HasSubstr("ctun0"));
    EXPECT_EQ(helper.stop(SIGTERM), 0);
    EXPECT_THAT(must("firewall-cmd --zone=trusted --list-interfaces"), Not(HasSubstr("ctun0")));
}

// An IPv6 UDP datagram as a client writes it into its TUN descriptor.
std::vector<std::uint8_t> udp6_packet(const char* source, const char* destination, std::uint16_t port,
                                      std::string_view payload) {
    const auto from = *tunnel::parse_ipv6(source), to = *tunnel::parse_ipv6(destination);
    const std::size_t udp_size = 8 + payload.size();
    std::vector<std::uint8_t> p(40 + udp_size, 0);
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        p[at] = static_cast<std::uint8_t>(v >> 8);
        p[at + 1] = static_cast<std::uint8_t>(v);
    };
    p[0] = 0x60;
    put16(4, static_cast<std::uint16_t>(udp_size));
    p[6] = 17;  // UDP
    p[7] = 64;
    std::copy(from.octets.begin(), from.octets.end(), p.begin() + 8);
    std::copy(to.octets.begin(), to.octets.end(), p.begin() + 24);
    put16(40, 40000);
    put16(42, port);
    put16(44, static_cast<std::uint16_t>(udp_size));
    std::copy(payload.begin(), payload.end(), p.begin() + 48);
    // The checksum over the pseudo-header (addresses, length, next header) and the datagram.
    std::uint32_t sum = static_cast<std::uint32_t>(udp_size) + 17;
    for (std::size_t i = 8; i < 40; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    for (std::size_t i = 40; i < p.size(); i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    put16(46, checksum == 0 ? 0xffff : checksum);
    return p;
}

TEST_F(Firewall, NftDropsIpv6WithForgedSourcesFromATunnelDevice) {
    must(
        "ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up && "
        "ip -6 addr add 2001:db8::1/64 dev lan0 nodad");
    tunnel::Fd service(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(9999);
    const auto service_address = *tunnel::parse_ipv6("2001:db8::1");
    std::copy(service_address.octets.begin(), service_address.octets.end(), at.sin6_addr.s6_addr);
    ASSERT_EQ(::bind(service.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    const auto arrived = [&](std::string_view payload) {
        pollfd p{service.get(), POLLIN, 0};
        while (::poll(&p, 1, 500) > 0) {
            char buffer[64];
            const ssize_t got = ::recv(service.get(), buffer, sizeof buffer, 0);
            if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == payload) return true;
        }
        return false;
    };

    support::nft_load(NFT_DROPS);
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    support::Received opened;
    ASSERT_NO_FATAL_FAILURE(open_ctun0(helper, alice, "nft", opened));
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"fd00:1::7"})).reply, Reply{Reply::Done{}});
    const tunnel::Fd& tun = opened.fds.at(0);

    struct Case {
        const char* source;
        const char* payload;
        bool arrives;
    };
    const Case cases[] = {
        {"fd00:1::7", "routed", true},         // routed through the tunnel
        {"2001:db8::99", "neighbour", false},  // a neighbour's address on lan0
        {"2001:db8:ff::5", "elsewhere", false},
    };
    for (const auto& c : cases) {
        const auto packet = udp6_packet(c.source, "2001:db8::1", 9999, c.payload);
        ASSERT_EQ(::write(tun.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
        EXPECT_EQ(arrived(c.payload), c.arrives) << c.source;
    }
    // Without the reverse-path rule the same forged packet is let in: the drop was that rule's.
    const long handle = support::nft_handle("inet", "filter", "input", "corvane-tunnel:ctun0");
    ASSERT_GE(handle, 0);
    must("nft delete rule inet filter input handle " + std::to_string(handle));
    const auto forged = udp6_packet("2001:db8::99", "2001:db8::1", 9999, "unfiltered");
    ASSERT_EQ(::write(tun.get(), forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    EXPECT_TRUE(arrived("unfiltered"));
}

}  // namespace
