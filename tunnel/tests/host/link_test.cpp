// Tunnel devices, their routes, the dummy link and the sweep against real TUN
// devices, veth pairs and the real ip; stand-ins only for the dummy link type
// this kernel lacks and for an ip that refuses.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "device.hpp"
#include "link.hpp"
#include "linux.hpp"
#include "netns.hpp"
#include "resolved_fixture.hpp"
#include "support.hpp"
#include "library_support.hpp"

namespace {

using namespace tunnel;
using support::IpRecorder;
using support::link_exists;
using support::must;
using support::RecordedRun;

// Dereferences the parse result without checking it, so pass only literals that are known to
// parse; v6 has the same precondition.
Ipv4 v4(std::string_view text) { return *parse_ipv4(text); }
Ipv6 v6(std::string_view text) { return *parse_ipv6(text); }

// Many tests compare whole ip command lines and listings, so the addresses and the MTU here are
// repeated there as literal text and have to change together with them.
DeviceSpec spec(std::string name = "ctun0") { return {std::move(name), v6("fd00:1:2::1"), v4("198.18.0.1"), 1280}; }

// The kernel copies conf/default into a link when the link is created, so this has to run before
// the device is opened; links that exist already keep their setting.
void disable_ipv6_for_new_links() { must("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller goes on with an empty Opened, so a test that depends on the descriptor checks it itself.
Opened must_open(const DeviceSpec& s) {
    auto opened = tunnel::device::open_device(s);
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? std::move(*opened) : Opened{};
}

// Puts a newline between lines but none after the last, which is the exact form the recorded batch
// input is compared in: {"a", "b"} gives "a\nb".
std::string batch_of(std::initializer_list<std::string_view> lines) {
    std::string joined;
    for (const auto line : lines) joined += (joined.empty() ? "" : "\n") + std::string(line);
    return joined;
}

// The kernel deletes an unpersisted TUN device when its last descriptor closes.
// The device module's index of a link, which a test expects to be readable.
std::optional<std::uint32_t> ifindex(std::string_view name) {
    // Two kinds of absence are kept apart: an error fails the test at once, while a link that is
    // not there is a successful answer holding nullopt.
    auto index = tunnel::device::device_ifindex(name);
    EXPECT_TRUE(index) << index.error().text;
    return index ? *index : std::nullopt;
}

// Polls up to 200 times at 5 ms, so about one second at most. The link is looked up once more
// after the loop, so a device that vanishes during the last sleep still counts as gone.
bool gone_soon(const std::string& name) {
    for (int i = 0; i < 200 && link_exists(name); ++i) ::usleep(5000);
    return !link_exists(name);
}

TEST(Open, MakesTheDeviceWithMtuAddressesAndUp) {
    Opened opened = must_open(spec());
    ASSERT_TRUE(opened.fd);
    EXPECT_TRUE(opened.ipv6);
    const std::string shown = must("ip -o link show dev ctun0");
    // The pattern stops after UP without the closing bracket, so flags that ip prints behind it,
    // such as LOWER_UP, do not matter.
    EXPECT_NE(shown.find("<POINTOPOINT,MULTICAST,NOARP,UP"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" mtu 1280 "), std::string::npos) << shown;
    EXPECT_EQ(must("ip -o -4 addr show dev ctun0 | awk '{print $4}'"), "198.18.0.1/32\n");
    // The global scope leaves out a link-local fe80:: address, which the kernel may add by itself.
    EXPECT_EQ(must("ip -o -6 addr show dev ctun0 scope global | awk '{print $4}'"), "fd00:1:2::1/128\n");
    // With these at zero the link takes no addresses or routes from router advertisements and
    // sends no duplicate address probes.
    for (const auto* entry : {"accept_ra", "autoconf", "dad_transmits"})
        EXPECT_EQ(support::read_file(std::string("/proc/sys/net/ipv6/conf/ctun0/") + entry), "0\n") << entry;
    EXPECT_EQ(support::read_file("/proc/sys/net/ipv4/conf/ctun0/rp_filter"), "1\n");
    // A TUN device without packet information (the kernel does not keep the
    // exclusive flag, which only guards the creation).
    EXPECT_EQ(support::read_file("/sys/class/net/ctun0/tun_flags"), "0x1001\n");
    EXPECT_EQ(ifindex("ctun0"), link::ifindex("ctun0"));
    // Two empty optionals would also compare equal above, so this shows that an index was really
    // found.
    EXPECT_TRUE(ifindex("ctun0"));

    // Nothing but the closed descriptor removes the device here; the removal is polled for instead
    // of being expected at once.
    opened.fd.reset();
    EXPECT_TRUE(gone_soon("ctun0"));
    EXPECT_FALSE(ifindex("ctun0"));
}

TEST(Open, DescriptorIsNonBlockingAndCloseOnExec) {
    Opened opened = must_open(spec());
    // O_NONBLOCK belongs to the open file and FD_CLOEXEC to the descriptor, hence two different
    // fcntl queries.
    EXPECT_NE(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Open, ExistingNameIsRefusedAndNothingIsMade) {
    support::make_veth("ctun1", "peer1");
    support::make_tun("ctun2");
    // This device must stay open through the loop: were its descriptor closed, ctun3 would
    // disappear and the name would be free again. The three names cover a link of another type, a
    // TUN device made by the test support and one made by open_device itself.
    Opened first = must_open(spec("ctun3"));
    // Taken after all three links exist, so the later comparison shows that the refused calls
    // neither added nor removed a link.
    const auto before = support::links();
    for (const char* name : {"ctun1", "ctun2", "ctun3"}) {
        auto opened = tunnel::device::open_device(spec(name));
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error(),
                  make_error(Kind::AlreadyExists, std::string("a network device named ") + name + " exists"));
    }
    EXPECT_EQ(support::links(), before);
    // The veth kept its state: no address was added to it.
    EXPECT_EQ(must("ip -o -4 addr show dev ctun1"), "");
}

TEST(Open, RulesComeFirst) {
    IpRecorder recorder;
    auto bad = spec();
    bad.mtu = 1500;
    auto opened = tunnel::device::open_device(bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), make_error(Kind::InvalidInput, "a tunnel device's MTU is 1280"));
    // The name starts like a tunnel's but is the one the responder's dummy link uses. It is
    // refused as invalid input although no such link exists, so the check does not depend on what
    // is present.
    auto reserved = tunnel::device::open_device(spec("ctundns"));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().kind, Kind::InvalidInput);
    // Holds only if the test starts in a network namespace with nothing but loopback.
    EXPECT_EQ(support::links(), std::vector<std::string>{"lo"});
    EXPECT_TRUE(recorder.runs().empty());
}

TEST(Open, WithoutIpv6OnTheLinkOnlyIpv4IsConfigured) {
    disable_ipv6_for_new_links();
    IpRecorder recorder;
    Opened opened = must_open(spec());
    EXPECT_FALSE(opened.ipv6);
    const auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, "-force -batch -");
    // With IPv6 off, the address line for it is left out and the rest keeps its order: MTU,
    // address, then up, so the link comes up with its address already in place.
    EXPECT_EQ(runs[0].input,
              batch_of({"link set dev ctun0 mtu 1280", "addr add 198.18.0.1/32 dev ctun0", "link set dev ctun0 up"}));
    EXPECT_EQ(must("ip -o -6 addr show dev ctun0"), "");
    // Nothing was written to the IPv6 settings of the link.
    EXPECT_EQ(support::read_file("/proc/sys/net/ipv6/conf/ctun0/accept_ra"), "1\n");
}

TEST(Open, WithIpv6TheBatchHasFourLines) {
    IpRecorder recorder;
    Opened opened = must_open(spec());
    const auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The IPv6 address goes in before the link comes up, and nodad makes it usable without waiting
    // for duplicate address detection.
    EXPECT_EQ(runs[0].input, batch_of({"link set dev ctun0 mtu 1280", "addr add 198.18.0.1/32 dev ctun0",
                                       "addr add fd00:1:2::1/128 dev ctun0 nodad", "link set dev ctun0 up"}));
}

TEST(Open, FailedConfigurationTakesTheDeviceAway) {
    support::standin("/usr/sbin", "ip", "#!/bin/sh\necho 'RTNETLINK answers: Operation not permitted' >&2\nexit 1\n");
    auto opened = tunnel::device::open_device(spec());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), make_error(Kind::Other, "ip -batch failed: RTNETLINK answers: Operation not permitted"));
    EXPECT_TRUE(gone_soon("ctun0"));
}

TEST(Close, DeletesTheDeviceAndIgnoresWhatIsNotThere) {
    Opened opened = must_open(spec());
    // The descriptor is still open at this point, so the link goes because it is deleted by name.
    // It is gone when the call returns, which is why the next check does not poll.
    tunnel::device::close_device("ctun0");
    EXPECT_FALSE(link_exists("ctun0"));
    EXPECT_FALSE(ifindex("ctun0"));
    tunnel::device::close_device("ctun0");  // already gone: nothing to report
}

TEST(Close, OtherNamesRunNothing) {
    support::make_veth("Ctun0", "ctundns");
    IpRecorder recorder;
    // Each name misses the accepted shape in its own way: a capital letter, the reserved responder
    // name, another prefix, a hyphen, nothing at all, and a space that would add a word to an ip
    // command. Two of them exist as real links, so a deletion would show.
    for (const char* name : {"Ctun0", "ctundns", "eth0", "ctun-0", "", "ctun0 up"}) tunnel::device::close_device(name);
    EXPECT_TRUE(recorder.runs().empty());
    EXPECT_TRUE(link_exists("Ctun0"));
    EXPECT_TRUE(link_exists("ctundns"));
}

TEST(Ifindex, RootAnswersOnlyForTunnelShapedNames) {
    support::make_veth("ctundns", "eth0");
    const auto index = link::ifindex("ctundns");
    ASSERT_TRUE(index);
    // The sysfs file ends in a newline, so one is appended to the number before comparing.
    EXPECT_EQ(std::to_string(*index) + "\n", support::read_file("/sys/class/net/ctundns/ifindex"));
    EXPECT_EQ(ifindex("ctundns"), index);
    EXPECT_TRUE(link::ifindex("eth0"));
    // eth0 exists, as the line before shows, yet the device module answers as if it did not. The
    // reserved name ctundns does get an answer, unlike in open_device and close_device.
    EXPECT_FALSE(ifindex("eth0"));
    // Loopback has index 1 in every network namespace.
    EXPECT_EQ(link::ifindex("lo"), 1u);
    for (const char* odd : {"", ".", "..", "../lo", "lo/", "ctun0/../lo"}) EXPECT_FALSE(link::ifindex(odd)) << odd;
}

TEST(V6Available, FollowsTheLinksSwitch) {
    support::make_veth("v1", "v2");
    EXPECT_TRUE(link::v6_available("v1"));
    must("echo 1 > /proc/sys/net/ipv6/conf/v1/disable_ipv6");
    EXPECT_FALSE(link::v6_available("v1"));
    // A missing link and a name containing a path both read as no IPv6; neither is reported as an
    // error.
    EXPECT_FALSE(link::v6_available("nowhere"));
    EXPECT_FALSE(link::v6_available("../all"));
}

TEST(LocalV4, ListsEveryLinksAddresses) {
    support::make_veth("v1", "v2");
    must("ip addr add 192.168.1.10/24 dev v1 && ip addr add 10.1.0.1/8 dev v1 && ip addr add 10.2.0.1/16 dev v2");
    auto pairs = link::local_v4();
    ASSERT_TRUE(pairs) << pairs.error().text;
    // The order is that of the listing, not of the commands above: v2 precedes v1 although its
    // address was added last, while v1 keeps its two in the order they were added. Prefix lengths
    // are dropped.
    EXPECT_EQ(
        *pairs,
        (std::vector<link::LocalV4>{
            {"lo", v4("127.0.0.1")}, {"v2", v4("10.2.0.1")}, {"v1", v4("192.168.1.10")}, {"v1", v4("10.1.0.1")}}));
}

// Routes

class Routes : public ::testing::Test {
   protected:
    // The fixture holds the Opened for the whole test, because closing its descriptor would delete
    // the device and its routes with it.
    void SetUp() override { device_ = must_open(spec()); }

    // Asks ip directly instead of link::routes, so the result of set_routes is checked
    // independently. Only static routes are shown, and ip prints host routes without their /32 or
    // /128.
    static std::string listed(const char* family) {
        return must(std::string("ip -o ") + family + " route show dev ctun0 proto static | awk '{print $1}' | sort");
    }

    Opened device_;
};

TEST_F(Routes, MoveRunsOneDeletionAndOneAddition) {
    const Ipv4 a = v4("198.18.0.10"), b = v4("198.18.0.11"), c = v4("198.18.0.12");
    ASSERT_TRUE(link::set_routes("ctun0", std::vector{a, b}, {}));
    // Created after the first set_routes, so only the runs of the second call are counted.
    IpRecorder recorder;
    ASSERT_TRUE(link::set_routes("ctun0", std::vector{b, c}, {}));
    const auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 3u);
    // The two listings run side by side, in either order.
    EXPECT_EQ(
        std::set<std::string>({runs[0].args, runs[1].args}),
        std::set<std::string>({"-o -4 route show dev ctun0 proto static", "-o -6 route show dev ctun0 proto static"}));
    EXPECT_EQ(runs[2].args, "-force -batch -");
    // Going from {.10, .11} to {.11, .12} deletes .10 and adds .12. The shared .11 appears in
    // neither line, so its route is never interrupted.
    EXPECT_EQ(runs[2].input, batch_of({"route del 198.18.0.10/32 dev ctun0 proto static",
                                       "route replace 198.18.0.12/32 dev ctun0 proto static"}));
    EXPECT_EQ(listed("-4"), "198.18.0.11\n198.18.0.12\n");
    auto now = link::routes("ctun0");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, (tunnel::Addresses{{b, c}, {}}));
}

TEST_F(Routes, UnchangedSetRunsOnlyTheListings) {
    const std::vector<Ipv4> four = {v4("198.18.0.10")};
    const std::vector<Ipv6> six = {v6("fd00:1:2::10")};
    ASSERT_TRUE(link::set_routes("ctun0", four, six));
    IpRecorder recorder;
    ASSERT_TRUE(link::set_routes("ctun0", four, six));
    // The wanted and the listed sets are equal, so only the IPv4 and IPv6 listings run and no
    // batch follows.
    EXPECT_EQ(recorder.runs().size(), 2u);
}

TEST_F(Routes, TwoThousandRoutesInAtMostThreeRuns) {
    std::vector<Ipv4> four;
    std::vector<Ipv6> six;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        four.push_back(support::ipv4_of(0xC6120000u + 0x100 + i));
        Ipv6 a = v6("fd00:1:2::");
        // The counter is spread over the last two octets, high byte first: i = 999 is 0x03E7 and
        // gives fd00:1:2::3e7.
        a.octets[14] = static_cast<std::uint8_t>(i >> 8);
        a.octets[15] = static_cast<std::uint8_t>(i);
        six.push_back(a);
    }
    IpRecorder recorder;
    ASSERT_TRUE(link::set_routes("ctun0", four, six));
    // Two listings and one batch, however many routes there are; one process per route would make
    // 2000.
    EXPECT_LE(recorder.runs().size(), 3u);
    auto now = link::routes("ctun0");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->v4.size(), 1000u);
    EXPECT_EQ(now->v6.size(), 1000u);
    // link::routes is expected in ascending order, so the wanted lists are sorted before
    // comparing.
    std::sort(four.begin(), four.end());
    std::sort(six.begin(), six.end());
    EXPECT_EQ(now->v4, four);
    EXPECT_EQ(now->v6, six);

    // Drops the runs of the first set_routes and of link::routes, so that the limit below applies
    // to the removal alone.
    recorder.clear();
    ASSERT_TRUE(link::set_routes("ctun0", {}, {}));
    EXPECT_LE(recorder.runs().size(), 3u);
    EXPECT_EQ(listed("-4"), "");
    EXPECT_EQ(listed("-6"), "");
}

TEST_F(Routes, RoutesOfOtherProtocolsStay) {
    must(
        "ip route add 198.18.0.50 dev ctun0 proto boot && ip route add 198.18.0.51 dev ctun0 proto 99 && "
        "ip -6 route add fd00:1:2::50 dev ctun0 proto kernel");
    // Adding and then removing routes of its own passes through both kinds of change while the
    // foreign routes are present. Ownership is decided by protocol static alone, so boot, 99 and
    // kernel routes survive.
    ASSERT_TRUE(link::set_routes("ctun0", std::vector{v4("198.18.0.10")}, std::vector{v6("fd00:1:2::10")}));
    ASSERT_TRUE(link::set_routes("ctun0", {}, {}));
    EXPECT_EQ(must("ip -o -4 route show dev ctun0 | awk '{print $1}' | sort"), "198.18.0.50\n198.18.0.51\n");
    EXPECT_NE(must("ip -o -6 route show dev ctun0").find("fd00:1:2::50 proto kernel"), std::string::npos);
    auto now = link::routes("ctun0");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, tunnel::Addresses{});
}

TEST_F(Routes, AdditionTakesOverAHostRouteElsewhere) {
    support::make_veth("v1", "v2");
    // The link has to be up first, since the kernel refuses a route through a link that is down.
    must("ip link set v1 up && ip route add 198.18.0.60 dev v1 proto static");
    ASSERT_TRUE(link::set_routes("ctun0", std::vector{v4("198.18.0.60")}, {}));
    // The third word is the device name. A single line of output shows that the route was
    // replaced, not joined by a second one for the same address.
    EXPECT_EQ(must("ip -o -4 route show 198.18.0.60 | awk '{print $3}'"), "ctun0\n");
}

TEST_F(Routes, NetworkRoutesAreNotListed) {
    must("ip route add 198.18.0.0/24 dev ctun0 proto static && ip route add 198.18.1.7/32 dev ctun0 proto static");
    auto now = link::routes("ctun0");
    ASSERT_TRUE(now);
    // The /24 is static and on the right device, but only host routes are reported.
    EXPECT_EQ(*now, (tunnel::Addresses{{v4("198.18.1.7")}, {}}));
}

TEST(RoutesWithoutIpv6, OnlyIpv4IsListedAndIpv6IsRefused) {
    disable_ipv6_for_new_links();
    Opened device = must_open(spec());
    IpRecorder recorder;
    auto refused = link::set_routes("ctun0", std::vector{v4("198.18.0.10")}, std::vector{v6("fd00:1:2::10")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), make_error(Kind::InvalidInput, "the device has no IPv6 address"));
    // The call is refused as a whole before even a listing runs, so the valid IPv4 address in it
    // is not set either.
    EXPECT_TRUE(recorder.runs().empty());

    ASSERT_TRUE(link::set_routes("ctun0", std::vector{v4("198.18.0.10")}, {}));
    auto now = link::routes("ctun0");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, (tunnel::Addresses{{v4("198.18.0.10")}, {}}));
    const auto runs = recorder.runs();
    // The first two runs belong to set_routes and the third to link::routes. Without IPv6 on the
    // device neither of them asks for the -6 listing.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].args, "-o -4 route show dev ctun0 proto static");
    EXPECT_EQ(runs[1].args, "-force -batch -");
    EXPECT_EQ(runs[2].args, "-o -4 route show dev ctun0 proto static");
}

TEST(RoutesOfAMissingDevice, ListingErrorChangesNothing) {
    // No ctun9 was ever made, so the listing fails and its message, command included, becomes the
    // error.
    auto refused = link::set_routes("ctun9", std::vector{v4("198.18.0.10")}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        make_error(Kind::Other, "ip -o -4 route show dev ctun9 proto static failed: Cannot find device \"ctun9\""));
    EXPECT_FALSE(link::routes("ctun9"));
}

// The dummy link: this kernel has no dummy type, so a stand-in ip answers the
// listings and records every batch; a real bridge stands for the link where
// the helper reads sysfs.

class Dummy : public ::testing::Test {
   protected:
    // `dummy`: whether `ip -d link show` shows the dummy detail line;
    // `addresses`: what `ip -o -4 addr show` prints.
    void answer(bool dummy, const std::string& addresses) {
        support::write_file(dir_ / "addresses", addresses);
        // The script logs its arguments and then matches them as one string. Batches are appended
        // to a file, with an echo after each because the batch text has no newline at its end. Any
        // command not named here exits with 1, so an unexpected ip call shows up as a failure.
        support::standin("/usr/sbin", "ip",
                         "#!/bin/sh\n"
                         "echo \"$*\" >> " +
                             (dir_ / "args").string() +
                             "\n"
                             "case \"$*\" in\n"
                             "'-d link show dev ctundns')\n"
                             "  echo '9: ctundns: <BROADCAST,NOARP> mtu 1500 qdisc noop state DOWN mode DEFAULT'\n"
                             "  echo '    link/ether 5e:2c:1a:7b:3d:90 brd ff:ff:ff:ff:ff:ff promiscuity 0'\n" +
                             std::string(dummy ? "  echo '    dummy addrgenmode eui64 numtxqueues 1'\n"
                                               : "  echo '    bridge forward_delay 1500'\n") +
                             ";;\n"
                             "'-o -4 addr show') cat " +
                             (dir_ / "addresses").string() +
                             ";;\n"
                             "'-force -batch -') cat >> " +
                             (dir_ / "batches").string() + "; echo >> " + (dir_ / "batches").string() +
                             ";;\n"
                             "*) exit 1;;\n"
                             "esac\n");
    }
    // When no batch has run the file does not exist, and the tests read that as an empty string.
    std::string batches() const { return support::read_file(dir_ / "batches"); }
    std::string args() const { return support::read_file(dir_ / "args"); }

    support::TempDir dir_;
};

const Ipv4 RESPONDER = v4("127.83.72.1");

TEST_F(Dummy, NothingThereMakesAllInOneBatch) {
    answer(true, "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n");
    ASSERT_TRUE(link::ensure_dummy("ctundns", RESPONDER));
    // No link of this name exists, so its details are not asked for; only the addresses are listed
    // before the batch.
    EXPECT_EQ(args(), "-o -4 addr show\n-force -batch -\n");
    EXPECT_EQ(batches(),
              "link add name ctundns type dummy\naddr add 127.83.72.1/32 dev ctundns scope global\n"
              "link set dev ctundns up\n");
}

TEST_F(Dummy, AllInPlaceRunsNoBatch) {
    must("ip link add ctundns type bridge && ip link set ctundns up");
    answer(true, "9: ctundns    inet 127.83.72.1/32 scope global ctundns\\       valid_lft forever\n");
    ASSERT_TRUE(link::ensure_dummy("ctundns", RESPONDER));
    EXPECT_EQ(args(), "-d link show dev ctundns\n-o -4 addr show\n");
    EXPECT_EQ(batches(), "");
}

TEST_F(Dummy, DownLinkIsOnlyBroughtUp) {
    // The bridge is left down on purpose: the listings claim the link is a dummy with its address,
    // so its state is all that remains to be changed.
    must("ip link add ctundns type bridge");
    answer(true, "9: ctundns    inet 127.83.72.1/32 scope global ctundns\\       valid_lft forever\n");
    ASSERT_TRUE(link::ensure_dummy("ctundns", RESPONDER));
    EXPECT_EQ(batches(), "link set dev ctundns up\n");
}

TEST_F(Dummy, MissingAddressIsAddedBesideTheOthers) {
    must("ip link add ctundns type bridge && ip link set ctundns up");
    answer(true,
           "9: ctundns    inet 127.0.0.9/32 scope global ctundns\\       valid_lft forever\n"
           "10: v1    inet 127.83.72.1/32 scope global v1\\       valid_lft forever\n");
    ASSERT_TRUE(link::ensure_dummy("ctundns", RESPONDER));
    // The responder's address on v1 does not count, since it must be on ctundns itself, and the
    // other address there is not removed. The up line goes along with the addition although the
    // bridge is up already.
    EXPECT_EQ(batches(), "addr add 127.83.72.1/32 dev ctundns scope global\nlink set dev ctundns up\n");
}

TEST_F(Dummy, ListingFailureIsReturned) {
    must("ip link add ctundns type bridge");
    support::standin("/usr/sbin", "ip", "#!/bin/sh\necho 'Cannot send link request' >&2\nexit 2\n");
    auto ensured = link::ensure_dummy("ctundns", RESPONDER);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), make_error(Kind::Other, "ip -d link show dev ctundns failed: Cannot send link request"));
}

TEST(DummyForeign, LinkOfAnotherKindIsLeftAlone) {
    support::make_veth("ctundns", "peer");
    must("ip addr add 10.9.0.1/24 dev ctundns && ip link set ctundns up");
    // Covers both addresses and link state, so the comparison at the end notices a change to
    // either.
    const std::string before = must("ip -o addr show dev ctundns; ip -o link show dev ctundns");
    auto ensured = link::ensure_dummy("ctundns", RESPONDER);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(),
              make_error(Kind::Other,
                         "a link called ctundns exists and is not a dummy link, and the helper leaves it alone"));
    EXPECT_EQ(must("ip -o addr show dev ctundns; ip -o link show dev ctundns"), before);
}

TEST(Sweep, DeletesTunnelShapedLinksOnly) {
    support::make_tun("ctun0");
    support::make_tun("ctunab12");
    support::make_tun("ctunabcdefghijk");  // 15 bytes, the longest name
    // Deleting one end of a veth pair removes the other too, so a wrong match on either name would
    // cost two links in the list below.
    support::make_veth("ctun-x", "wlan0");
    support::make_veth("Ctun0", "ctuN1");
    support::make_tun("ctu");
    // A 16-byte name cannot exist: the kernel's names end at 15 bytes.
    EXPECT_NE(support::sh("ip link add ctunabcdefghijkl type bridge").status, 0);
    link::sweep();
    // The survivors have a hyphen, a capital letter, too short a name or another prefix. The list
    // is in byte order, where capitals sort before small letters.
    EXPECT_EQ(support::links(), (std::vector<std::string>{"Ctun0", "ctu", "ctuN1", "ctun-x", "lo", "wlan0"}));
}

// The responder's link goes when it is the helper's dummy link (here the
// stand-in's veth, which ip reports as one); a bridge of that name is someone
// else's and keeps its addresses.
TEST(Sweep, TheResponderLinkOnlyWhenItIsADummyLink) {
    must("ip link add ctundns type bridge && ip addr add 10.9.0.1/24 dev ctundns && ip link set ctundns up");
    const std::string before = must("ip -o addr show dev ctundns");
    link::sweep();
    EXPECT_EQ(support::links(), (std::vector<std::string>{"ctundns", "lo"}));
    EXPECT_EQ(must("ip -o addr show dev ctundns"), before);

    // The bridge must go before dummy_ip() is installed, so that ensure_dummy finds the name free
    // and makes the link itself.
    must("ip link del ctundns");
    support::dummy_ip();
    ASSERT_TRUE(link::ensure_dummy("ctundns", RESPONDER));
    ASSERT_TRUE(link_exists("ctundns"));
    link::sweep();
    EXPECT_FALSE(link_exists("ctundns"));
}

}  // namespace
