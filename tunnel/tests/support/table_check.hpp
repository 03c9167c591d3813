// What tests and fuzzing see inside the device table: its devices, the
// withdrawals waiting, and a recount of its indexes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "table.hpp"
#include "table_index.hpp"

namespace helper {

struct IndexCheck {
    // What the indexes hold that a recount of the devices does not, or
    // nothing when they agree.
    [[nodiscard]] static std::optional<std::string> differences(const DeviceIndex& index);
};

struct TableCheck {
    [[nodiscard]] static const DeviceIndex::Map& devices(const Table& table) { return table.devices_.all(); }
    [[nodiscard]] static std::size_t size(const Table& table) { return table.devices_.size(); }
    // Withdrawals of removed devices' allowances that failed and wait for another try.
    [[nodiscard]] static const std::vector<Unrevoked>& unrevoked(const Table& table) { return table.unrevoked_; }
    [[nodiscard]] static std::optional<std::string> indexes(const Table& table) {
        return IndexCheck::differences(table.devices_);
    }
};

}  // namespace helper
