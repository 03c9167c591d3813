// The resolver keeper cycle by cycle, against the real systemd-resolved and
// the real listeners at 127.83.72.1 port 53 in the test's own namespaces, and
// against a stand-in busctl for what the real one will not do on demand.
#include "resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "resolved_fixture.hpp"
#include "resolver_support.hpp"
#include "stderr_capture.hpp"
#include "support.hpp"

namespace helper {

struct KeeperProbe {
    static bool listening(const Keeper& keeper) { return keeper.listeners_.has_value(); }
    static const std::optional<std::string>& link_state(const Keeper& keeper) { return keeper.link_state_; }
};

namespace {

using namespace std::chrono_literals;
using support::must;
using Lines = std::vector<std::string>;

using support::ANSWERING;
// Said when the settings were applied to the link, not on each good cycle, so its absence shows
// that a step found nothing to do.
const std::string GOES_TO = "resolved: .corvane goes to 127.83.72.1 through ctundns";
// The part after "busctl: " is the real busctl's own message, so this text depends on its wording.
const std::string NOT_ON_BUS =
    "systemd-resolved is not on the bus, so names are not answered and port 53 at 127.83.72.1 is free: busctl: Call "
    "failed: Could not get PID of name 'org.freedesktop.resolve1': no such name";

using Stderr = support::StderrCapture;

// Binds a socket of the type to 127.83.72.1 port 53; the socket, or -1.
int take_port(int type) {
    // Close-on-exec, as the tests start programs while the socket is open; one that inherited it
    // could hold the port after the close here.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(LISTEN_ADDRESS.value());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Free means that both UDP and TCP can be bound. A failure sticks in `free`, but the loop goes on,
// and each socket that was bound is closed at once so that the probe does not take the port
// itself.
bool port_free() {
    bool free = true;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = take_port(type);
        free = free && fd >= 0;
        if (fd >= 0) ::close(fd);
    }
    return free;
}

bool answers(const support::Run& run) {
    return run.status == 0 && run.out.find("a.b.corvane: 198.18.0.7") != std::string::npos;
}

// Members are initialised in the order they are declared, so `answering` must stay above `keeper`,
// whose constructor is given it.
struct Keeping {
    Keeping(bool use_resolved) : keeper(support::one_name(), answering, use_resolved) {}
    Flag answering = std::make_shared<std::atomic<bool>>(false);
    Keeper keeper;
};

TEST(NoResolved, OnlyHoldsTheListeners) {
    support::standin("/usr/bin", "busctl", "#!/bin/sh\ntouch /run/busctl-ran\nexit 1\n");
    Stderr err;
    Keeping k(false);
    EXPECT_EQ(k.keeper.step(), 3600s);
    EXPECT_EQ(err.lines(), Lines{ANSWERING});
    EXPECT_TRUE(KeeperProbe::listening(k.keeper));
    EXPECT_EQ(k.keeper.step(), 3600s);
    EXPECT_EQ(err.lines(), Lines{});
    EXPECT_FALSE(*k.answering);
    EXPECT_FALSE(std::filesystem::exists("/run/busctl-ran"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/ctundns"));
    EXPECT_EQ(must("dig +short +tries=1 +time=2 @127.83.72.1 a.b.corvane A"), "198.18.0.7\n");
    EXPECT_EQ(must("dig +short +tcp +tries=1 +time=2 @127.83.72.1 a.b.corvane A"), "198.18.0.7\n");
}

TEST(NoResolved, ABindFailureIsSaidOncePerText) {
    Stderr err;
    Keeping k(false);
    // Taking UDP alone is enough to make the whole step fail.
    const int taken = take_port(SOCK_DGRAM);
    ASSERT_GE(taken, 0);
    const std::string failed =
        "names are not answered: cannot listen at 127.83.72.1 port 53, trying again every 10 s: ";
    EXPECT_EQ(k.keeper.step(), 10s);
    EXPECT_EQ(k.keeper.step(), 10s);
    EXPECT_EQ(err.lines(), Lines{failed + "Address already in use (os error 98)"});

    // The address itself is gone: another error, so the line again.
    must("ip addr del 127.0.0.1/8 dev lo");
    EXPECT_EQ(k.keeper.step(), 10s);
    EXPECT_EQ(k.keeper.step(), 10s);
    EXPECT_EQ(err.lines(), Lines{failed + "Cannot assign requested address (os error 99)"});

    must("ip addr add 127.0.0.1/8 dev lo");
    EXPECT_EQ(k.keeper.step(), 10s);
    // The same text as the first time, yet said again: a line is held back only when it equals the
    // one said last. The port is still held by `taken`.
    EXPECT_EQ(err.lines(), Lines{failed + "Address already in use (os error 98)"});
    ::close(taken);
    EXPECT_EQ(k.keeper.step(), 3600s);
    EXPECT_EQ(err.lines(), Lines{ANSWERING});
    EXPECT_FALSE(*k.answering);
}

TEST(RealResolved, SetsUpTheLinkAndAnswersThroughIt) {
    support::dummy_ip();
    support::resolved_up();
    Stderr err;
    Keeping k(true);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(k.keeper.step(), 3s);
    support::Run answer;
    for (int i = 0; i < 100 && !answers(answer = support::query_one_name()); ++i) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answers(answer)) << answer.out << answer.err;
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("first step to resolvectl query answering: %.1f ms\n", ms);
    RecordProperty("first_step_to_answer_ms", fmt::format("{:.1f}", ms));
    EXPECT_EQ(err.lines(), (Lines{ANSWERING, GOES_TO}));
    EXPECT_TRUE(*k.answering);

    // Quiet cycles only look.
    const auto state = KeeperProbe::link_state(k.keeper);
    ASSERT_TRUE(state);
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(KeeperProbe::link_state(k.keeper), state);
    EXPECT_EQ(err.lines(), Lines{});

    // A plain restart keeps the link's settings: nothing to do.
    support::resolved_down();
    support::resolved_up();
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(err.lines(), Lines{});
    EXPECT_TRUE(answers(support::query_one_name()));

    // Restarted without its saved link state: applied again.
    support::resolved_down();
    must("rm -rf /run/systemd/resolve/netif");
    support::resolved_up();
    EXPECT_FALSE(answers(support::query_one_name()));
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(err.lines(), Lines{GOES_TO});
    EXPECT_TRUE(*k.answering);
    EXPECT_TRUE(answers(support::query_one_name()));
}

TEST(RealResolved, StoppedFreesThePortAndIsSetUpAgainWhenBack) {
    support::dummy_ip();
    support::resolved_up();
    Stderr err;
    Keeping k(true);
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(err.lines(), (Lines{ANSWERING, GOES_TO}));

    // One miss is forgiven: the listeners stay, nothing is said.
    support::resolved_down();
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_FALSE(*k.answering);
    EXPECT_TRUE(KeeperProbe::listening(k.keeper));
    EXPECT_FALSE(port_free());
    EXPECT_EQ(err.lines(), Lines{});

    EXPECT_EQ(k.keeper.step(), 30s);
    EXPECT_FALSE(KeeperProbe::listening(k.keeper));
    EXPECT_TRUE(port_free());
    EXPECT_EQ(KeeperProbe::link_state(k.keeper), std::nullopt);
    EXPECT_EQ(err.lines(), Lines{NOT_ON_BUS});
    EXPECT_EQ(k.keeper.step(), 30s);
    EXPECT_EQ(k.keeper.step(), 30s);
    EXPECT_EQ(err.lines(), Lines{});
    EXPECT_FALSE(*k.answering);

    support::resolved_up();
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(err.lines(), (Lines{ANSWERING, GOES_TO}));
    EXPECT_TRUE(*k.answering);
    EXPECT_TRUE(answers(support::query_one_name()));

    // Gone again: the line again, as the situation is new.
    support::resolved_down();
    EXPECT_EQ(k.keeper.step(), 3s);
    EXPECT_EQ(k.keeper.step(), 30s);
    EXPECT_EQ(err.lines(), Lines{NOT_ON_BUS});
}

TEST(FakeResolved, AFailingCheckIsSaidOnceAndLookedAtEvery3s) {
    support::dummy_ip();
    // systemd-resolved's process in a network namespace of its own.
    const std::string other = must("unshare --net sleep 600 >/dev/null 2>&1 & echo $!");
    // $! is known before unshare has done its work. Until the two namespace links differ, the
    // process still shares this test's network and the check would see the same interfaces.
    must("for i in $(seq 200); do [ \"$(readlink /proc/" + other.substr(0, other.size() - 1) +
         "/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ] && exit 0; sleep 0.01; done; exit 1");
    // Answers any call with the process id. `other` still has its newline, which ends the script's
    // line.
    support::standin("/usr/bin", "busctl", "#!/bin/sh\necho u " + other);
    Stderr err;
    Keeping k(true);
    for (int i = 0; i < 3; ++i) {
        // 3 s and not 30: systemd-resolved is on the bus, only the check fails. Three equal
        // failures give one line.
        EXPECT_EQ(k.keeper.step(), 3s);
        EXPECT_FALSE(*k.answering);
    }
    EXPECT_EQ(err.lines(),
              (Lines{ANSWERING,
                     "resolved: names are not set up: systemd-resolved sees other network interfaces than the helper, "
                     "so it runs in another network namespace"}));
}

}  // namespace
}  // namespace helper
