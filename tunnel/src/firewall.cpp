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
Result<Applied> allow_iptables(std::string_view device, std::vector<std::string>& notes) {
    const Result<bool> v4 = iptables_dropping(Family::V4);
    const Result<bool> v6 = iptables_dropping(Family::V6);
    if (!v4 && v4.error().kind == Kind::WouldBlock) return fail(v4.error());
    if (!v6 && v6.error().kind == Kind::WouldBlock) return fail(v6.error());
    if (v4 && *v4 && !v6)
        return fail(v6.error().kind,
                    fmt::format("ip6tables could not be read while iptables drops input: {}", v6.error().text));
    if (!v4 && v6 && *v6)
        return fail(v4.error().kind,
                    fmt::format("iptables could not be read while ip6tables drops input: {}", v4.error().text));
    if (!v4) notes.push_back(note("iptables", v4.error()));
    if (!v6) notes.push_back(note("iptables", v6.error()));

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
    }
    if (!d4 && !d6) return Applied::none();
    return Applied::iptables(d4, d6);
}

using Listing = Result<std::optional<Ruleset>>;

// The device's accept rules and its reverse-path rule in one nft document,
// when both are missing: one nft run instead of two. Nothing when that does
// not apply or the document fails; the two steps then go one after the other
// on the same listing (a failed document changed nothing), so that a
// reverse-path rule nft refuses stays a note and never costs the allowance.
std::optional<Applied> nft_insert_with_reverse(std::string_view device, std::span<const ListedRule* const> rules,
                                               std::span<const Chain> chains) {
    if (std::any_of(rules.begin(), rules.end(), [](const ListedRule* r) { return in_own_chain(*r); }))
        return std::nullopt;
    Insertion insertion = nft_insertion(device, rules, chains);
    if (insertion.commands.empty()) return std::nullopt;
    for (Json& command : nft_reverse_commands(device)) insertion.commands.push_back(std::move(command));
    if (!nft_apply(insertion.commands)) return std::nullopt;
    return Applied::nft().with(Applied::Reverse::Nft);
}

// The accept step of `allow`: the first mechanism that applies. The nft
// listing, when one was taken, stays in `listing` for the reverse-path step.
Result<Applied> allow_accept(std::string_view device, std::vector<std::string>& notes,
                             std::optional<Listing>& listing) {
    const Result<bool> running = firewalld_running();
    if (!running) {
        notes.push_back(note("firewalld", running.error()));
    } else if (*running) {
        if (auto added = firewalld_interface(Action::Add, device); !added) return fail(std::move(added.error()));
        return Applied::firewalld();
    }

    listing.emplace(nft_listing());
    if (!*listing) {
        notes.push_back(note("nft", listing->error()));
    } else if (**listing) {
        const std::vector<Chain> chains = dropping_chains(***listing);
        if (!chains.empty()) {
            const auto rules = listed_rules(***listing, device);
            if (auto both = nft_insert_with_reverse(device, rules, chains)) return *both;
            if (auto inserted = nft_insert(device, rules, chains); !inserted) return fail(std::move(inserted.error()));
            return Applied::nft();
        }
    }
    return allow_iptables(device, notes);
}

const char* family_word(Family family) { return family == Family::V4 ? "iptables" : "ip6tables"; }

// The reverse-path step of `allow`, whatever let the device in: the helper's
// own nft table where nft is installed, else with the iptables backend the raw
// tables. A rule that cannot be added is a note: the device keeps its
// allowance, and each restore pass tries the rule again.
Applied allow_reverse(std::string_view device, Applied applied, std::vector<std::string>& notes,
                      std::optional<Listing>& listing) {
    if (!listing) {
        listing.emplace(nft_listing());
        if (!*listing) notes.push_back(note("nft", listing->error()));
    }
    if (!*listing) return applied;
    if (**listing) {
        if (auto added = nft_reverse(device, listed_rules(***listing, device)); !added)
            notes.push_back(note("nft", added.error()));
        return applied.with(Applied::Reverse::Nft);
    }
    if (applied.kind() != Applied::Kind::Iptables) return applied;
    for (const Family family : {Family::V4, Family::V6}) {
        if (auto added = rpfilter_insert(family, device); !added)
            notes.push_back(note(family_word(family), added.error()));
    }
    return applied.with(Applied::Reverse::Raw);
}

std::optional<Error> revoke_nft(std::string_view device) {
    // Compares the whole text it is given, so device x1 does not also remove the rules of x10.
    // Finding no rule at all counts as success.
    auto purged = nft_purge([device](std::string_view rest) { return rest == device; });
    if (!purged) return std::move(purged.error());
    return std::nullopt;
}

// The device rule of each family with a flag (its reverse-path rule with it),
// and the reverse-path rule alone in the families without.
std::optional<Error> revoke_iptables(std::string_view device, Applied applied) {
    std::optional<Error> first;
    for (const Family family : {Family::V4, Family::V6}) {
        const bool flagged =
            applied.kind() == Applied::Kind::Iptables && (family == Family::V4 ? applied.ipv4() : applied.ipv6());
        Status done;
        if (flagged)
            done = iptables_withdraw(family, device);
        else if (applied.reverse() == Applied::Reverse::Raw)
            done = rpfilter_withdraw(family, device);
        if (!done && !first) first = std::move(done.error());
    }
    return first;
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
    const auto purged = nft_purge(name_ok, true);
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

Result<Allowed> allow(std::string_view device) {
    if (auto ok = check_name(device); !ok) return fail(std::move(ok.error()));
    std::vector<std::string> notes;
    std::optional<Listing> listing;
    const auto accepted = allow_accept(device, notes, listing);
    if (!accepted) return fail(accepted.error());
    const Applied applied =
        accepted->reverse() == Applied::Reverse::None ? allow_reverse(device, *accepted, notes, listing) : *accepted;
    return Allowed{std::move(notes), applied};
}

std::optional<std::string> revoke(std::string_view device, Applied applied) {
    std::optional<Error> error;
    switch (applied.kind()) {
        case Applied::Kind::None: break;
        // Every rule of the device's tag goes, its reverse-path rule among them.
        case Applied::Kind::Nft: error = revoke_nft(device); break;
        case Applied::Kind::Iptables: error = revoke_iptables(device, applied); break;
        case Applied::Kind::Firewalld: error = revoke_firewalld(device); break;
    }
    if (applied.kind() != Applied::Kind::Nft && applied.reverse() == Applied::Reverse::Nft) {
        auto purged = revoke_nft(device);
        if (!error) error = std::move(purged);
    }
    if (applied.kind() != Applied::Kind::Iptables && applied.reverse() == Applied::Reverse::Raw) {
        auto withdrawn = revoke_iptables(device, applied);
        if (!error) error = std::move(withdrawn);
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
