// The session's rate limit, refusals and note suffix, the connection limits,
// the accept back-off, the lines of refused connections and the order in which
// the table lock is handed over: the pieces of serving that need no socket.
#include "serve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "admission.hpp"
#include "session.hpp"
#include "shared.hpp"
#include "support.hpp"
#include "turn_lock.hpp"

namespace helper {

// Lets the tests see who is queued, so that they can wait until a thread has really joined the
// queue instead of sleeping for a guessed time.
struct TurnLockProbe {
    // How many wait for the lock now.
    static std::size_t waiting(TurnLock& lock) {
        // This inner mutex guards the queue and is not the turn itself, so the count can be taken
        // while a test holds the TurnLock.
        std::lock_guard guard(lock.lock_);
        std::size_t count = 0;
        // Waiters are kept per party, so the total is the sum over all parties in the rotation.
        for (const auto& party : lock.rotation_) count += party.waiters.size();
        return count;
    }
};

namespace {

using namespace std::chrono_literals;
using tunnel::Kind;
using tunnel::wire::Reply;
using Instant = std::chrono::steady_clock::time_point;

// A place for a connection of `uid`, as the accept loop asks for it.
std::optional<Slot> admit(const std::shared_ptr<Shared>& shared, std::uint32_t uid) {
    // The uid is turned into its account first, as admit_connection does, so a sub-uid takes a
    // place of its owner.
    return admit_account(shared, shared->accounts.account(uid));
}

// The second slides. At 1000 ms the turn of 0 ms drops out and leaves 100, 200 and 300, so a
// fourth fits; at 1050 ms the oldest is only 950 ms old. Had the refusals at 400 and 999 ms been
// stored, the request at 1000 ms would have been refused too.
TEST(TakeTurn, FourPerSecondAndTheRefusedOnesDoNotCount) {
    // A made-up instant is enough, because take_turn is given the time and reads no clock; the
    // test never sleeps.
    const Instant t0 = Instant{} + 100s;
    Window window;
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
    };
    const Step steps[] = {
        {0ms, true},     {100ms, true},  {200ms, true},  {300ms, true},  {400ms, false},
        {999ms, false},  // still four within the second
        {1000ms, true},  // the first has aged out exactly at one second
        {1050ms, false}, {1100ms, true}, {1200ms, true}, {1300ms, true}, {1301ms, false},
    };
    for (const auto& step : steps) EXPECT_EQ(take_turn(window, t0 + step.at), step.allowed) << step.at.count();
}

// Only the front of the window is examined. It lies 3 s after the instant asked about, so the
// dropping stops there, the three entries behind it stay although they are 2 s old, and the window
// still counts four.
TEST(TakeTurn, AnInstantAfterNowStopsTheDropping) {
    const Instant t0 = Instant{} + 100s;
    Window window = {t0 + 5s, t0, t0, t0};
    EXPECT_FALSE(take_turn(window, t0 + 2s));
}

// The error has both a kind and a held payload. The payload wins: the reply is Held, not a Refused
// with PermissionDenied.
TEST(Refusal, HeldPayloadBecomesAHeldReply) {
    tunnel::Held held{{*tunnel::parse_ipv4("198.18.0.7")}, {*tunnel::parse_ipv6("fd00::7")}};
    tunnel::Error error = tunnel::make_error(Kind::PermissionDenied, tunnel::held_text(held));
    error.held = held;
    EXPECT_EQ(refusal(error), Reply{Reply::Held{held}});
}

// Two layers are checked: refusal() keeps the whole text, and encode() cuts it. In the bytes, the
// kind's code is at index 4 and the text follows from index 5.
TEST(Refusal, OtherErrorsBecomeRefusedWithKindAndWholeText) {
    // Longer than the 400 bytes of text that an encoded refusal holds, so 50 characters must be
    // cut.
    const std::string long_text(450, 'x');
    struct Case {
        Kind kind;
        std::string text;
        std::uint8_t code;
    };
    const Case cases[] = {
        {Kind::InvalidData, "a request has an unknown kind", 0},
        {Kind::InvalidInput, "a tunnel device is named ctun and up to 11 of a-z0-9", 1},
        {Kind::PermissionDenied, "this connection did not open that device", 3},
        {Kind::TimedOut, "Too many route changes in a second", 5},
        {Kind::Other, long_text, 0},
    };
    for (const auto& c : cases) {
        const Reply reply = refusal(tunnel::make_error(c.kind, c.text));
        EXPECT_EQ(reply, (Reply{Reply::Refused{c.kind, c.text}}));
        const auto bytes = Reply::encode(reply);
        // An ASSERT, because the lines below index into the bytes and would read past the end of a
        // shorter reply.
        ASSERT_GE(bytes.size(), 5u);
        EXPECT_EQ(bytes[1], 0x83);
        EXPECT_EQ(bytes[4], c.code);
        EXPECT_EQ(bytes.size() - 5, std::min<std::size_t>(c.text.size(), 400));
    }
}

TEST(NotesSuffix, EachNoteAfterASemicolon) {
    EXPECT_EQ(notes_suffix({}), "");
    const std::vector<std::string> notes = {"firewall rule for ctun0 was gone and is back", "b"};
    EXPECT_EQ(notes_suffix(notes), "; firewall rule for ctun0 was gone and is back; b");
}

// The pause is 200 ms times 2 to the power k - 1, so the fifth failure gives 3200 ms. The sixth
// would give 6400 ms and gets the fixed 5000 ms instead.
TEST(AcceptPause, DoublesFrom200msThenStaysAtFiveSeconds) {
    const std::chrono::milliseconds expected[] = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
    for (std::uint32_t k = 1; k <= 7; ++k) EXPECT_EQ(accept_pause(k), expected[k - 1]) << k;
    // The accept loop's counter stops at this value rather than wrapping to 0, so it must give a
    // valid pause.
    EXPECT_EQ(accept_pause(UINT32_MAX), 5000ms);
}

TEST(Admit, EightPerUserSixtyFourInAllAndSlotsGiveBack) {
    // Admission never touches the table, so a null one will do here.
    auto shared = std::make_shared<Shared>(std::make_shared<std::atomic<bool>>(false), nullptr);
    std::vector<Slot> held;
    for (int i = 0; i < 8; ++i) {
        auto slot = admit(shared, 1000);
        ASSERT_TRUE(slot);
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(admit(shared, 1000));
    // Seven more users with eight places each, together with the eight of uid 1000, make the 64.
    for (std::uint32_t uid = 1001; uid < 1008; ++uid)
        for (int i = 0; i < 8; ++i) {
            auto slot = admit(shared, uid);
            ASSERT_TRUE(slot);
            held.push_back(std::move(*slot));
        }
    EXPECT_FALSE(admit(shared, 2000));  // 64 open: nobody else
    // The last slot belongs to uid 1007, which leaves 63 open and seven for that user.
    held.pop_back();
    EXPECT_TRUE(admit(shared, 2000));  // dropped at once, which gives the place back again
    EXPECT_EQ(shared->slots.lock()->count(2000), 0u);
    // The first eight slots are those of uid 1000. Erasing them moves the later ones forward, so
    // this also checks that a moved slot gives its place back only once.
    held.erase(held.begin(), held.begin() + 8);
    EXPECT_EQ(shared->slots.lock()->count(1000), 0u);  // a user with no connection has no entry
    EXPECT_EQ(shared->slots.lock()->at(1007), 7u);
}

// For uid 1000 the refusals at 10 and 30 ms are only counted, and the flush at 1000 ms reports
// them as 2 more. The refusal at 1010 ms then opens a new second and gets a line again.
TEST(RefusalLog, FirstRefusalOfAUserInASecondThenOneCount) {
    const Instant t0 = Instant{} + 100s;
    RefusalLog log;
    using Lines = std::vector<std::string>;
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint32_t> refused;  // nothing: only the flush of the accept loop's turn
        Lines lines;
    };
    const Step steps[] = {
        {0ms, 1000, {"uid 1000: too many connections"}},
        {10ms, 1000, {}},
        {20ms, 2000, {"uid 2000: too many connections"}},  // another user's own second
        {30ms, 1000, {}},
        {999ms, std::nullopt, {}},
        {1000ms, std::nullopt, {"uid 1000: too many connections: 2 more refused in the same second"}},
        {1010ms, 1000, {"uid 1000: too many connections"}},  // uid 2000 had no more: no count
        {3000ms, 1000, {"uid 1000: too many connections"}},
    };
    for (const auto& step : steps) {
        // Uid and account are the same here; the test on sub-uids below covers the case where they
        // differ.
        const Lines lines =
            step.refused ? log.refused(*step.refused, *step.refused, t0 + step.at) : log.flush(t0 + step.at);
        EXPECT_EQ(lines, step.lines) << step.at.count();
    }
}

// The entry covers the uids 100000 to 100063. All 64 ask, the first eight get a place, and the
// count is kept under 4000, the owner.
TEST(Admit, TheSubUidsOfOneOwnerShareTheOwnersEightPlaces) {
    support::TempDir dir;
    support::write_file(dir / "subuid", "4000:100000:64\n");
    auto shared =
        std::make_shared<Shared>(std::make_shared<std::atomic<bool>>(false), nullptr, (dir / "subuid").string());
    std::vector<Slot> held;
    for (std::uint32_t sub = 100000; sub < 100064; ++sub)
        if (auto slot = admit(shared, sub)) held.push_back(std::move(*slot));
    EXPECT_EQ(held.size(), 8u) << "64 sub-uids, one user";
    EXPECT_FALSE(admit(shared, 4000)) << "the owner itself has no place left";
    EXPECT_TRUE(admit(shared, 100064)) << "just past the range: a user of its own";
    EXPECT_TRUE(admit(shared, 4001));
    EXPECT_EQ(shared->slots.lock()->at(4000), 8u);
    // The slot reports the owner's account, which run_session then uses for the table.
    EXPECT_EQ(held.front().account(), 4000u);
}

// Fifty users are refused within 50 ms. The first 20, uids 5000 to 5019, use up the budget, and
// the other 30 lines are summed up in one line when the second ends.
TEST(RefusalLog, AllUsersTogetherHaveOneBudgetOfLinesASecond) {
    const Instant t0 = Instant{} + 100s;
    RefusalLog log;
    std::vector<std::string> lines;
    // A new uid each time: every one is a first refusal.
    for (std::uint32_t i = 0; i < 50; ++i)
        for (auto& l : log.refused(5000 + i, 5000 + i, t0 + std::chrono::milliseconds(i)))
            lines.push_back(std::move(l));
    ASSERT_EQ(lines.size(), RefusalLog::LINES_PER_SECOND);
    EXPECT_EQ(lines.front(), "uid 5000: too many connections");
    EXPECT_EQ(lines.back(), "uid 5019: too many connections");
    EXPECT_EQ(log.next_due(), t0 + 1s);
    EXPECT_EQ(log.flush(t0 + 999ms), std::vector<std::string>{});
    EXPECT_EQ(log.flush(t0 + 1s),
              std::vector<std::string>{"too many connections: 30 more lines about refused connections held back in a "
                                       "second"});
    EXPECT_EQ(log.next_due(), std::nullopt);
    EXPECT_EQ(log.refused(6000, 6000, t0 + 1100ms), std::vector<std::string>{"uid 6000: too many connections"})
        << "a new second, a new budget";
}

// The account decides who shares a count, while the text shows the uid that was refused first: ten
// further sub-uids, 100008 to 100017, add to the line of 100007.
TEST(RefusalLog, SubUidsOfOneOwnerAreOneUserWhoseLinesShowTheSocketsUid) {
    const Instant t0 = Instant{} + 100s;
    RefusalLog log;
    EXPECT_EQ(log.refused(100007, 4000, t0), std::vector<std::string>{"uid 100007: too many connections"});
    for (std::uint32_t sub = 100008; sub < 100018; ++sub) EXPECT_EQ(log.refused(sub, 4000, t0 + 1ms).size(), 0u);
    EXPECT_EQ(log.flush(t0 + 1s),
              std::vector<std::string>{"uid 100007: too many connections: 10 more refused in the same second"});
}

// Each user's second starts at its own first refusal. Uid 1000 starts at t0 and is due at 1000 ms,
// although its second refusal came last; uid 2000 starts at 300 ms and is due at 1300 ms.
TEST(RefusalLog, TheNextSummaryIsDueASecondAfterItsFirstRefusal) {
    const Instant t0 = Instant{} + 100s;
    RefusalLog log;
    (void)log.refused(1000, 1000, t0);
    EXPECT_EQ(log.next_due(), std::nullopt);  // one refusal: nothing to sum up
    (void)log.refused(2000, 2000, t0 + 300ms);
    (void)log.refused(2000, 2000, t0 + 400ms);
    (void)log.refused(1000, 1000, t0 + 500ms);
    EXPECT_EQ(log.next_due(), t0 + 1s);
    (void)log.flush(t0 + 1s);
    EXPECT_EQ(log.next_due(), t0 + 1300ms);
    EXPECT_EQ(log.flush(t0 + 1300ms),
              std::vector<std::string>{"uid 2000: too many connections: 1 more refused in the same second"});
    EXPECT_EQ(log.next_due(), std::nullopt);
}

// Each round serves one waiter per party, in the order the parties first queued, and "pass" is a
// party of its own. Round one gives a1, b1, pass, c1; round two a2, b2; then only a3 and a4 are
// left.
TEST(TurnLock, UsersTakeTurnsAndEachUsersWaitersKeepTheirOrder) {
    // Who asks, in this order, while the lock is held; "-" takes it as no user.
    struct Taker {
        std::string name;
        std::optional<std::uint32_t> uid;
    };
    const Taker takers[] = {{"a1", 1}, {"a2", 1}, {"a3", 1}, {"b1", 2}, {"pass", std::nullopt},
                            {"a4", 1}, {"c1", 3}, {"b2", 2}};
    TurnLock lock;
    lock.lock();
    std::mutex order_lock;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    for (const auto& taker : takers) {
        // Read before the thread starts. The loop below then waits for the count to change, so the
        // takers queue in exactly the listed order.
        const std::size_t before = TurnLockProbe::waiting(lock);
        threads.emplace_back([&, taker] {
            if (taker.uid)
                lock.lock(*taker.uid);
            else
                lock.lock();
            {
                // The name is recorded while the turn is still held, so the list shows the true
                // sequence of holders.
                std::lock_guard guard(order_lock);
                order.push_back(taker.name);
            }
            lock.unlock();
        });
        while (TurnLockProbe::waiting(lock) == before) std::this_thread::yield();
    }
    // All eight are queued by now, and this first hand-over sets the whole rotation going.
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "pass", "c1", "a2", "b2", "a3", "a4"}));
}

// The instant is passed in, so a long blockage is tested by adding to the clock's time instead of
// waiting for it.
TEST(TurnLock, ItIsBlockedOnlyWhileItsHolderKeepsOthersWaiting) {
    TurnLock lock;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    EXPECT_EQ(lock.blocked_for(now()), 0ns) << "free";
    lock.lock(1);
    EXPECT_EQ(lock.blocked_for(now() + 1h), 0ns) << "held long, but nobody waits";
    std::thread waiter([&] {
        lock.lock(2);
        lock.unlock();
    });
    while (TurnLockProbe::waiting(lock) == 0) std::this_thread::yield();
    // At least 90 s and not exactly, since a little real time passes between the waiter's queueing
    // and this call.
    EXPECT_GE(lock.blocked_for(now() + 90s), 90s);
    EXPECT_TRUE(stuck(lock.blocked_for(now() + 90s)));
    // Half of the 60 s from which stuck() answers true.
    EXPECT_FALSE(stuck(lock.blocked_for(now() + 30s))) << "a request through a few host programs' deadlines";
    lock.unlock();  // the request finished: progress
    waiter.join();
    EXPECT_EQ(lock.blocked_for(now() + 90s), 0ns);
}

// Both ways of taking the lock are tried, for a user and, through the guard, for none. A turn that
// was not given back would hang the next round.
TEST(TurnLock, AFreeLockIsTakenAtOnceAndCanBeTakenAgain) {
    TurnLock lock;
    for (int i = 0; i < 3; ++i) {
        lock.lock(7);
        lock.unlock();
        std::lock_guard guard(lock);
    }
    EXPECT_EQ(TurnLockProbe::waiting(lock), 0u);
}

}  // namespace
}  // namespace helper

namespace helper {
namespace {

// The administrator's policy is asked only within the rate limit: a client
// over it cannot make the helper ask polkit at its own pace.
TEST(SessionScreen, AsksThePolicyOnlyWithinTheRateLimit) {
    using tunnel::wire::Request;
    // Screening needs no table, so a bare session is enough.
    Session session(1, 4000, 4000);
    const Instant t0 = Instant{} + 100s;
    int asked = 0;
    const auto judge = [&]() -> Verdict {
        ++asked;
        return std::nullopt;
    };
    const Request routes{Request::Routes{"ctun0", {}}};
    // All six fall within 5 ms: four take a turn and are judged, and the last two are refused
    // without a call to judge.
    for (int i = 0; i < 6; ++i) session.screen(routes, t0 + std::chrono::milliseconds(i), judge);
    EXPECT_EQ(asked, 4);
    // Close has no limit: always asked.
    for (int i = 0; i < 6; ++i) session.screen(Request{Request::Close{"ctun0"}}, t0, judge);
    // The four from before and all six Close requests.
    EXPECT_EQ(asked, 10);
}

}  // namespace
}  // namespace helper
