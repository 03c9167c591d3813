// What tests and fuzzing see inside the name table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns.hpp"
#include "nametable.hpp"

namespace tunnel {

struct NameTableCheck {
    using Rows = std::unordered_map<std::uint64_t, std::vector<Row>>;
    using Owners = std::unordered_map<std::string, std::uint64_t, dns::NameHash, std::equal_to<>>;

    [[nodiscard]] static const Rows& rows(const NameTable& table) { return table.rows_; }
    // Name to the key of its owner, of the zone last published.
    [[nodiscard]] static Owners owners(const NameTable& table) {
        Owners owners;
        for (const auto& [name, entry] : table.names_)
            if (entry.owner) owners.emplace(name, *entry.owner);
        return owners;
    }
    // The zone last published.
    [[nodiscard]] static std::shared_ptr<const dns::Zone> zone(const NameTable& table) { return table.zone_; }
};

}  // namespace tunnel
