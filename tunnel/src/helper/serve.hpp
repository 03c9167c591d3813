// The running helper: start-up, the accept loop with its connection limits,
// the maintenance thread, one session per connection, and the stop on
// SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "seqpacket.hpp"
#include "table.hpp"
#include "wire.hpp"

namespace helper {

inline constexpr std::size_t CONNECTIONS_MAX = 64;
inline constexpr std::size_t CONNECTIONS_PER_USER = 8;

// The table lock, handed over in turn between the parties that wait for it:
// each user (uid) is one party, however many connections it has, and every
// other taker (the maintenance pass, the signal thread) is a party of its own.
// A party joins the end of the rotation when it starts waiting; on each
// release the party at the front takes the lock with its oldest waiter and,
// if more of its waiters remain, goes to the end again. So a user's share of
// the table's time does not grow with its connections, the waiters of one user
// are served in the order they came, and no waiter is passed over by one that
// came after it from the same party. A plain mutex instead lets the thread that
// just gave the lock up take it again first.
class TurnLock {
   public:
    // Takes the lock as a party of its own (std::lock_guard's form).
    void lock() { take(NOT_A_USER); }
    // Takes the lock for a session of user `uid`.
    void lock(std::uint32_t uid) { take(uid); }
    void unlock();
    // How many wait for the lock now.
    [[nodiscard]] std::size_t waiting();

    // How long the lock has been held by its present holder while others
    // waited for it: zero when it is free or nobody waits. Every release
    // is a request or a pass that finished.
    [[nodiscard]] std::chrono::steady_clock::duration blocked_for(std::chrono::steady_clock::time_point now);

   private:
    // Keys of parties: a uid, or from here up one of a taker that is no user.
    static constexpr std::uint64_t NOT_A_USER = std::uint64_t{1} << 32;
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };
    struct Party {
        std::uint64_t key;
        std::deque<Waiter*> waiters;
    };
    void take(std::uint64_t key);

    std::mutex lock_;
    bool held_ = false;
    std::chrono::steady_clock::time_point held_since_{};
    std::deque<Party> rotation_;  // parties with waiters, the next to be served first
    std::uint64_t others_ = 0;    // takers that were no user so far
};

// A value and the lock that guards it, reachable only through `lock`: the
// access it returns holds the lock until it goes. The value lives on its own
// so that one that cannot move (the table) fits.
template <class T, class Lock>
class Guarded {
   public:
    explicit Guarded(std::unique_ptr<T> value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Access {
       public:
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        ~Access() { lock_.unlock(); }

        T& operator*() const { return value_; }
        T* operator->() const { return &value_; }

       private:
        friend class Guarded;
        Access(Lock& lock, T& value) : lock_(lock), value_(value) {}
        Lock& lock_;
        T& value_;
    };

    // Takes the lock, passing `party` to its `lock` (a uid for the TurnLock).
    template <class... Party>
    [[nodiscard]] Access lock(Party... party) {
        lock_.lock(party...);
        return Access(lock_, *value_);
    }
    // The lock alone, for questions it answers without being taken.
    [[nodiscard]] Lock& raw_lock() { return lock_; }

   private:
    Lock lock_;
    std::unique_ptr<T> value_;
};

// The connections admitted per user; a user with none has no entry.
using Slots = std::unordered_map<std::uint32_t, std::size_t>;

// The state every thread of the helper shares.
struct Shared {
    Shared(std::shared_ptr<std::atomic<bool>> answering_flag, std::unique_ptr<helper::Table> table_value,
           std::string subuid_path = helper::SUBUID_PATH)
        : answering(std::move(answering_flag)),
          table(std::move(table_value)),
          slots(std::make_unique<Slots>()),
          accounts(std::move(subuid_path)) {}

    std::shared_ptr<std::atomic<bool>> answering;
    Guarded<helper::Table, TurnLock> table;
    // Per account (the owner of a sub-uid, else the uid).
    Guarded<Slots, std::mutex> slots;
    helper::Accounts accounts;
    std::atomic<std::uint64_t> connections{0};
};

// One admitted connection's place in the per-user counts, given back exactly
// once when it is dropped. `account` is the user it counts as.
class Slot {
   public:
    Slot(std::shared_ptr<Shared> shared, std::uint32_t account) : shared_(std::move(shared)), uid_(account) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

    // Gives the place back now; a second release does nothing.
    void release();
    // The user the connection counts as for every per-user limit.
    [[nodiscard]] std::uint32_t account() const { return uid_; }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint32_t uid_;
};

// A place for a new connection of `uid`, or nothing when the limits are
// reached; a sub-uid takes its place among its owner's connections.
[[nodiscard]] std::optional<Slot> admit(const std::shared_ptr<Shared>& shared, std::uint32_t uid);
// The same for a connection that counts as `account`.
[[nodiscard]] std::optional<Slot> admit_account(const std::shared_ptr<Shared>& shared, std::uint32_t account);

// The pause after the `failures`-th failed accept in a row (counted from 1).
[[nodiscard]] std::chrono::milliseconds accept_pause(std::uint32_t failures);

// The lines about refused connections. Only the first refusal of a user in a
// second is written as it comes; the others of that second are counted and
// written as one line once the second is over, so that a user who connects in
// a loop cannot flood the log. All those lines together have one budget a
// second, so that connecting from a new uid each time cannot flood it either:
// what the budget keeps back is counted in one line once its second is over.
class RefusalLog {
   public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::uint64_t LINES_PER_SECOND = 20;

    // The lines to write now for a refusal of `uid`, who counts as `account`,
    // at `now` (the summaries of seconds over by then come first).
    [[nodiscard]] std::vector<std::string> refused(std::uint32_t uid, std::uint32_t account, Instant now);
    [[nodiscard]] std::vector<std::string> refused(std::uint32_t uid, Instant now) { return refused(uid, uid, now); }
    // The summaries of the seconds that are over by `now`.
    [[nodiscard]] std::vector<std::string> flush(Instant now);
    // When the next summary is due, if one is waiting.
    [[nodiscard]] std::optional<Instant> next_due() const;

   private:
    struct Second {
        Instant start;
        std::uint32_t uid = 0;   // as the first refusal's socket gave it
        std::uint64_t more = 0;  // refusals after the first
    };
    // Adds the line to `lines` if the budget of the second at `now` allows it.
    void spend(std::vector<std::string>& lines, std::string line, Instant now);
    // By account. A flood from a new uid each time makes thousands of them
    // a second: each refusal costs a lookup, and only the seconds that are
    // over are looked at again, oldest first.
    std::unordered_map<std::uint32_t, Second> seconds_;
    std::deque<std::pair<Instant, std::uint32_t>> starts_;  // (start, account), in order of start
    // The starts of the seconds with refusals to sum up, earliest on top.
    std::priority_queue<Instant, std::vector<Instant>, std::greater<>> summaries_;
    std::optional<Instant> budget_start_;
    std::uint64_t budget_used_ = 0;
    std::uint64_t held_back_ = 0;
};

using Window = std::deque<std::chrono::steady_clock::time_point>;

// True (and recorded) when the request may go ahead: at most 4 in any second.
[[nodiscard]] bool take_turn(Window& window, std::chrono::steady_clock::time_point now);

// The reply that refuses a request because of this error.
[[nodiscard]] tunnel::wire::Reply refusal(const tunnel::Error& error);

// "; {note}" for each note.
[[nodiscard]] std::string notes_suffix(std::span<const std::string> notes);

// The refusal of a request over its kind's rate limit, or nothing.
using OverLimit = std::optional<tunnel::Error>;

// What handling one request produced, before the table's lock is let go.
struct Handled {
    std::string line;
    tunnel::wire::Reply reply;
    tunnel::Fd passed;
};

// One connection's requests: the rate limits of its kinds, and what each
// request does to the table with the line and the reply it makes.
class Session {
   public:
    using Request = tunnel::wire::Request;
    using Instant = std::chrono::steady_clock::time_point;

    Session(std::uint64_t n, std::uint32_t uid) : Session(n, uid, uid) {}
    // `account` is the user the connection counts as (its sub-uid's owner).
    Session(std::uint64_t n, std::uint32_t uid, std::uint32_t account);

    // Handles the request with the table locked. `arrived` is when it came,
    // before the wait for the lock: a request over its kind's rate limit at
    // that time does not reach the table.
    [[nodiscard]] Handled handle(const Request& request, Instant arrived, helper::Table& table, bool answering);

    // Before the table's lock: takes the request's turn of its rate limit at
    // `arrived` and, within the limit, asks `judge` (the administrator's
    // policy); the next `handle` refuses the request with what came of them.
    void screen(const Request& request, Instant arrived, const std::function<OverLimit()>& judge);

   private:
    // Takes a turn in the window of request kind R: the refusal when it is
    // over the limit, else nothing.
    template <class R>
    [[nodiscard]] OverLimit over_limit(Instant arrived);

    Handled on(const Request::Open& r, Instant arrived, helper::Table& table);
    Handled on(const Request::Close& r, helper::Table& table);
    Handled on(const Request::Routes& r, Instant arrived, helper::Table& table);
    Handled on(const Request::Names& r, Instant arrived, helper::Table& table, bool answering);
    Handled on(const Request::List& r, Instant arrived, helper::Table& table, bool answering);

    std::uint64_t n_;
    std::uint32_t uid_;
    std::uint32_t account_;
    std::string prefix_;
    std::vector<Window> windows_;  // one per limited kind
    std::optional<OverLimit> screened_;  // the verdict of `screen` for the next request
};

// Runs one connection's session to its end.
void serve(std::shared_ptr<Shared> shared, tunnel::seqpacket::Socket socket, std::uint64_t n, std::uint32_t uid,
           Slot slot);

[[noreturn]] void accept_loop(std::shared_ptr<Shared> shared, tunnel::seqpacket::Listener listener);

// Whether a table held this long while others wait means the helper is stuck.
[[nodiscard]] bool stuck(std::chrono::steady_clock::duration blocked);

// Starts the thread "heartbeat" that tells the service manager the helper is
// alive while it is not stuck, when the service manager asks for it.
void heartbeat(std::shared_ptr<Shared> shared);

// One maintenance pass: releases the devices whose client closed them, runs the
// due firewall work outside the table's lock, and writes what came of it.
void maintenance_pass(Shared& shared);

// Starts the thread "maintenance" that runs a pass every 2 seconds, one at a
// time; ends the process when it cannot.
void maintain(std::shared_ptr<Shared> shared);

// The signals that stop the helper: SIGTERM, SIGINT and SIGHUP.
[[nodiscard]] sigset_t stop_signals();

// Starts the thread that waits for `signals` and stops the helper; ends the process when it cannot.
void stop_on_signal(std::shared_ptr<Shared> shared, sigset_t signals, std::string socket_path);

// The whole helper: command line, start-up, serving. Returns the exit status when it ends without serving.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace helper
