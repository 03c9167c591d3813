// Hostile clients against the whole helper: oversized, truncated and
// descriptor-laden messages, a thousand connections that open and close at
// once, and a client that never reads its replies. Whatever they do, the
// helper keeps serving everyone else and keeps no descriptor or thread of theirs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "e2e.hpp"
#include "seqpacket.hpp"

namespace {

using namespace e2e;
using testing::StartsWith;

// Waits (at most 10 s) until the helper is back to `fds` descriptors and `threads` threads.
bool settles_at(RunningHelper& helper, std::size_t fds, std::size_t threads) {
    for (int i = 0; i < 100; ++i) {
        if (helper.open_fds() == fds && support::status_field(helper.pid(), "Threads:") == threads) return true;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "descriptors " << helper.open_fds() << " (were " << fds << "), threads "
                  << support::status_field(helper.pid(), "Threads:") << " (were " << threads << ")";
    return false;
}

// One request and its end, so that every thread of a serving helper runs:
// the descriptors and threads counted afterwards are its resting state.
void warm_up(RunningHelper& helper) {
    auto socket = tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s);
    ASSERT_TRUE(socket);
    const tunnel::Bytes close_ctun0 = {0x01, 0x03, 0x00, 0x06, 0x05, 'c', 't', 'u', 'n', '0'};
    ASSERT_TRUE(socket->send(close_ctun0));
    ASSERT_TRUE(socket->recv());
    *socket = tunnel::seqpacket::Socket(tunnel::Fd());
    ASSERT_TRUE(helper.wait_line("conn 1 uid 0: closed, deleted []"));
    ASSERT_TRUE(helper.wait_line("answering .corvane names at 127.83.72.1 port 53"));
    // The session writes its last line just before its thread ends.
    std::this_thread::sleep_for(300ms);
}

// Bob opens and closes a device: the helper still serves others.
void others_are_served(RunningHelper& helper, const std::string& device) {
    auto bob = connect_as(helper.socket_path(), BOB);
    auto opened = ask(bob, open_request(device, "198.18.1.1", "fd00:b::1"));  // its descriptor keeps it
    EXPECT_EQ(opened.reply, Reply{Reply::Created{true}});
    EXPECT_EQ(ask(bob, close_request(device)).reply, Reply{Reply::Done{}});
}

// Whether the helper ended this connection (a read sees its end within 10 s).
bool ended(const tunnel::Fd& socket) {
    auto got = support::receive(socket, 10s);
    return !got;
}

// Sends one message carrying `count` descriptors of /dev/null.
void send_with_fds(const tunnel::Fd& socket, const tunnel::Bytes& bytes, int count) {
    std::vector<tunnel::Fd> held;
    std::vector<int> raw;
    for (int i = 0; i < count; ++i) {
        held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw.push_back(held.back().get());
    }
    iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * raw.size()));
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (!raw.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * raw.size());
        std::memcpy(CMSG_DATA(header), raw.data(), sizeof(int) * raw.size());
    }
    ASSERT_EQ(::sendmsg(socket.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(SystemHostile, OversizedTruncatedAndLadenMessagesEndOnlyTheirOwnConnection) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    warm_up(helper);
    const auto fds = helper.open_fds();
    const auto threads = support::status_field(helper.pid(), "Threads:");

    struct Case {
        std::string what;
        tunnel::Bytes bytes;
        int descriptors;
        std::string line;  // after "conn {n}: "
        std::optional<Reply> reply;
    };
    tunnel::Bytes oversized(tunnel::seqpacket::MESSAGE_MAX + 1, 0);
    oversized[0] = 1;
    // A Close whose name claims 5 bytes and brings 2.
    const tunnel::Bytes truncated = {0x01, 0x03, 0x00, 0x03, 0x05, 'c', 't'};
    // A Close of ctun0 with a byte too many.
    const tunnel::Bytes trailing = {0x01, 0x03, 0x00, 0x07, 0x05, 'c', 't', 'u', 'n', '0', 0x00};
    const tunnel::Bytes close_ctun0 = {0x01, 0x03, 0x00, 0x06, 0x05, 'c', 't', 'u', 'n', '0'};
    const Case cases[] = {
        {"over MESSAGE_MAX", oversized, 0, "read failed: a message is longer than MESSAGE_MAX", std::nullopt},
        {"truncated", truncated, 0, "protocol error: a message ends inside a field",
         Reply{Reply::Refused{Kind::Other, "a message ends inside a field"}}},
        {"trailing byte", trailing, 3, "protocol error: a message has bytes after its last field",
         Reply{Reply::Refused{Kind::Other, "a message has bytes after its last field"}}},
        {"more descriptors than the helper takes", close_ctun0, 40,
         "read failed: a message carries more than 12 descriptors", std::nullopt},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        auto alice = connect_as(helper.socket_path(), ALICE);
        send_with_fds(alice, c.bytes, c.descriptors);
        if (c.reply) {
            auto got = support::receive(alice, 10s);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->reply, *c.reply);
        }
        EXPECT_TRUE(ended(alice));
        EXPECT_TRUE(helper.wait_line(fmt::format("conn {}: {}", n, c.line)));
        others_are_served(helper, "ctun1");
        ++n;  // Bob's connection
        EXPECT_TRUE(settles_at(helper, fds, threads));
    }

    // A flood of requests that each bring a descriptor: all closed, none kept.
    auto alice = connect_as(helper.socket_path(), ALICE);
    for (int i = 0; i < 200; ++i) {
        send_with_fds(alice, close_ctun0, 10);
        auto got = support::receive(alice, 10s);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->reply,
                  (Reply{Reply::Refused{Kind::PermissionDenied, "this connection did not open that device"}}));
    }
    alice = tunnel::Fd();
    EXPECT_TRUE(settles_at(helper, fds, threads));
}

TEST(SystemHostile, AThousandConnectAndCloseCycles) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    warm_up(helper);
    const auto fds = helper.open_fds();
    const auto threads = support::status_field(helper.pid(), "Threads:");
    for (int i = 0; i < 1000; ++i) {
        // The helper's lines go to a pipe that only this test empties: a full
        // pipe would hold the helper's accept loop, not the helper's fault.
        if (i % 50 == 0) (void)helper.lines();
        auto socket = tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s);
        ASSERT_TRUE(socket) << i << ": " << socket.error().text;
        if (i % 2) continue;  // every other one is closed at once, unread
        const tunnel::Bytes close_ctun0 = {0x01, 0x03, 0x00, 0x06, 0x05, 'c', 't', 'u', 'n', '0'};
        // A connection over root's 8 at once is closed by the helper unread.
        (void)socket->send(close_ctun0);
    }
    // Root is one user like any other: connections beyond its 8 at once are
    // refused, the rest served; either way each is logged and nothing stays.
    EXPECT_TRUE(helper.wait_line(
        [](const std::string& l) { return l.starts_with("conn ") && l.find(": closed, deleted []") != l.npos; }, 10s));
    EXPECT_TRUE(settles_at(helper, fds, threads));
    others_are_served(helper, "ctun1");
    // The refusals of a second after its first are counted on one line that
    // comes once the second is over.
    std::this_thread::sleep_for(1100ms);
    const auto lines = helper.lines();
    long refused = 0;
    for (const auto& l : lines) {
        static const std::string first = ": too many connections", more = ": too many connections: ";
        if (auto at = l.find(more); at != l.npos)
            refused += std::stol(l.substr(at + more.size()));
        else if (l.find(first) != l.npos)
            ++refused;
    }
    const auto served =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(": connected") != l.npos; });
    EXPECT_EQ(served + refused, 1002) << "every connection was admitted or refused, and logged";
}

TEST(SystemHostile, AClientThatNeverReadsItsRepliesIsDroppedAndOthersAreServed) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    warm_up(helper);
    const auto fds = helper.open_fds();
    const auto threads = support::status_field(helper.pid(), "Threads:");
    auto mute = connect_as(helper.socket_path(), ALICE);
    const tunnel::Bytes close_ctun0 = {0x01, 0x03, 0x00, 0x06, 0x05, 'c', 't', 'u', 'n', '0'};
    // Requests until the helper stops taking them: its replies pile up unread.
    std::size_t sent = 0;
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        if (::send(mute.get(), close_ctun0.data(), close_ctun0.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            ++sent;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(1ms);
        } else {
            break;
        }
    }
    ASSERT_GT(sent, 100u);
    // While the helper waits for the mute client to read, Bob is served.
    others_are_served(helper, "ctun1");
    auto failed = helper.wait_line([](const std::string& l) { return l.starts_with("conn 2: reply failed: "); }, 20s);
    ASSERT_TRUE(failed);
    EXPECT_THAT(*failed, StartsWith("conn 2: reply failed: Resource temporarily unavailable"));
    const auto lines = helper.lines();
    const auto bob_opened = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.starts_with("conn 3 uid 4001: open"); });
    const auto dropped = std::find(lines.begin(), lines.end(), *failed);
    EXPECT_LT(bob_opened, dropped) << "Bob was served while the helper waited on the mute client";
    EXPECT_TRUE(helper.wait_line("conn 2 uid 4000: closed, deleted []"));
    mute = tunnel::Fd();
    EXPECT_TRUE(settles_at(helper, fds, threads));
}

}  // namespace
