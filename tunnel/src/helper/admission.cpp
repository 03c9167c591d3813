#include "admission.hpp"

#include <fmt/format.h>

#include "shared.hpp"

namespace helper {

using namespace std::chrono_literals;

namespace {

constexpr auto REFUSALS_SECOND = 1s;

}  // namespace

Slot::~Slot() { release(); }

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        account_ = other.account_;
    }
    return *this;
}

void Slot::release() {
    if (!shared_) return;
    {
        auto slots = shared_->slots.lock();
        if (auto it = slots->find(account_); it != slots->end() && --it->second == 0) slots->erase(it);
    }
    shared_.reset();
}

std::optional<Slot> admit_account(const std::shared_ptr<Shared>& shared, std::uint32_t account) {
    auto slots = shared->slots.lock();
    std::size_t total = 0;
    for (const auto& [user, count] : *slots) total += count;
    auto it = slots->find(account);
    const std::size_t mine = it == slots->end() ? 0 : it->second;
    if (total >= CONNECTIONS_MAX || mine >= CONNECTIONS_PER_USER) return std::nullopt;
    (*slots)[account] = mine + 1;
    return Slot(shared, account);
}

std::vector<std::string> RefusalLog::refused(std::uint32_t uid, std::uint32_t account, Instant now) {
    auto lines = flush(now);
    if (auto it = seconds_.find(account); it != seconds_.end()) {
        if (it->second.more++ == 0) summaries_.push(it->second.start);
        return lines;
    }
    seconds_.emplace(account, Second{now, uid, 0});
    starts_.emplace_back(now, account);
    spend(lines, fmt::format("uid {}: too many connections", uid), now);
    return lines;
}

void RefusalLog::spend(std::vector<std::string>& lines, std::string line, Instant now) {
    if (!budget_start_ || now >= *budget_start_ + REFUSALS_SECOND) {
        budget_start_ = now;
        budget_used_ = 0;
    }
    if (budget_used_ >= LINES_PER_SECOND) {
        ++held_back_;
        return;
    }
    ++budget_used_;
    lines.push_back(std::move(line));
}

std::vector<std::string> RefusalLog::flush(Instant now) {
    std::vector<std::string> lines;
    if (held_back_ > 0 && budget_start_ && now >= *budget_start_ + REFUSALS_SECOND) {
        lines.push_back(fmt::format(
            "too many connections: {} more lines about refused connections held back in a second", held_back_));
        held_back_ = 0;
    }
    while (!starts_.empty() && now >= starts_.front().first + REFUSALS_SECOND) {
        const auto it = seconds_.find(starts_.front().second);
        starts_.pop_front();
        if (it == seconds_.end()) continue;
        const Second& second = it->second;
        if (second.more > 0)
            spend(lines,
                  fmt::format("uid {}: too many connections: {} more refused in the same second", second.uid,
                              second.more),
                  now);
        seconds_.erase(it);
    }
    while (!summaries_.empty() && now >= summaries_.top() + REFUSALS_SECOND) summaries_.pop();
    return lines;
}

std::optional<RefusalLog::Instant> RefusalLog::next_due() const {
    std::optional<Instant> due;
    if (held_back_ > 0 && budget_start_) due = *budget_start_ + REFUSALS_SECOND;
    if (!summaries_.empty() && (!due || summaries_.top() + REFUSALS_SECOND < *due))
        due = summaries_.top() + REFUSALS_SECOND;
    return due;
}

}  // namespace helper
