#include "turn_lock.hpp"

#include <algorithm>

namespace helper {

void TurnLock::take(std::uint64_t key) {
    std::unique_lock guard(lock_);
    if (key == NOT_A_USER) key += others_++;
    if (!held_ && rotation_.empty()) {
        held_ = true;
        held_since_ = std::chrono::steady_clock::now();
        return;
    }
    Waiter me;
    auto party = std::find_if(rotation_.begin(), rotation_.end(), [&](const Party& p) { return p.key == key; });
    if (party == rotation_.end())
        rotation_.push_back(Party{key, {&me}});
    else
        party->waiters.push_back(&me);
    me.wake.wait(guard, [&] { return me.granted; });
}

void TurnLock::unlock() {
    std::lock_guard guard(lock_);
    if (rotation_.empty()) {
        held_ = false;
        return;
    }
    // The lock goes straight to the next waiter: it stays held.
    Party next = std::move(rotation_.front());
    rotation_.pop_front();
    Waiter* waiter = next.waiters.front();
    next.waiters.pop_front();
    if (!next.waiters.empty()) rotation_.push_back(std::move(next));
    held_since_ = std::chrono::steady_clock::now();
    waiter->granted = true;
    // Still under the lock: the waiter's condition lives on its stack, and it may
    // return as soon as it can see `granted`.
    waiter->wake.notify_one();
}

std::chrono::steady_clock::duration TurnLock::blocked_for(std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(lock_);
    if (!held_ || rotation_.empty() || now < held_since_) return {};
    return now - held_since_;
}

}  // namespace helper
