// Putting back allowances that vanished from the host firewall: each group of
// devices is checked against one listing of its mechanism, taken once.
#include "firewall.hpp"

#include <algorithm>
#include <memory>

#include "firewall_iptables.hpp"
#include "firewall_nft.hpp"
#include "firewalld.hpp"

namespace tunnel::firewall {

namespace {

// The ruleset as listed once for a whole restore, its chains that drop, and
// its tagged rules by device, found in one walk for all the devices.
struct NftView {
    Ruleset ruleset;
    std::vector<Chain> chains;
    TaggedIndex tagged;
};

Result<std::unique_ptr<NftView>> nft_view() {
    auto listing = nft_listing();
    if (!listing) return fail(std::move(listing.error()));
    if (!*listing) return fail(linux::not_installed(NFT));
    // In place before it is indexed: the index points into its rules.
    auto view = std::make_unique<NftView>();
    view->ruleset = std::move(**listing);
    view->chains = dropping_chains(view->ruleset);
    view->tagged = tagged_index(view->ruleset);
    return view;
}

// Adds the device to the trusted zone unless the zone lists it; true when added.
Result<bool> restore_firewalld(std::string_view device, const std::vector<std::string>& zone) {
    if (std::find(zone.begin(), zone.end(), device) != zone.end()) return false;
    if (auto added = firewalld_interface(Action::Add, device); !added) return fail(std::move(added.error()));
    return true;
}

// Inserts the device's rules where they are missing; true when inserted.
Result<bool> restore_nft(std::string_view device, const std::unique_ptr<NftView>& view) {
    return nft_insert(device, rules_for(view->tagged, device), view->chains);
}

Result<bool> restore_iptables(std::string_view device, Applied applied) {
    bool inserted = false;
    if (applied.ipv4()) {
        const auto done = iptables_accept(Family::V4, device);
        if (!done) return fail(done.error());
        inserted = *done;
    }
    if (applied.ipv6()) {
        const auto done = iptables_accept(Family::V6, device);
        if (!done) return fail(done.error());
        inserted = inserted || *done;
        // Best effort, as when the allowance was made.
        if (const auto filtered = rpfilter_insert(device); filtered) inserted = inserted || *filtered;
    }
    return inserted;
}

// Restores each device of the kind with the one listing of its group; when
// that listing failed, its error is what each of them came to.
template <class Listing, class Step>
void restore_group(std::span<const Grant> grants, Applied::Kind kind, const Result<Listing>& listing, Step step,
                   std::vector<Restored>& restored) {
    for (const Grant& g : grants) {
        if (g.applied.kind() != kind) continue;
        restored.push_back({g.device, listing ? step(g.device, *listing) : Result<bool>(fail(listing.error()))});
    }
}

}  // namespace

std::vector<Restored> restore(std::span<const Grant> grants) {
    std::vector<Restored> restored;
    const auto of_kind = [grants](Applied::Kind kind) {
        return std::any_of(grants.begin(), grants.end(), [kind](const Grant& g) { return g.applied.kind() == kind; });
    };

    if (of_kind(Applied::Kind::Firewalld))
        restore_group(grants, Applied::Kind::Firewalld, firewalld_devices(), restore_firewalld, restored);
    if (of_kind(Applied::Kind::Nft)) restore_group(grants, Applied::Kind::Nft, nft_view(), restore_nft, restored);
    for (const Grant& g : grants) {
        if (g.applied.kind() == Applied::Kind::Iptables)
            restored.push_back({g.device, restore_iptables(g.device, g.applied)});
    }
    return restored;
}

}  // namespace tunnel::firewall
