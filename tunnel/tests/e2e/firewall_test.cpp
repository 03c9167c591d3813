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

#include <functional>
#include <optional>
#include <thread>

#include "e2e.hpp"
#include "firewall_support.hpp"
#include "packets.hpp"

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

// A service on another link, lan0 (192.0.2.1/24, 2001:db8::1/64), and
// Alice's ctun0 let through by `firewall` and routing 198.18.1.7 and
// fd00:1::7: the routed sources arrive, forged ones do not, whatever
// conf/all/rp_filter says (the kernel takes the larger of it and the
// device's 1, so 2 makes the device's check loose). `unfilter` takes the
// helper's reverse-path rules away again: then forged sources arrive, so
// the drops were those rules' and no one else's.
void forged_sources_dropped(std::string_view firewall, const std::function<void()>& firewall_up,
                            const std::function<void()>& unfilter) {
    must(
        "ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up && "
        "ip addr add 192.0.2.1/24 dev lan0 && ip -6 addr add 2001:db8::1/64 dev lan0 nodad");
    const support::UdpService service4("192.0.2.1", 9999);
    const support::UdpService service6("2001:db8::1", 9999);

    firewall_up();
    RunningHelper helper({"--no-resolved"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    support::Received opened;
    ASSERT_NO_FATAL_FAILURE(open_ctun0(helper, alice, firewall, opened));
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.7", "fd00:1::7"})).reply, Reply{Reply::Done{}});
    const tunnel::Fd& tun = opened.fds.at(0);
    // Both listings are readable while the device is open, whatever wrote the rules.
    for (const char* listing : {"iptables -S", "ip6tables -S", "iptables -t raw -S", "ip6tables -t raw -S"}) {
        const support::Run run = support::sh(listing);
        EXPECT_EQ(run.status, 0) << listing << ": " << run.err;
    }

    const auto send = [&](const char* source, const std::string& payload) {
        const bool v6 = std::string_view(source).find(':') != std::string_view::npos;
        const auto packet = v6 ? support::udp6_packet(source, "2001:db8::1", 9999, payload)
                               : support::udp4_packet(source, "192.0.2.1", 9999, payload);
        EXPECT_EQ(::write(tun.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
        return (v6 ? service6 : service4).arrived(payload);
    };
    struct Case {
        const char* source;
        bool arrives;
    };
    const Case cases[] = {
        {"198.18.1.7", true},   {"fd00:1::7", true},        // routed through the tunnel
        {"192.0.2.99", false},  {"2001:db8::99", false},    // a neighbour's address on lan0
        {"203.0.113.5", false}, {"2001:db8:ff::5", false},  // routed nowhere
    };
    for (const char* rp_filter : {"0", "1", "2"}) {
        must(fmt::format("echo {} >/proc/sys/net/ipv4/conf/all/rp_filter", rp_filter));
        for (const auto& c : cases)
            EXPECT_EQ(send(c.source, fmt::format("{} {}", c.source, rp_filter)), c.arrives)
                << c.source << " with all.rp_filter " << rp_filter;
    }
    unfilter();
    for (const char* source : {"192.0.2.99", "2001:db8::99"})
        EXPECT_TRUE(send(source, fmt::format("{} unfiltered", source))) << source;
}

// The helper's own table, gone.
void drop_own_table() { must("nft delete table inet corvane_tunnel"); }

// Debian's default: iptables-nft, whose chains are nft's ip and ip6 filter
// INPUT; a reverse-path rule there would make both listings fail.
TEST_F(Firewall, IptablesNftHostThatDropsDropsForgedSources) {
    forged_sources_dropped(
        "nft", [] { must("iptables -P INPUT DROP && ip6tables -P INPUT DROP"); }, drop_own_table);
}

TEST_F(Firewall, IptablesNftHostThatAcceptsDropsForgedSources) {
    forged_sources_dropped(
        "none", [] { must("iptables -S >/dev/null && ip6tables -S >/dev/null"); }, drop_own_table);
}

TEST_F(Firewall, NftHostThatDropsDropsForgedSources) {
    forged_sources_dropped(
        "nft", [] { support::nft_load(NFT_DROPS); }, drop_own_table);
}

// Without nft, the raw tables of legacy iptables hold the reverse-path rules.
TEST_F(Firewall, LegacyIptablesHostWithoutNftDropsForgedSources) {
    forged_sources_dropped(
        "iptables",
        [] {
            support::use_legacy_iptables();
            support::hide("/usr/sbin", "nft");
            must("iptables -P INPUT DROP && ip6tables -P INPUT DROP");
        },
        [] {
            for (const char* program : {"iptables", "ip6tables"}) {
                EXPECT_EQ(must(std::string(program) + " -t raw -S PREROUTING"),
                          "-P PREROUTING ACCEPT\n-A PREROUTING -i ctun0 -m rpfilter --invert -j DROP\n");
                must(std::string(program) + " -t raw -D PREROUTING -i ctun0 -m rpfilter --invert -j DROP");
            }
        });
}

// firewalld's own IPv6 reverse-path filter (IPv6_rpfilter, on by default)
// would drop forged IPv6 sources of the trusted zone's devices too, but not
// IPv4 ones: the helper's own table covers both, beside firewalld's tables.
TEST_F(Firewall, FirewalldHostDropsForgedSources) {
    std::optional<support::Firewalld> firewalld;
    forged_sources_dropped(
        "firewalld",
        [&] {
            firewalld.emplace();
            ASSERT_TRUE(firewalld->running());
        },
        [] {
            drop_own_table();
            const long handle = support::nft_handle("inet", "firewalld", "filter_PREROUTING", "fib saddr");
            ASSERT_GE(handle, 0);
            must("nft delete rule inet firewalld filter_PREROUTING handle " + std::to_string(handle));
        });
}

}  // namespace
