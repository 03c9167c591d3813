// The state every thread of the helper shares: the device table under its
// lock, the connections admitted per user, and who each uid counts as.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "accounts.hpp"
#include "admission.hpp"
#include "table.hpp"
#include "turn_lock.hpp"

namespace helper {

struct Shared {
    Shared(std::shared_ptr<std::atomic<bool>> answering_flag, std::unique_ptr<Table> table_value,
           std::string subuid_path = SUBUID_PATH)
        : answering(std::move(answering_flag)),
          table(std::move(table_value)),
          slots(std::make_unique<Slots>()),
          accounts(std::move(subuid_path)) {}

    std::shared_ptr<std::atomic<bool>> answering;
    Guarded<Table, TurnLock> table;
    // Per account (the owner of a sub-uid, else the uid).
    Guarded<Slots, std::mutex> slots;
    Accounts accounts;
    std::atomic<std::uint64_t> connections{0};
};

}  // namespace helper
