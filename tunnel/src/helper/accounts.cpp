#include "accounts.hpp"

#include <fmt/format.h>
#include <time.h>

#include "log.hpp"

namespace helper {

namespace {

// A file changed less than this long ago may change again within the same
// tick of its clock, leaving size and times as they were: it is read again
// until its stamp is older.
constexpr std::int64_t RACY_NS = 2'000'000'000;

bool racy(const tunnel::subuid::Stamp& stamp) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return ns - stamp.mtime_ns < RACY_NS || ns - stamp.ctime_ns < RACY_NS;
}

}  // namespace

void Accounts::refresh() {
    auto now = tunnel::subuid::stamp(path_);
    if (!now) {
        say(now.error().text);
        seen_.reset();
        ranges_ = {};
        return;
    }
    if (seen_ && *seen_ == *now) return;
    ranges_ = {};
    seen_.reset();
    if (!now->present) {  // no file: nobody has ranges, and that is no fault
        say({});
        seen_ = *now;
        return;
    }
    auto entries = tunnel::subuid::read(path_);
    if (!racy(*now)) seen_ = *now;
    if (!entries) {
        say(entries.error().text);
        return;
    }
    say({});
    ranges_ = tunnel::subuid::Ranges(*entries, tunnel::subuid::resolve_user);
}

void Accounts::say(std::string problem) {
    if (problem == problem_) return;
    problem_ = std::move(problem);
    if (!problem_.empty()) tunnel::log_line(fmt::format("sub-uid ranges not used: {}: {}", path_, problem_));
}

std::uint32_t Accounts::account(std::uint32_t uid) {
    std::lock_guard guard(lock_);
    refresh();
    return ranges_.owner_of(uid).value_or(uid);
}

}  // namespace helper
