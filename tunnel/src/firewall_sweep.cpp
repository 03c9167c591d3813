/*
 * Clears tunnel devices out of the host firewall and puts back allowances that have vanished. The
 * sweep goes through firewalld, nft and iptables in turn and writes successes and failures alike
 * as notes, so a failure in one does not keep the next from running. Restoring works by kind of
 * grant: firewalld and nft are each listed at most once, and every device of the group is checked
 * against that one result, even when it is an error. Iptables grants share no listing and are
 * handled one by one.
 */
#include "firewall_sweep.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "firewall.hpp"
#include "firewall_iptables.hpp"
#include "firewalld.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

void sweep_firewalld(std::vector<std::string>& notes) {
    const auto running = firewalld_running();
    if (!running) {
        notes.push_back(fmt::format("firewalld not swept: {}", running.error().text));
        return;
    }
    // Also the way out when firewall-cmd is not installed; neither case leaves a note.
    if (!*running) return;
    const auto devices = firewalld_devices();
    if (!devices) {
        notes.push_back(fmt::format("firewalld not swept: {}", devices.error().text));
        return;
    }
    // The listing holds only names of tunnel shape, so other interfaces in the zone are left
    // alone. A device that cannot be removed gets its note and the loop goes on.
    for (const std::string& name : *devices) {
        if (auto done = firewalld_interface(Action::Remove, name); !done)
            notes.push_back(fmt::format("firewalld kept {}: {}", name, done.error().text));
        else
            notes.push_back(fmt::format("removed {} from firewalld", name));
    }
}

void sweep_nft(std::vector<std::string>& notes) {
    const auto purged = nft_purge(name_ok);
    // A count of zero leaves no note, whether there was no tagged rule or no nft.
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

Result<NftView> nft_view() {
    auto listing = nft_listing();
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) return fail(linux::not_installed(NFT));
    // Has to come before the return, which moves the ruleset out of the listing.
    std::vector<Chain> chains = dropping_chains(**listing);
    return NftView{std::move(**listing), std::move(chains)};
}

Result<bool> restore_iptables(std::string_view device, Applied applied) {
    bool inserted = false;
    if (applied.ipv4()) {
        const auto done = iptables_accept(Family::V4, device);
        // A failure here returns before IPv6 is tried. When IPv6 fails later, what was inserted
        // for IPv4 stays in place and the caller sees only the error.
        if (!done) return fail(done.error());
        inserted = *done;
    }
    if (applied.ipv6()) {
        const auto done = iptables_accept(Family::V6, device);
        if (!done) return fail(done.error());
        inserted = inserted || *done;
    }
    return inserted;
}

}  // namespace

std::vector<std::string> sweep() {
    std::vector<std::string> notes;
    sweep_firewalld(notes);
    sweep_nft(notes);
    sweep_iptables(Family::V4, notes);
    sweep_iptables(Family::V6, notes);
    return notes;
}

Result<bool> restore_firewalld(std::string_view device, const Result<std::vector<std::string>>& zone) {
    // The shared listing failed, so each device of the group reports that same error and
    // firewall-cmd is not run again.
    if (!zone) return fail(zone.error());
    if (std::find(zone->begin(), zone->end(), device) != zone->end()) return false;
    if (auto added = firewalld_interface(Action::Add, device); !added) return fail(std::move(added.error()));
    return true;
}

Result<bool> restore_nft(std::string_view device, const Result<NftView>& view) {
    if (!view) return fail(view.error());
    return nft_insert(device, view->ruleset, view->chains);
}

// Results come grouped by kind, not in the order of the grants: nft a, firewalld b, nft c gives b,
// a, c. Callers have to match them by device.
std::vector<Restored> restore(std::span<const Grant> grants) {
    std::vector<Restored> restored;
    const auto of_kind = [grants](Applied::Kind kind) {
        return std::any_of(grants.begin(), grants.end(), [kind](const Grant& g) { return g.applied.kind() == kind; });
    };

    // Without this check the zone would be listed, and firewall-cmd run, even when no grant needs
    // it.
    if (of_kind(Applied::Kind::Firewalld)) {
        const auto zone = firewalld_devices();
        for (const Grant& g : grants) {
            if (g.applied.kind() == Applied::Kind::Firewalld)
                restored.push_back({g.device, restore_firewalld(g.device, zone)});
        }
    }
    if (of_kind(Applied::Kind::Nft)) {
        const auto view = nft_view();
        for (const Grant& g : grants) {
            if (g.applied.kind() == Applied::Kind::Nft) restored.push_back({g.device, restore_nft(g.device, view)});
        }
    }
    for (const Grant& g : grants) {
        if (g.applied.kind() == Applied::Kind::Iptables)
            restored.push_back({g.device, restore_iptables(g.device, g.applied)});
    }
    return restored;
}

}  // namespace tunnel::firewall
