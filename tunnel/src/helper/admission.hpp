// Admission of connections: how many each user may have open and all
// together, the place each admitted one holds, and the lines about the
// connections refused, which a user connecting in a loop cannot flood.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace helper {

struct Shared;

inline constexpr std::size_t CONNECTIONS_MAX = 64;
inline constexpr std::size_t CONNECTIONS_PER_USER = 8;

// The connections admitted per user; a user with none has no entry.
using Slots = std::unordered_map<std::uint32_t, std::size_t>;

// One admitted connection's place in the per-user counts, given back exactly
// once when it is dropped. `account` is the user it counts as.
class Slot {
   public:
    Slot(std::shared_ptr<Shared> shared, std::uint32_t account) : shared_(std::move(shared)), account_(account) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

    // Gives the place back now; a second release does nothing.
    void release();
    // The user the connection counts as for every per-user limit.
    [[nodiscard]] std::uint32_t account() const { return account_; }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint32_t account_;
};

// A place for a new connection that counts as `account` (a sub-uid's owner,
// else the uid), or nothing when the limits are reached.
[[nodiscard]] std::optional<Slot> admit_account(const std::shared_ptr<Shared>& shared, std::uint32_t account);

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

}  // namespace helper
