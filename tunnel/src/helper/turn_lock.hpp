// The lock of the device table, handed over in turn between the users that
// wait for it, and the value that can be reached only through its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace helper {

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

    // How long the lock has been held by its present holder while others
    // waited for it: zero when it is free or nobody waits. Every release
    // is a request or a pass that finished.
    [[nodiscard]] std::chrono::steady_clock::duration blocked_for(std::chrono::steady_clock::time_point now);

   private:
    // The tests' view of the waiters.
    friend struct TurnLockProbe;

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

}  // namespace helper
