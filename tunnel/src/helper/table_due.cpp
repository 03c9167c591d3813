// The maintenance pass: take the due firewall work out under the lock, run it
// without the lock, and record what came of it under the lock again.
#include <fmt/format.h>
#include <algorithm>

#include "table.hpp"
#include "text.hpp"

namespace helper {

namespace fw = tunnel::firewall;
using std::chrono::seconds;

namespace {

constexpr seconds PASS_EVERY{2};
// The maintenance thread comes every PASS_EVERY, and the clock read in the
// last pass lies a little after that pass began (it may have waited for the
// lock): a pass that comes up to this much early by that clock is still its
// turn. Without it every other turn was skipped now and then, and the
// firewall was looked at every 4 s.
constexpr std::chrono::milliseconds PASS_EARLY{500};
// firewalld is asked less often: its checks are slow.
constexpr seconds FIREWALLD_AFTER{9};

// Whole seconds from `then` to `now`, or nothing when `now` lies before it.
std::optional<seconds> whole_seconds(Clock::time_point then, Clock::time_point now) {
    if (now < then) return std::nullopt;
    return std::chrono::duration_cast<seconds>(now - then);
}

// The wait before the next try of a withdrawal that failed `attempts` retries.
seconds retry_delay(std::uint32_t attempts) {
    const auto shift = std::min<std::uint32_t>(attempts, 5);
    return std::min(seconds(2LL << shift), seconds(60));
}

}  // namespace

Table::Looks Table::looks_due(Clock::time_point now) {
    bool firewalld = false;
    if (!last_check_) {
        firewalld = true;
    } else if (auto since = whole_seconds(*last_check_, now); since && *since > FIREWALLD_AFTER) {
        firewalld = true;
    }
    // A reload or restart of firewalld rewrites its nftables rules and so
    // moves the ruleset's generation, which costs no program to read: the
    // zone is asked at once, not at the next turn of its slow rhythm. While
    // the zone cannot be read (firewalld restarting), it is asked every pass.
    const auto uses = [this](auto wanted) {
        return std::any_of(devices_.all().begin(), devices_.all().end(),
                           [&](const auto& d) { return wanted(d.second.applied); });
    };
    const bool nft_kept = uses(
        [](fw::Applied a) { return a.kind() == fw::Applied::Kind::Nft || a.reverse() == fw::Applied::Reverse::Nft; });
    const bool zone_kept = uses([](fw::Applied a) { return a.kind() == fw::Applied::Kind::Firewalld; });
    const std::optional<std::uint32_t> generation =
        nft_kept || zone_kept ? system_->ruleset_generation() : std::nullopt;
    if (generation && generation != checked_generation_) firewalld = true;
    if (std::any_of(failing_.begin(), failing_.end(), [this](const std::string& name) {
            const Device* device = devices_.find(name);
            return device != nullptr && device->applied.kind() == fw::Applied::Kind::Firewalld;
        }))
        firewalld = true;
    if (firewalld) {
        last_check_ = now;
        checked_generation_ = generation;
    }
    // Nothing can have gone from the nftables ruleset while its generation
    // stood still: it is listed again only after a change, and every pass
    // while a device's check fails.
    const bool rules = !generation || generation != rules_generation_ || !failing_.empty();
    if (rules) rules_generation_ = generation;
    return Looks{firewalld, rules};
}

Due Table::prune() {
    Due due;
    due.system = system_.get();
    const auto now = system_->now();
    const bool pass = !last_pass_ || (now >= *last_pass_ && now - *last_pass_ >= PASS_EVERY - PASS_EARLY);
    due.reaped = reap();
    if (!pass) return due;
    last_pass_ = now;

    // A device its client made persistent and then closed is closed. Looking
    // costs a read per device, so it is done without the lock.
    for (const auto& [name, device] : devices_.all())
        if (!device.doomed) due.to_release.push_back(name);

    for (const auto& u : unrevoked_)
        if (u.due <= now && !devices_.contains(u.name)) due.to_revoke.push_back(Grant{u.name, u.applied});

    if (firewall_ == Firewall::Managed) {
        const Looks looks = looks_due(now);
        for (const auto& [name, device] : devices_.all()) {
            const fw::Applied applied = device.applied;
            const bool in_nft = applied.kind() == fw::Applied::Kind::Nft;
            const bool reverse = applied.reverse() != fw::Applied::Reverse::None;
            const bool reverse_in_nft = applied.reverse() == fw::Applied::Reverse::Nft;
            Grant grant{name, applied, applied.kind() != fw::Applied::Kind::Firewalld || looks.zone,
                        looks.rules || !(in_nft || reverse_in_nft)};
            const bool accept_due = (applied.kind() == fw::Applied::Kind::Firewalld && grant.zone) ||
                                    (in_nft && grant.rules) || applied.kind() == fw::Applied::Kind::Iptables;
            const bool reverse_due = reverse && grant.rules;
            if (accept_due || reverse_due) due.to_restore.push_back(std::move(grant));
        }
    }
    return due;
}

Outcome Due::run() const {
    Outcome outcome;
    // Another device of the same name may have come meanwhile: it is let go
    // only if it too is persistent and no descriptor holds it, so it is closed.
    for (const auto& name : to_release) outcome.released = system->release_abandoned(name) || outcome.released;
    for (const auto& grant : to_revoke)
        outcome.revoked.emplace_back(grant, !system->revoke(grant.device, grant.applied));
    if (!to_restore.empty()) {
        for (auto& answer : system->restore(to_restore)) {
            auto sent = std::find_if(to_restore.begin(), to_restore.end(),
                                     [&](const Grant& g) { return g.device == answer.device; });
            if (sent == to_restore.end()) continue;
            outcome.restored.emplace_back(*sent, std::move(answer.outcome));
        }
    }
    return outcome;
}

void Table::settle(const Outcome& outcome) {
    const auto now = system_->now();
    if (outcome.released)
        for (const auto& name : reap())
            notes_.push_back(fmt::format("released {}: the node closed it", tunnel::quoted_name(name)));
    for (const auto& [grant, success] : outcome.revoked) {
        const auto& name = grant.device;
        const auto& applied = grant.applied;
        if (const Device* device = devices_.find(name); device != nullptr && device->applied == applied) {
            // A device of that name came back while the withdrawal ran and may have lost
            // its fresh allowance: check everything again at once.
            last_pass_.reset();
            last_check_.reset();
        }
        auto entry = std::find_if(unrevoked_.begin(), unrevoked_.end(),
                                  [&](const Unrevoked& u) { return u.name == name && u.applied == applied; });
        if (entry == unrevoked_.end()) continue;
        if (success) {
            unrevoked_.erase(entry);
            notes_.push_back(fmt::format("firewall rule for {} ({}) removed on a later try", name, applied.word()));
        } else {
            if (entry->attempts != UINT32_MAX) ++entry->attempts;
            entry->due = now + retry_delay(entry->attempts);
        }
    }

    for (const auto& [grant, answer] : outcome.restored) {
        const auto& name = grant.device;
        const auto& applied = grant.applied;
        const Device* device = devices_.find(name);
        if (device == nullptr || !(device->applied == applied)) {
            // What was just put back belongs to nobody now.
            if (answer && *answer) queue_revoke(name, applied);
            failing_.erase(name);
            continue;
        }
        if (!answer) {
            if (failing_.insert(name).second)
                notes_.push_back(fmt::format("firewall rule for {} could not be checked or restored, trying again: {}",
                                             name, answer.error().text));
        } else {
            failing_.erase(name);
            if (*answer) notes_.push_back(fmt::format("firewall rule for {} was gone and is back", name));
        }
    }

    std::erase_if(failing_, [&](const std::string& name) { return !devices_.contains(name); });
}

}  // namespace helper
