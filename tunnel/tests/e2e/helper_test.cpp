// The built helper, started in private namespaces and driven through its socket
// by clients connected as other users; checked through ip, dig and its lines.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e.hpp"
#include "firewall_support.hpp"
#include "packets.hpp"

namespace {

using namespace e2e;

// For lines known in full. Lines with a varying part, such as a pid, go through wait_line with a
// predicate instead.
bool has_line(RunningHelper& helper, const std::string& line, std::chrono::milliseconds within = 10s) {
    return helper.wait_line(line, within).has_value();
}

// Null for a reply of another kind, so tests assert on it before reading the fields. The pointer
// leads into `reply`, which must outlive it.
const Reply::Refused* refused(const Reply& reply) { return std::get_if<Reply::Refused>(&reply.value); }

// Relies on the exit status of ip, which is not 0 when no device has that name.
bool link_exists(const std::string& name) { return support::sh("ip link show dev " + name).status == 0; }

// Whether the helper closed this connection (the read sees its end).
bool closed_by_helper(const tunnel::Fd& socket) {
    char byte;
    pollfd p{socket.get(), POLLIN, 0};
    // Gives the helper up to 5 s. A timeout or a failed poll counts as not closed.
    if (::poll(&p, 1, 5000) <= 0) return false;
    // A waiting reply makes recv return more than 0, and so false here: take any expected reply
    // first. For the same reason, true also means that no reply was left unread.
    return ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(Helper, OpenCreatesTheNamedConfiguredDevice) {
    support::system_bus();  // firewall-cmd then says firewalld is not running
    RunningHelper helper({"--no-resolved"});
    auto client = connect_as(helper.socket_path(), ALICE);
    ASSERT_TRUE(client.valid());
    auto got = ask(client, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(got.reply, Reply{Reply::Created{true}});
    // The device itself travels as one descriptor beside the reply.
    ASSERT_EQ(got.fds.size(), 1u);
    // Asks the descriptor which device it belongs to, so a reply with the wrong descriptor would
    // not pass.
    EXPECT_EQ(support::tun_name(got.fds[0]), "ctun0");

    const auto link = must("ip -o link show dev ctun0");
    EXPECT_THAT(link, HasSubstr("mtu 1280"));
    // The comma matters: ip also prints LOWER_UP, and a search for UP alone would match that on a
    // link that is not set up.
    EXPECT_THAT(link, HasSubstr(",UP"));
    // The prefixes /32 and /128 cover the one address, so the device claims no neighbours; peers
    // need routes of their own.
    EXPECT_THAT(must("ip -o -4 addr show dev ctun0"), HasSubstr("inet 198.18.0.1/32"));
    EXPECT_THAT(must("ip -o -6 addr show dev ctun0"), HasSubstr("inet6 fd00:1::1/128"));

    // The pid differs from run to run, so the line is matched by its start and its end.
    EXPECT_TRUE(helper.wait_line(
        [](const std::string& l) { return l.starts_with("conn 1 uid 4000 pid ") && l.ends_with(": connected"); }));
    EXPECT_TRUE(has_line(helper,
                         "conn 1 uid 4000: open \"ctun0\" v4 198.18.0.1 v6 fd00:1::1 ipv6 true, firewall "
                         "none: ok"));

    // The client still holds the descriptor in `got`, so the link goes because of the request and
    // not because the descriptor was closed.
    EXPECT_EQ(ask(client, close_request("ctun0")).reply, Reply{Reply::Done{}});
    EXPECT_TRUE(has_line(helper, "conn 1 uid 4000: close \"ctun0\": ok"));
    EXPECT_FALSE(link_exists("ctun0"));
}

TEST(Helper, InvalidRequestsAreRefusedWithCodeAndText) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto client = connect_as(helper.socket_path(), ALICE);
    struct Case {
        Request request;
        Kind kind;
        std::string text;
        std::string line;
    };
    // Each opening breaks one rule: the name, the address range, or the MTU. The last two requests
    // are well formed but name a device that this connection does not have.
    const Case cases[] = {
        {open_request("eth0", "198.18.0.1", "fd00::1"), Kind::InvalidInput,
         "a tunnel device is named ctun and up to 11 of a-z0-9",
         "conn 1 uid 4000: open \"eth0\": refused: a tunnel device is named ctun and up to 11 of a-z0-9"},
        {open_request("ctun0", "10.1.2.3", "fd00::1"), Kind::InvalidInput,
         "an address lies outside the tunnel address ranges",
         "conn 1 uid 4000: open \"ctun0\": refused: an address lies outside the tunnel address ranges"},
        {open_request("ctun0", "198.18.0.1", "fd00::1", 1500), Kind::InvalidInput, "a tunnel device's MTU is 1280",
         "conn 1 uid 4000: open \"ctun0\": refused: a tunnel device's MTU is 1280"},
        {close_request("ctun9"), Kind::PermissionDenied, "this connection did not open that device",
         "conn 1 uid 4000: close \"ctun9\": refused: this connection did not open that device"},
        {routes_request("ctun9", {"198.18.1.1"}), Kind::PermissionDenied, "this connection did not open that device",
         "conn 1 uid 4000: routes \"ctun9\" v4 1 v6 0 held 0: refused: this connection did not open that device"},
    };
    // One connection asks all five, so a refusal must leave the session usable. Three of them are
    // openings, which stays under the limit of four a second that would bring a different refusal.
    for (const auto& c : cases) {
        auto got = ask(client, c.request);
        const auto* r = refused(got.reply);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->message, c.text);
        // A refusal must not carry a device along.
        EXPECT_TRUE(got.fds.empty());
        EXPECT_TRUE(has_line(helper, c.line)) << c.line;
    }
    // Two of the refused openings named ctun0, and neither may leave a link behind.
    EXPECT_FALSE(link_exists("ctun0"));
}

TEST(Helper, AddressesInUseAreHeld) {
    must(
        "ip link add ctl0 type bridge && ip link set ctl0 up && ip addr add 198.18.9.9/32 dev ctl0 && "
        "ip route add 198.19.0.0/16 dev ctl0");
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    auto first = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(first.reply, Reply{Reply::Created{true}});

    struct Case {
        Request request;
        tunnel::Held held;
    };
    // In each case one address is taken and the other is free, and the reply must list just the
    // taken one. The first two belong to the host, the third to Alice's ctun0.
    const Case cases[] = {
        {open_request("ctun1", "198.18.9.9", "fd00:2::1"), {{*tunnel::parse_ipv4("198.18.9.9")}, {}}},
        {open_request("ctun1", "198.19.4.4", "fd00:2::1"), {{*tunnel::parse_ipv4("198.19.4.4")}, {}}},
        {open_request("ctun1", "198.18.0.2", "fd00:1::1"), {{}, {*tunnel::parse_ipv6("fd00:1::1")}}},
    };
    for (const auto& c : cases) {
        auto got = ask(bob, c.request);
        // Held is a reply kind of its own, with the addresses in it, while the log line for the
        // same event reads as a refusal.
        EXPECT_EQ(got.reply, Reply{Reply::Held{c.held}});
        EXPECT_TRUE(got.fds.empty());
    }
    EXPECT_TRUE(has_line(helper,
                         "conn 2 uid 4001: open \"ctun1\": refused: Another user or program on this "
                         "computer already uses fd00:1::1"));
    EXPECT_FALSE(link_exists("ctun1"));
    // The same connection may use its own addresses again.
    auto second = ask(alice, open_request("ctun1", "198.18.0.1", "fd00:1::1"));
    // The name ctun1 is free as well: Bob's three failed openings did not reserve it.
    EXPECT_EQ(second.reply, Reply{Reply::Created{true}});
}

TEST(Helper, NineDevicesOfOneUserAcrossConnections) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    std::vector<tunnel::Fd> devices;
    for (int i = 0; i < 2; ++i) clients.push_back(connect_as(helper.socket_path(), ALICE));
    // Eight devices dealt in turn over two connections make four openings on each, just within the
    // limit of four a second.
    for (int i = 0; i < 8; ++i) {
        // Each connection keeps to addresses of its own.
        const std::string v4 = fmt::format("198.18.0.{}", 1 + i % 2);
        const std::string v6 = fmt::format("fd00:{}::1", 1 + i % 2);
        auto got = ask(clients[i % 2], open_request(fmt::format("ctun{}", i), v4.c_str(), v6.c_str()));
        ASSERT_EQ(got.reply, Reply{Reply::Created{true}}) << i;
        // The descriptors must stay open: the helper releases a device once its client has closed
        // it, and the count would fall below eight.
        devices.push_back(std::move(got.fds[0]));
    }
    // Asked on a third connection, whose openings are not yet rate limited.
    clients.push_back(connect_as(helper.socket_path(), ALICE));
    // A new name and unused addresses, so that nothing but the number of devices can be the reason
    // for the refusal.
    auto ninth = ask(clients[2], open_request("ctun8", "198.18.0.3", "fd00:3::1"));
    ASSERT_NE(refused(ninth.reply), nullptr);
    EXPECT_EQ(refused(ninth.reply)->kind, Kind::PermissionDenied);
    EXPECT_EQ(refused(ninth.reply)->message, "this user holds the most devices the helper allows");
}

TEST(Helper, TheNinthConnectionOfAUserIsClosedWhileAnotherUserIsAdmitted) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connect_as(helper.socket_path(), ALICE));
    auto ninth = connect_as(helper.socket_path(), ALICE);
    // The ninth gets no reply, just the end of the connection.
    EXPECT_TRUE(closed_by_helper(ninth));
    EXPECT_TRUE(has_line(helper, "uid 4000: too many connections"));
    auto bob = connect_as(helper.socket_path(), BOB);
    EXPECT_EQ(ask(bob, close_request("ctun0")).reply.value.index(), 2u);  // served: refused, not closed
    // Bob is number 9, so the refused connection before him used up no number.
    EXPECT_TRUE(helper.wait_line(
        [](const std::string& l) { return l.starts_with("conn 9 uid 4001 pid ") && l.ends_with(": connected"); }));
    // A session that ends gives its place back. The place is free only once
    // the ended session is wholly gone, a little after its closed line: a
    // connection made in between is still refused, so try again until admitted.
    clients.pop_back();
    EXPECT_TRUE(has_line(helper, "conn 8 uid 4000: closed, deleted []"));
    // Number 10 whatever the number of tries, because refused connections are not numbered.
    const auto admitted_line = [](const std::string& l) {
        return l.starts_with("conn 10 uid 4000 pid ") && l.ends_with(": connected");
    };
    std::vector<tunnel::Fd> attempts;
    // Each round first waits 100 ms for the line and then tries again, for about 5 s at most.
    // Refused tries stay in the vector but hold no place, since the helper has closed them.
    for (int i = 0; i < 50 && !helper.wait_line(admitted_line, 100ms); ++i)
        attempts.push_back(connect_as(helper.socket_path(), ALICE));
    ASSERT_TRUE(helper.wait_line(admitted_line));
    // back() on an empty vector is undefined, so this must hold before the next line.
    ASSERT_FALSE(attempts.empty());
    // The loop stops once the line shows, so the newest attempt is taken to be the admitted one;
    // its answer proves that it is served.
    EXPECT_EQ(ask(attempts.back(), close_request("ctun0")).reply.value.index(), 2u);
}

// The operator's tool, run as a user over the limit, says what the silent
// close means; with a place free again it is served.
TEST(Helper, TheToolExplainsAConnectionClosedAtTheLimit) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connect_as(helper.socket_path(), ALICE));
    // setpriv switches to Alice's uid, so the tool's connection counts with her eight. It wants to
    // be told what to do with the supplementary groups when the gid changes, hence --clear-groups.
    const std::string tool = fmt::format(
        "setpriv --reuid={0} --regid={0} --clear-groups {1} --socket {2} --no-wait "
        "open ctun0 198.18.0.1 fd00:1::1",
        ALICE, CORVANE_CTL_BINARY, helper.socket_path());
    // Status 1 and an explanation: the tool sees nothing but a connection that ended before any
    // reply.
    const auto over = support::sh(tool);
    EXPECT_EQ(over.status, 1) << over.err;
    EXPECT_THAT(over.err, HasSubstr("corvane-tunnel-ctl: no reply from the helper: it closed the connection before "
                                    "any reply, as it does with a connection over its limit of 8 per user and 64 "
                                    "in all"));
    clients.pop_back();
    ASSERT_TRUE(has_line(helper, "conn 8 uid 4000: closed, deleted []"));
    // The place is free a little after the closed line (see above).
    auto served = support::sh(tool);
    // Tries again just for the message about the missing reply, up to 20 times 50 ms apart. Any
    // other failure leaves the loop and shows in the checks below.
    for (int i = 0; i < 20 && served.err.find("no reply from the helper") != std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        served = support::sh(tool);
    }
    EXPECT_EQ(served.status, 0) << served.err;
    // The exact output covers both steps: the tool opened the device and, with --no-wait, closed
    // it again by itself.
    EXPECT_EQ(served.out, "opened ctun0 with 198.18.0.1 and fd00:1::1\nclosed ctun0\n");
}

TEST(Helper, SixtyFourConnectionsInAllThenNobodyElse) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    // Eight users with eight connections each, uids 5000 to 5007, reach 64 without anyone going
    // over the limit of eight per user.
    for (uid_t user = 0; user < 8; ++user)
        for (int i = 0; i < 8; ++i) clients.push_back(connect_as(helper.socket_path(), 5000 + user));
    // Waits until the last one is admitted, so that all 64 places are taken before the next
    // connection comes.
    ASSERT_TRUE(helper.wait_line([](const std::string& l) { return l.starts_with("conn 64 uid 5007 pid "); }));
    // Uid 6000 has no other connection, so the total must be what refuses it.
    auto refused_one = connect_as(helper.socket_path(), 6000);
    EXPECT_TRUE(closed_by_helper(refused_one));
    EXPECT_TRUE(has_line(helper, "uid 6000: too many connections"));
    // Refused connections take no number.
    clients.erase(clients.begin());
    EXPECT_TRUE(has_line(helper, "conn 1 uid 5000: closed, deleted []"));
    // The slot is given back right after the closed line is written, so a
    // connection made in between is still refused: try again until admitted.
    const auto admitted_line = [](const std::string& l) { return l.starts_with("conn 65 uid 6000 pid "); };
    std::vector<tunnel::Fd> attempts;
    for (int i = 0; i < 50 && !helper.wait_line(admitted_line, 100ms); ++i)
        attempts.push_back(connect_as(helper.socket_path(), 6000));
    EXPECT_TRUE(helper.wait_line(admitted_line));
}

TEST(Helper, AnIdleClientStaysConnected) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    std::this_thread::sleep_for(6s);  // past the 5 s receive timeout
    // The same connection as before the pause, with a request that needs the whole path to work,
    // not just an open socket.
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    EXPECT_EQ(opened.reply, Reply{Reply::Created{true}});
}

TEST(Helper, RoutesInstalledWithheldUnchangedAndLimited) {
    must("ip link add ctl0 type bridge && ip link set ctl0 up && ip route add 198.19.0.0/24 dev ctl0");
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto bob = connect_as(helper.socket_path(), BOB);
    auto a = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    auto b = ask(bob, open_request("ctun1", "198.18.0.2", "fd00:2::1"));

    EXPECT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.1", "198.18.1.2", "fd00:1::5"})).reply,
              Reply{Reply::Done{}});
    // The counts are of the addresses asked for, by family, followed by how many of them were held
    // back.
    EXPECT_TRUE(has_line(helper, "conn 1 uid 4000: routes \"ctun0\" v4 2 v6 1 held 0: ok"));
    // ip lists the two families separately. The filter on proto static leaves out routes the
    // kernel made itself, such as those for the device's own addresses.
    const auto listed =
        must("ip -o route show dev ctun0 proto static") + must("ip -o -6 route show dev ctun0 proto static");
    EXPECT_THAT(listed, HasSubstr("198.18.1.1"));
    EXPECT_THAT(listed, HasSubstr("198.18.1.2"));
    EXPECT_THAT(listed, HasSubstr("fd00:1::5"));
    // The same addresses in another order: the helper must compare them as a set and report the
    // request as unchanged.
    EXPECT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.2", "198.18.1.1", "fd00:1::5"})).reply,
              Reply{Reply::Done{}});
    EXPECT_TRUE(has_line(helper, "conn 1 uid 4000: routes \"ctun0\" v4 2 v6 1 held 0: unchanged"));

    // Bob asks for one of Alice's, one of the host's and one of his own.
    auto held = ask(bob, routes_request("ctun1", {"198.19.0.7", "198.18.1.1", "198.18.2.2"}));
    EXPECT_EQ(
        held.reply,
        (Reply{Reply::Held{tunnel::Held{{*tunnel::parse_ipv4("198.18.1.1"), *tunnel::parse_ipv4("198.19.0.7")}, {}}}}));
    // Partly granted and still ok: 3 asked for, 2 held, and the third is installed, as the next
    // check shows.
    EXPECT_TRUE(has_line(helper, "conn 2 uid 4001: routes \"ctun1\" v4 3 v6 0 held 2: ok"));
    EXPECT_THAT(must("ip -o route show dev ctun1 proto static"), HasSubstr("198.18.2.2"));
    EXPECT_THAT(must("ip -o route show dev ctun1 proto static"), testing::Not(HasSubstr("198.18.1.1")));

    // Four route changes a second; the fifth is refused with code 5.
    std::this_thread::sleep_for(1100ms);
    const auto same = routes_request("ctun0", {"198.18.1.1", "198.18.1.2", "fd00:1::5"});
    // Requests that change nothing use up the window too. The pause before them keeps Alice's two
    // earlier requests out of the count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(alice, same).reply, Reply{Reply::Done{}});
    // An empty list differs from what is installed, yet it is refused for its number in the
    // second, before its content matters.
    auto limited = ask(alice, routes_request("ctun0", {}));
    ASSERT_NE(refused(limited.reply), nullptr);
    EXPECT_EQ(refused(limited.reply)->kind, Kind::TimedOut);
    EXPECT_EQ(refused(limited.reply)->message, "Too many route changes in a second");
    EXPECT_TRUE(has_line(helper,
                         "conn 1 uid 4000: routes \"ctun0\" v4 0 v6 0 held 0: refused: Too many route "
                         "changes in a second"));
    // Open and close are never limited.
    auto extra = ask(alice, open_request("ctun2", "198.18.0.1", "fd00:1::1"));
    EXPECT_EQ(extra.reply, Reply{Reply::Created{true}});
    EXPECT_EQ(ask(alice, close_request("ctun2")).reply, Reply{Reply::Done{}});
    std::this_thread::sleep_for(1100ms);
    // Once the second has passed, the very request that was refused goes through: an empty list is
    // valid.
    EXPECT_EQ(ask(alice, routes_request("ctun0", {})).reply, Reply{Reply::Done{}});
}

TEST(Helper, ProtocolErrorsEndTheSessionAndDeleteItsDevices) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    // Raw bytes, sent without Request::encode, which reach the helper as a request of an unknown
    // kind.
    support::send_bytes(alice, tunnel::Bytes{1, 9, 0, 0});
    // The reply has to be read before closed_by_helper below, which would otherwise find these
    // bytes instead of the end.
    auto got = support::receive(alice);
    ASSERT_TRUE(got);
    ASSERT_NE(refused(got->reply), nullptr);
    EXPECT_EQ(refused(got->reply)->kind, Kind::Other);  // code 0
    EXPECT_EQ(refused(got->reply)->message, "a request has an unknown kind");
    EXPECT_TRUE(closed_by_helper(alice));
    EXPECT_TRUE(has_line(helper, "conn 1: protocol error: a request has an unknown kind"));
    // The device goes although the client still holds its descriptor in `opened`: the end of the
    // session is enough.
    EXPECT_TRUE(has_line(helper, "conn 1 uid 4000: closed, deleted [\"ctun0\"]"));
    EXPECT_FALSE(link_exists("ctun0"));
}

TEST(Helper, UnreadableMessagesEndTheSessionWithoutAReply) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    struct Case {
        tunnel::Bytes bytes;
        std::string line;
    };
    // The first is one byte over the longest message, 36,000 bytes; the second has no bytes at
    // all.
    const Case cases[] = {
        {tunnel::Bytes(36001, 1), "conn 1: read failed: a message is longer than MESSAGE_MAX"},
        {tunnel::Bytes{}, "conn 2: read failed: an empty message"},
    };
    for (const auto& c : cases) {
        // A fresh connection for each case, because the message ends its session; this is why the
        // lines say conn 1 and conn 2.
        auto alice = connect_as(helper.socket_path(), ALICE);
        support::send_bytes(alice, c.bytes);
        // Also proves that no reply came first, since an unread one would make this false.
        EXPECT_TRUE(closed_by_helper(alice)) << c.line;
        EXPECT_TRUE(has_line(helper, c.line)) << c.line;
    }
}

TEST(Helper, DescriptorsSentWithRequestsAreClosedAndNoneLeak) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    // One answered request before counting, so that whatever the helper opens for this session is
    // already open.
    ASSERT_EQ(ask(alice, close_request("ctun0")).reply.value.index(), 2u);
    const std::size_t before = helper.open_fds();
    for (int i = 0; i < 8; ++i) {
        // Splits the eight openings into two groups of four, so that the limit on openings does
        // not refuse the fifth.
        if (i == 4) std::this_thread::sleep_for(1s);  // four openings a second
        // The last argument is a descriptor sent along with the request: the client's own socket
        // here, standard input with the close. `opened` ends with each round and closes the
        // client's copy of the device.
        auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"), alice.get());
        ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
        ASSERT_EQ(ask(alice, close_request("ctun0"), 0).reply, Reply{Reply::Done{}});
    }
    // Equality catches a leak of either kind: a descriptor kept from each request would add up to
    // 16 over the eight rounds, and a device kept from each opening to 8.
    EXPECT_EQ(helper.open_fds(), before);
}

TEST(Helper, AClosedDeviceDescriptorIsReleasedWithinTwoSeconds) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.fds.size(), 1u);
    // Closes the device while the connection stays open, so the helper has to notice this without
    // being told.
    opened.fds.clear();
    // The wait is longer than the two seconds of the test's name, to leave room for a slow
    // machine.
    EXPECT_TRUE(has_line(helper, "released \"ctun0\": the node closed it", 3500ms));
    EXPECT_FALSE(link_exists("ctun0"));
    // The connection no longer owns the device, so a late close is refused like one for a device
    // it had not opened.
    auto closed = ask(alice, close_request("ctun0"));
    ASSERT_NE(refused(closed.reply), nullptr);
    EXPECT_EQ(refused(closed.reply)->message, "this connection did not open that device");
}

TEST(Helper, ADeviceItsClientMadePersistentGoesWhenTheClientClosesIt) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    // The one that stays open: it shows that the helper tells a persistent device still in use
    // from an abandoned one. The two have separate names and addresses so that each can be checked
    // alone.
    auto kept = ask(alice, open_request("ctunkept", "198.18.0.2", "fd00:2::1"));
    auto opened = ask(alice, open_request("ctunp", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.fds.size(), 1u);
    ASSERT_EQ(kept.fds.size(), 1u);
    // Both made persistent by the client; only one is closed.
    ASSERT_EQ(::ioctl(opened.fds[0].get(), TUNSETPERSIST, 1UL), 0);
    ASSERT_EQ(::ioctl(kept.fds[0].get(), TUNSETPERSIST, 1UL), 0);
    // A persistent tun device outlives its last descriptor, so the kernel will not remove this
    // link: it disappears only if the helper deletes it.
    opened.fds.clear();
    EXPECT_TRUE(helper.wait_line("released \"ctunp\": the node closed it", 4500ms));
    EXPECT_FALSE(link_exists("ctunp"));
    std::this_thread::sleep_for(2500ms);  // another pass or more
    EXPECT_TRUE(link_exists("ctunkept")) << "its descriptor still holds it";
    // With 0 ms this looks at what is already written; the pause above gave the helper its time.
    EXPECT_FALSE(has_line(helper, "released \"ctunkept\": the node closed it", 0ms));
    auto closed = ask(alice, close_request("ctunp"));
    ASSERT_NE(refused(closed.reply), nullptr);
    EXPECT_EQ(refused(closed.reply)->message, "this connection did not open that device");
}

TEST(Helper, StopSignalsDeleteEverythingAndRemoveTheSocket) {
    // This test leaves the firewall handling on, so the system bus is started first, as in the
    // first test.
    support::system_bus();
    // Two rounds, each with a fresh helper: SIGTERM with two devices open, and SIGINT with none,
    // which covers the empty list in the last line.
    for (int signal : {SIGTERM, SIGINT}) {
        RunningHelper helper({"--no-resolved"});
        auto alice = connect_as(helper.socket_path(), ALICE);
        std::vector<tunnel::Fd> devices;
        if (signal == SIGTERM) {
            for (const char* name : {"ctun0", "ctun1"}) {
                auto opened = ask(alice, open_request(name, "198.18.0.1", "fd00:1::1"));
                ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
                // Kept until after the stop, so that the devices are deleted by the stop and not
                // released earlier as closed by their client.
                devices.push_back(std::move(opened.fds.at(0)));
            }
        }
        EXPECT_EQ(helper.stop(signal), 0);
        const auto lines = helper.lines();
        const auto stop = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.starts_with("stopping on signal"); });
        ASSERT_NE(stop, lines.end());
        // The order in which the two devices are deleted is not fixed, so either listing passes.
        if (signal == SIGTERM)
            EXPECT_TRUE(*stop == "stopping on signal 15, deleted [\"ctun0\", \"ctun1\"]" ||
                        *stop == "stopping on signal 15, deleted [\"ctun1\", \"ctun0\"]")
                << *stop;
        else
            EXPECT_EQ(*stop, "stopping on signal 2, deleted []");
        EXPECT_FALSE(link_exists("ctun0"));
        EXPECT_FALSE(link_exists("ctun1"));
        // The socket file must go too, in both rounds, so that a later start finds the path free.
        EXPECT_FALSE(std::filesystem::exists(helper.socket_path()));
    }
}

TEST(Helper, AStaleSocketIsReplacedAndALiveOneIsNot) {
    support::TempDir dir;
    // Alice connects as another user and has to be able to pass through the directory to reach the
    // socket.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string path = (dir / "helper.sock").string();
    {
        RunningHelper first({"--no-resolved", "--no-firewall", "--socket", path});
        // SIGKILL cannot be caught, so the helper has no chance to clean up and its socket file
        // stays behind with nobody listening.
        first.stop(SIGKILL);
    }
    // The premise of the test: without the leftover file, the next start would have nothing to
    // replace.
    ASSERT_TRUE(std::filesystem::exists(path));
    RunningHelper helper({"--no-resolved", "--no-firewall", "--socket", path});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Read and write for everyone, since connecting to a Unix socket needs write permission on it.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto alice = connect_as(path, ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});

    // With false as the second argument the helper is one expected to exit by itself, as in the
    // tests below that wait for its status.
    RunningHelper second({"--no-resolved", "--no-firewall", "--socket", path}, false);
    EXPECT_EQ(second.wait(), 1);
    const auto lines = second.lines();
    // A single line: the second helper gave up at the socket and did nothing else worth a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith("cannot listen at " + path + ": "));
    EXPECT_TRUE(link_exists("ctun0"));  // nothing swept
}

// Started without CAP_NET_ADMIN (as a user might start it by hand), the helper
// says so and stops before it binds or sweeps anything.
TEST(Helper, WithoutNetAdminItSaysSoAndStops) {
    // A leftover that a sweep would remove, so its survival shows that the helper stopped before
    // sweeping.
    must("ip tuntap add mode tun name ctun3");
    // When root executes a program, it gains the capabilities of its inheritable and bounding sets
    // together, so net_admin has to be missing from both or the helper would get it back.
    const std::vector<std::string> without = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"};
    // Both ways of starting, to serve and to sweep, must make the same check first.
    for (const auto& args : {std::vector<std::string>{"--no-resolved"}, std::vector<std::string>{"--sweep"}}) {
        RunningHelper helper(args, false, without);
        EXPECT_EQ(helper.wait(), 1) << args[0];
        EXPECT_THAT(
            helper.lines(),
            testing::ElementsAre("cannot manage network devices: the helper lacks CAP_NET_ADMIN; start it as root"))
            << args[0];
        EXPECT_FALSE(std::filesystem::exists(helper.socket_path())) << args[0];
        EXPECT_TRUE(link_exists("ctun3")) << args[0];
    }
}

// The binary itself on a command line it refuses (the unit tier has every such
// line): the usage, status 2, and nothing bound.
TEST(Helper, AWrongCommandLineGetsTheUsageAndStatusTwo) {
    RunningHelper helper({"--bogus"}, false);
    // Status 2 sets a wrong command line apart from a start that failed, which gives 1.
    EXPECT_EQ(helper.wait(), 2);
    // Exactly these two lines, so nothing was attempted before or after the complaint.
    EXPECT_THAT(helper.lines(),
                testing::ElementsAre(
                    "corvane-tunnel-helper: unknown argument --bogus",
                    "usage: corvane-tunnel-helper [--socket <path>] [--no-firewall] [--no-resolved] [--sweep]"));
    EXPECT_FALSE(std::filesystem::exists(helper.socket_path()));
}

TEST(Helper, SweepAloneRemovesLeftoversAndExits) {
    // Two tun devices with names the helper could have given, and a bridge whose name begins the
    // same way but has a hyphen, which the naming rule does not allow.
    must("ip tuntap add mode tun name ctun3 && ip tuntap add mode tun name ctunab12 && ip link add ctun-x type bridge");
    // Someone else's bridge that happens to carry the responder link's name.
    must("ip link add ctundns type bridge && ip addr add 10.9.0.1/24 dev ctundns");
    RunningHelper helper({"--sweep", "--no-firewall"}, false);
    // With --sweep the helper ends by itself with status 0 instead of going on to serve.
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_THAT(helper.lines(), testing::ElementsAre("the host firewall is left alone (--no-firewall)",
                                                     "swept the tunnel devices and firewall rules this helper leaves"));
    EXPECT_FALSE(link_exists("ctun3"));
    EXPECT_FALSE(link_exists("ctunab12"));
    EXPECT_TRUE(link_exists("ctun-x"));
    // The name ctundns would fit the rule for tunnel devices, yet this bridge must survive with
    // its address: a matching name is not proof of ownership.
    EXPECT_THAT(must("ip -o -4 addr show dev ctundns"), HasSubstr("10.9.0.1/24"));
}

TEST(Helper, ATunnelDeviceDropsPacketsWithForgedSources) {
    // A service on another link, reached through the host's weak host model.
    must(
        "ip link add lan0 type veth peer name lan1 && ip link set lan1 up && ip link set lan0 up && "
        "ip addr add 192.0.2.1/24 dev lan0");
    const support::UdpService service("192.0.2.1", 9999);

    RunningHelper helper({"--no-resolved", "--no-firewall"});
    auto alice = connect_as(helper.socket_path(), ALICE);
    auto opened = ask(alice, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    ASSERT_EQ(ask(alice, routes_request("ctun0", {"198.18.1.7"})).reply, Reply{Reply::Done{}});
    const tunnel::Fd& tun = opened.fds.at(0);
    // Value 1 is the strict check: a packet is accepted if the best route back to its source
    // leaves by the device it came in on.
    EXPECT_EQ(support::read_file("/proc/sys/net/ipv4/conf/ctun0/rp_filter"), "1\n");

    struct Case {
        const char* source;
        const char* payload;
        bool arrives;
    };
    const Case cases[] = {
        {"198.18.1.7", "routed", true},       // routed through the tunnel
        {"192.0.2.99", "neighbour", false},   // a neighbour's address on lan0
        {"203.0.113.5", "elsewhere", false},  // routed nowhere but the default (there is none)
    };
    for (const auto& c : cases) {
        // Each packet has a payload of its own, so one that arrives late cannot be taken for
        // another.
        const auto packet = support::udp4_packet(c.source, "192.0.2.1", 9999, c.payload);
        // What is written to the descriptor enters the host as if it had been received on ctun0,
        // which is how a client could try a forged source.
        ASSERT_EQ(::write(tun.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
        EXPECT_EQ(service.arrived(c.payload), c.arrives) << c.source;
    }
    // The same forged packet does arrive once the filter is off: the drop was the filter's.
    must("echo 0 > /proc/sys/net/ipv4/conf/ctun0/rp_filter && echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter");
    // The neighbour's address again, with a new payload, so its arrival cannot be confused with
    // the packet dropped before.
    const auto forged = support::udp4_packet("192.0.2.99", "192.0.2.1", 9999, "unfiltered");
    ASSERT_EQ(::write(tun.get(), forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    EXPECT_TRUE(service.arrived("unfiltered"));
}

}  // namespace
