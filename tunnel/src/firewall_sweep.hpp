// The per-device steps of `restore`, given the one listing their group shares:
// firewalld's trusted zone, or the nft ruleset with its dropping chains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "firewall_nft.hpp"

namespace tunnel::firewall {

// The ruleset as listed once for a whole restore, and its chains that drop.
struct NftView {
    Json ruleset;
    std::vector<Chain> chains;
};

// Adds the device to the trusted zone unless the zone lists it; true when added.
[[nodiscard]] Result<bool> restore_firewalld(std::string_view device, const Result<std::vector<std::string>>& zone);

// Inserts the device's rule where it is missing; true when inserted.
[[nodiscard]] Result<bool> restore_nft(std::string_view device, const Result<NftView>& view);

}  // namespace tunnel::firewall
