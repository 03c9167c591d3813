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
    }
    return inserted;
}

using View = Result<std::unique_ptr<NftView>>;

// Puts back the device's reverse-path rules; true when any was missing. Best
// effort, as when the allowance was made: a rule that cannot be added is no
// failure of the device's allowance, and the next pass tries it again.
bool restore_reverse(std::string_view device, Applied applied, const std::optional<View>& view) {
    switch (applied.reverse()) {
        case Applied::Reverse::None: return false;
        case Applied::Reverse::Nft: {
            if (!view || !*view) return false;
            const auto added = nft_reverse(device, rules_for((**view)->tagged, device));
            return added && *added;
        }
        case Applied::Reverse::Raw: {
            bool added = false;
            for (const Family family : {Family::V4, Family::V6}) {
                const auto done = rpfilter_insert(family, device);
                added = added || (done && *done);
            }
            return added;
        }
    }
    return false;
}

}  // namespace

std::vector<Restored> restore(std::span<const Grant> grants) {
    const auto any = [grants](auto wanted) { return std::any_of(grants.begin(), grants.end(), wanted); };
    // Each listing is taken once, and only when a device needs it.
    std::optional<Result<std::vector<std::string>>> zone;
    if (any([](const Grant& g) { return g.applied.kind() == Applied::Kind::Firewalld && g.zone; }))
        zone.emplace(firewalld_devices());
    std::optional<View> view;
    if (any([](const Grant& g) {
            return g.rules && (g.applied.kind() == Applied::Kind::Nft || g.applied.reverse() == Applied::Reverse::Nft);
        }))
        view.emplace(nft_view());

    std::vector<Restored> restored;
    // The firewalld devices first, then the nft ones, the iptables ones, and
    // those that only have reverse-path rules; each group in entry order.
    for (const Applied::Kind kind :
         {Applied::Kind::Firewalld, Applied::Kind::Nft, Applied::Kind::Iptables, Applied::Kind::None}) {
        for (const Grant& g : grants) {
            if (g.applied.kind() != kind) continue;
            if (kind == Applied::Kind::None && g.applied.reverse() == Applied::Reverse::None) continue;
            Result<bool> outcome = false;
            if (kind == Applied::Kind::Firewalld && g.zone)
                outcome = *zone ? restore_firewalld(g.device, **zone) : Result<bool>(fail(zone->error()));
            else if (kind == Applied::Kind::Nft && g.rules)
                outcome = *view ? restore_nft(g.device, **view) : Result<bool>(fail(view->error()));
            else if (kind == Applied::Kind::Iptables)
                outcome = restore_iptables(g.device, g.applied);
            if (outcome && g.rules && restore_reverse(g.device, g.applied, view)) outcome = true;
            restored.push_back({g.device, std::move(outcome)});
        }
    }
    return restored;
}

}  // namespace tunnel::firewall
