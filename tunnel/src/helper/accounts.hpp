// Who a uid is for the limits that count users: the owner of the subordinate
// range that holds it (/etc/subuid), else the uid itself. The file is looked
// at on every question and read again when it changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "subuid.hpp"

namespace helper {

inline constexpr const char* SUBUID_PATH = "/etc/subuid";

class Accounts {
   public:
    explicit Accounts(std::string path = SUBUID_PATH) : path_(std::move(path)) {}

    // The user `uid` counts as. A file that cannot be read or parsed means no
    // ranges, with one line saying so each time it changes.
    [[nodiscard]] std::uint32_t account(std::uint32_t uid);

   private:
    void refresh();
    // Writes the line about a problem with the file once, until it changes; empty: none.
    void say(std::string problem);

    std::mutex lock_;
    std::string path_;
    std::optional<tunnel::subuid::Stamp> seen_;  // as of the last read that can be trusted
    std::string problem_;                        // what was last said about the file
    tunnel::subuid::Ranges ranges_;
};

}  // namespace helper
