#include "notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <cstddef>
#include <string>

#include "fd.hpp"
#include "support.hpp"

namespace helper::notify {
namespace {

// The name part of an address: a path, or "@" and the abstract name.
std::string shown(const Address& a) {
    // `size` also covers the family field, so taking off the offset of sun_path leaves the name's
    // bytes: 20 for "/run/systemd/notify", which is 19 characters and the NUL.
    const std::size_t length = a.size - offsetof(sockaddr_un, sun_path);
    if (a.addr.sun_path[0] == '\0') return "@" + std::string(a.addr.sun_path + 1, length - 1);
    EXPECT_EQ(a.addr.sun_path[length - 1], '\0') << "a path ends with its NUL";
    return std::string(a.addr.sun_path, length - 1);
}

TEST(Notify, Addresses) {
    struct Case {
        // A std::string carries its own length, so the case with a NUL inside reaches `address`
        // with all 8 bytes instead of ending at "/run/a".
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"/run/systemd/notify", true},
        {"@/org/freedesktop/systemd1/notify/42", true},
        {"/" + std::string(106, 'a'), true},   // 107 bytes and the NUL fill sun_path
        {"/" + std::string(107, 'a'), false},  // no room for the NUL
        {"@" + std::string(107, 'a'), true},   // an abstract name needs no NUL
        {"@" + std::string(108, 'a'), false},
        {"", false},
        {"@", false},
        {"/", false},
        {"run/systemd/notify", false},
        {"vsock:2:1234", false},
        {std::string("/run/a\0b", 8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = address(c.value);
        ASSERT_EQ(got.has_value(), c.accepted);
        if (got) {
            // Turning the address back into text checks the bytes and the size together, for both
            // kinds of name.
            EXPECT_EQ(shown(*got), c.value);
        }
    }
}

// A datagram socket like the service manager's, bound at `where`.
tunnel::Fd listening(const std::string& where) {
    const auto a = address(where);
    EXPECT_TRUE(a);
    tunnel::Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->size), 0);
    return s;
}

std::string received(const tunnel::Fd& s) {
    pollfd p{s.get(), POLLIN, 0};
    // A datagram that never comes gives "(nothing)" after two seconds and fails the comparison,
    // where a bare recv would block the test.
    if (::poll(&p, 1, 2000) != 1) return "(nothing)";
    char buffer[64];
    const auto n = ::recv(s.get(), buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Notify, SendsOneDatagramToAPathOrAnAbstractName) {
    support::TempDir dir;
    const std::string path = (dir / "notify").string();
    // The process id keeps two runs at the same time apart: abstract names have no directory of
    // their own and are shared across the network namespace.
    const std::string abstract = "@corvane-notify-test-" + std::to_string(::getpid());
    for (const auto& where : {path, abstract}) {
        SCOPED_TRACE(where);
        auto manager = listening(where);
        ::setenv("NOTIFY_SOCKET", where.c_str(), 1);
        // Both messages are sent before either is read; the socket queues them, and the two reads
        // show that they stay separate and in order.
        ASSERT_TRUE(send("READY=1"));
        ASSERT_TRUE(send("WATCHDOG=1"));
        EXPECT_EQ(received(manager), "READY=1");
        EXPECT_EQ(received(manager), "WATCHDOG=1");
    }
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, NothingWithoutTheVariableAndErrorsForABadOne) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(send("READY=1"));

    support::TempDir dir;
    ::setenv("NOTIFY_SOCKET", "relative/notify", 1);
    auto bad = send("READY=1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "NOTIFY_SOCKET is not a Unix socket address");
    ::setenv("NOTIFY_SOCKET", (dir / "missing").c_str(), 1);
    // The directory exists but nothing is bound at that path, so sendto fails with ENOENT, which
    // has to arrive as NotFound.
    bad = send("READY=1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, tunnel::Kind::NotFound);
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, TheWatchdogIsToldThreeTimesWithinItsTimeAndAtLeastEveryTwoSeconds) {
    using namespace std::chrono_literals;
    const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, 2000ms},
        {"", 2000ms},
        {"300000000", 2000ms},
        {"10000000", 2000ms},
        {"3000000", 1000ms},
        {"30000", 10ms},
        {"1", 10ms},
        {"0", 2000ms},
        {"12x", 2000ms},
        {"-5", 2000ms},
        {"99999999999999999999", 2000ms},
    };
    for (const auto& [usec, every] : cases) EXPECT_EQ(watchdog_every(usec), every) << usec.value_or("(unset)");
}

}  // namespace
}  // namespace helper::notify
