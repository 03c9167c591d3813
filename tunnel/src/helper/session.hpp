// One connection's session: the rate limits of its request kinds, what each
// request does to the table, and the loop that serves the connection to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admission.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "seqpacket.hpp"
#include "wire.hpp"

namespace helper {

struct Shared;
class Table;

using Window = std::deque<std::chrono::steady_clock::time_point>;

// True (and recorded) when the request may go ahead: at most 4 in any second.
[[nodiscard]] bool take_turn(Window& window, std::chrono::steady_clock::time_point now);

// The reply that refuses a request because of this error.
[[nodiscard]] tunnel::wire::Reply refusal(const tunnel::Error& error);

// "; {note}" for each note.
[[nodiscard]] std::string notes_suffix(std::span<const std::string> notes);

// What stops a request before the table (its kind's rate limit, the
// administrator's policy): nothing when it may go on, else its refusal.
using Verdict = std::optional<tunnel::Error>;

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

    // `account` is the user the connection counts as (its sub-uid's owner).
    Session(std::uint64_t n, std::uint32_t uid, std::uint32_t account);

    // Handles the request with the table locked. `arrived` is when it came,
    // before the wait for the lock: a request over its kind's rate limit at
    // that time does not reach the table.
    [[nodiscard]] Handled handle(const Request& request, Instant arrived, Table& table, bool answering);

    // Before the table's lock: takes the request's turn of its rate limit at
    // `arrived` and, within the limit, asks `judge` (the administrator's
    // policy); the next `handle` refuses the request with what came of them.
    void screen(const Request& request, Instant arrived, const std::function<Verdict()>& judge);

   private:
    // The verdict of `screen` on the request of kind R if it screened one,
    // else a turn in the kind's window: the refusal when it is over the limit.
    template <class R>
    [[nodiscard]] Verdict early_refusal(Instant arrived);

    Handled on(const Request::Open& r, Instant arrived, Table& table);
    Handled on(const Request::Close& r, Table& table);
    Handled on(const Request::Routes& r, Instant arrived, Table& table);
    Handled on(const Request::Names& r, Instant arrived, Table& table, bool answering);
    Handled on(const Request::List& r, Instant arrived, Table& table, bool answering);

    std::uint64_t n_;
    std::uint32_t uid_;
    std::uint32_t account_;
    std::string prefix_;
    std::vector<Window> windows_;  // one per limited kind
    std::optional<Verdict> screened_;  // the verdict of `screen` for the next request
};

// Serves one connection to its end: its requests one by one, then the
// clean-up of every device it opened.
void run_session(std::shared_ptr<Shared> shared, tunnel::seqpacket::Socket socket, std::uint64_t n, std::uint32_t uid,
                 Slot slot);

}  // namespace helper
