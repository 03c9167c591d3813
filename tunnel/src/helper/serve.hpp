// The running helper: start-up, the accept loop with its connection limits,
// one session per connection, and the stop on SIGTERM or SIGINT.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "seqpacket.hpp"
#include "table.hpp"
#include "wire.hpp"

namespace serve {

inline constexpr std::size_t CONNECTIONS_MAX = 64;
inline constexpr std::size_t CONNECTIONS_PER_USER = 8;

// A lock handed over in the order it was asked for. The table lock is wanted
// by every session at once under load, and a plain mutex lets the threads
// that just gave it up take it again first, so one connection could wait
// longer than its client does for a reply.
class TurnLock {
   public:
    void lock() {
        std::unique_lock guard(lock_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(lock_);
            ++serving_;
        }
        turn_.notify_all();
    }

   private:
    std::mutex lock_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next caller gets
    std::uint64_t serving_ = 0;  // the ticket that holds the lock
};

// The state every thread of the helper shares.
struct Shared {
    Shared(std::shared_ptr<std::atomic<bool>> answering_flag, std::unique_ptr<helper::Table> table_value)
        : answering(std::move(answering_flag)), table(std::move(table_value)) {}

    std::shared_ptr<std::atomic<bool>> answering;
    TurnLock table_lock;
    std::unique_ptr<helper::Table> table;  // only under table_lock
    std::mutex slots_lock;
    std::unordered_map<std::uint32_t, std::size_t> slots;  // only under slots_lock
    std::atomic<std::uint64_t> connections{0};
};

// One admitted connection's place in the per-user counts, given back exactly
// once when it is dropped.
class Slot {
   public:
    Slot(std::shared_ptr<Shared> shared, std::uint32_t uid) : shared_(std::move(shared)), uid_(uid) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

    // Gives the place back now; a second release does nothing.
    void release();

   private:
    std::shared_ptr<Shared> shared_;
    std::uint32_t uid_;
};

// A place for a new connection of `uid`, or nothing when the limits are reached.
[[nodiscard]] std::optional<Slot> admit(const std::shared_ptr<Shared>& shared, std::uint32_t uid);

// The pause after the `failures`-th failed accept in a row (counted from 1).
[[nodiscard]] std::chrono::milliseconds accept_pause(std::uint32_t failures);

using Window = std::deque<std::chrono::steady_clock::time_point>;

// True (and recorded) when the request may go ahead: at most 4 in any second.
[[nodiscard]] bool take_turn(Window& window, std::chrono::steady_clock::time_point now);
[[nodiscard]] bool take_turn(Window& window);

// The reply that refuses a request because of this error.
[[nodiscard]] tunnel::wire::Reply refusal(const tunnel::Error& error);

// "; {note}" for each note.
[[nodiscard]] std::string notes_suffix(std::span<const std::string> notes);

// Runs one connection's session to its end.
void serve(std::shared_ptr<Shared> shared, tunnel::seqpacket::Socket socket, std::uint64_t n, std::uint32_t uid,
           Slot slot);

[[noreturn]] void accept_loop(std::shared_ptr<Shared> shared, tunnel::seqpacket::Listener listener);

// Starts the thread that waits for `signals` and stops the helper; ends the process when it cannot.
void stop_on_signal(std::shared_ptr<Shared> shared, sigset_t signals, std::string socket_path);

// The whole helper: command line, start-up, serving. Returns the exit status when it ends without serving.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace serve
