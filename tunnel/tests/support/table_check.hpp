// What tests and fuzzing see inside the device table: its devices, the
// withdrawals waiting, and a recount of its indexes.
#pragma once

#include <cstddef>
#include <cstdint>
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
    [[nodiscard]] static const Device* find(const Table& table, const std::string& name) {
        return table.devices_.find(name);
    }
    // A connection other than `key` uses the address, as a device's own address or a route.
    template <class Address>
    [[nodiscard]] static bool taken(const Table& table, std::uint64_t key, const Address& address) {
        return table.devices_.taken(key, address);
    }
    static std::vector<std::string> reap(Table& table) { return table.reap(); }
    static void publish(Table& table) { table.publish(); }
    [[nodiscard]] static std::optional<std::string> indexes(const Table& table) {
        return IndexCheck::differences(table.devices_);
    }
};

}  // namespace helper
