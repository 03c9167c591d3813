/*
 * Opens the host's firewall for one tunnel device and later takes that permission back. allow
 * tries firewalld, then nft, then iptables, and stops at the first that applies; the Applied value
 * it returns must be kept and given to revoke, which undoes only that one. sweep needs no such
 * value: it goes through all of them and removes what is left over by name. Failures that need not
 * stop the work are collected as notes, and nothing is remembered here between calls.
 */
#include "firewall.hpp"

#include <algorithm>

#include "firewall_iptables.hpp"
#include "firewall_nft.hpp"
#include "firewalld.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

std::string note(std::string_view where, const Error& error) { return fmt::format("{}: {}", where, error.text); }

// The iptables step of `allow`: both families are listed, IPv4 first.
Result<Allowed> allow_iptables(std::string_view device, std::vector<std::string> notes) {
    // Each result has three outcomes: drops input, does not drop, or could not be read. Both are
    // fetched before any rule is changed, so the early returns below leave nothing to undo.
    const Result<bool> v4 = iptables_dropping(Family::V4);
    const Result<bool> v6 = iptables_dropping(Family::V6);
    // WouldBlock fails the whole call with its kind intact instead of becoming a note, so the
    // caller can tell it from other failures.
    if (!v4 && v4.error().kind == Kind::WouldBlock) return fail(v4.error());
    if (!v6 && v6.error().kind == Kind::WouldBlock) return fail(v6.error());
    // One family is known to drop and the other is unknown, so success could hide a device that is
    // only half reachable. If neither can be read, both errors merely become notes.
    if (v4 && *v4 && !v6)
        return fail(v6.error().kind,
                    fmt::format("ip6tables could not be read while iptables drops input: {}", v6.error().text));
    if (!v4 && v6 && *v6)
        return fail(v4.error().kind,
                    fmt::format("iptables could not be read while ip6tables drops input: {}", v4.error().text));
    if (!v4) notes.push_back(note("iptables", v4.error()));
    if (!v6) notes.push_back(note("iptables", v6.error()));

    // An unreadable family counts as not dropping from here on and gets no rule.
    const bool d4 = v4 && *v4;
    const bool d6 = v6 && *v6;
    if (d4) {
        if (auto inserted = iptables_accept(Family::V4, device); !inserted) return fail(std::move(inserted.error()));
    }
    if (d6) {
        if (auto inserted = iptables_accept(Family::V6, device); !inserted) {
            // Half an allowance is worse than none: the caller deletes the device.
            if (d4) (void)iptables_withdraw(Family::V4, device);
            return fail(std::move(inserted.error()));
        }
        // Without the reverse-path rule the device still gets its allowance,
        // and each restore pass tries the rule again.
        if (auto filtered = rpfilter_insert(device); !filtered) notes.push_back(note("ip6tables", filtered.error()));
    }
    // Nothing drops input, so no rule was added and revoke will have nothing to do.
    if (!d4 && !d6) return Allowed{std::move(notes), Applied::none()};
    return Allowed{std::move(notes), Applied::iptables(d4, d6)};
}

std::optional<Error> revoke_nft(std::string_view device) {
    // Compares the whole text it is given, so device x1 does not also remove the rules of x10.
    // Finding no rule at all counts as success.
    auto purged = nft_purge([device](std::string_view rest) { return rest == device; });
    if (!purged) return std::move(purged.error());
    return std::nullopt;
}

// Touches only the families that were recorded as changed. A failure in IPv4 does not keep IPv6
// from being tried; if both fail, the IPv4 error is the one returned.
std::optional<Error> revoke_iptables(std::string_view device, Applied applied) {
    std::optional<Error> v4;
    std::optional<Error> v6;
    if (applied.ipv4()) {
        if (auto done = iptables_withdraw(Family::V4, device); !done) v4 = std::move(done.error());
    }
    if (applied.ipv6()) {
        if (auto done = iptables_withdraw(Family::V6, device); !done) v6 = std::move(done.error());
    }
    return v4 ? v4 : v6;
}

std::optional<Error> revoke_firewalld(std::string_view device) {
    // When the state cannot be read, removing is still worth a try.
    if (const auto running = firewalld_running(); running && !*running) return std::nullopt;
    auto done = firewalld_interface(Action::Remove, device);
    if (done) return std::nullopt;
    // firewalld refuses to remove what its zone no longer holds (after a
    // reload, say): not listed means gone, which is what was asked.
    if (auto listed = firewalld_devices(); listed && std::find(listed->begin(), listed->end(), device) == listed->end())
        return std::nullopt;
    // Gets here only if the removal failed and the device is still listed or the list could not be
    // read.
    return std::move(done.error());
}

void sweep_firewalld(std::vector<std::string>& notes) {
    const auto running = firewalld_running();
    if (!running) {
        notes.push_back(fmt::format("firewalld not swept: {}", running.error().text));
        return;
    }
    if (!*running) return;
    const auto devices = firewalld_devices();
    if (!devices) {
        notes.push_back(fmt::format("firewalld not swept: {}", devices.error().text));
        return;
    }
    // Each device is removed on its own, so one refusal leaves a note and the rest are still
    // handled.
    for (const std::string& name : *devices) {
        if (auto done = firewalld_interface(Action::Remove, name); !done)
            notes.push_back(fmt::format("firewalld kept {}: {}", name, done.error().text));
        else
            notes.push_back(fmt::format("removed {} from firewalld", name));
    }
}

void sweep_nft(std::vector<std::string>& notes) {
    // Passes name_ok as the filter where revoke_nft passes one exact name, so a single purge can
    // cover many devices. A count of 0 leaves no note.
    const auto purged = nft_purge(name_ok);
    if (!purged)
        notes.push_back(fmt::format("nft not swept: {}", purged.error().text));
    else if (*purged > 0)
        notes.push_back(fmt::format("removed {} nft rule(s)", *purged));
}

void sweep_iptables(Family family, std::vector<std::string>& notes) {
    const auto names = iptables_leftovers(family);
    if (!names) {
        notes.push_back(fmt::format("iptables not swept: {}", names.error().text));
        return;
    }
    for (const std::string& name : *names) {
        if (auto done = iptables_withdraw(family, name); !done)
            notes.push_back(fmt::format("iptables kept {}: {}", name, done.error().text));
        else
            notes.push_back(fmt::format("removed {} from iptables", name));
    }
}

}  // namespace

std::string_view Applied::word() const {
    switch (kind_) {
        case Kind::None: return "none";
        case Kind::Nft: return "nft";
        case Kind::Iptables: return "iptables";
        case Kind::Firewalld: return "firewalld";
    }
    // Covers a value outside the enumerators, as the switch has no default.
    return "none";
}

// The name is checked before any firewall is queried or changed.
Result<Allowed> allow(std::string_view device) {
    if (auto ok = check_name(device); !ok) return fail(std::move(ok.error()));
    std::vector<std::string> notes;

    const Result<bool> running = firewalld_running();
    if (!running) {
        notes.push_back(note("firewalld", running.error()));
    } else if (*running) {
        // Once firewalld is known to run, its failure is final: there is no fallback to nft or
        // iptables. Only an unreadable or stopped firewalld lets the search go on.
        if (auto added = firewalld_interface(Action::Add, device); !added) return fail(std::move(added.error()));
        return Allowed{std::move(notes), Applied::firewalld()};
    }

    // The result has two layers: an error becomes a note, while a successful but empty result is
    // passed over silently. Both lead on to iptables.
    auto listing = nft_listing();
    if (!listing) {
        notes.push_back(note("nft", listing.error()));
    } else if (*listing) {
        // Rules are needed only in chains that drop; if there are none, nft is left unchanged and
        // iptables is asked next.
        const std::vector<Chain> chains = dropping_chains(**listing);
        if (!chains.empty()) {
            if (auto inserted = nft_insert(device, **listing, chains); !inserted)
                return fail(std::move(inserted.error()));
            return Allowed{std::move(notes), Applied::nft()};
        }
    }

    // The notes gathered so far move along, so the final result also tells why earlier firewalls
    // were passed over.
    return allow_iptables(device, std::move(notes));
}

// Returns nothing on success and a finished message on failure, which names the device and the
// firewall used.
std::optional<std::string> revoke(std::string_view device, Applied applied) {
    std::optional<Error> error;
    switch (applied.kind()) {
        case Applied::Kind::None: return std::nullopt;
        case Applied::Kind::Nft: error = revoke_nft(device); break;
        case Applied::Kind::Iptables: error = revoke_iptables(device, applied); break;
        case Applied::Kind::Firewalld: error = revoke_firewalld(device); break;
    }
    if (!error) return std::nullopt;
    return fmt::format("firewall rule for {} ({}) not removed: {}", device, applied, error->text);
}

// Every step runs even if an earlier one failed, since each only adds to the notes.
std::vector<std::string> sweep() {
    std::vector<std::string> notes;
    sweep_firewalld(notes);
    sweep_nft(notes);
    sweep_iptables(Family::V4, notes);
    sweep_iptables(Family::V6, notes);
    return notes;
}

}  // namespace tunnel::firewall
