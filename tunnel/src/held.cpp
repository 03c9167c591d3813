/*
 * Turns a set of conflicting addresses into one sentence that names at most three of them, v4
 * before v6, and gives the number left out.
 */
#include "held.hpp"

#include <fmt/format.h>

namespace tunnel {

std::string held_text(const Held& held) {
    std::string text = "Another user or program on this computer already uses ";
    const std::size_t total = held.size();
    std::size_t shown = 0;
    // `shown` runs on across both lists: after two v4 addresses only one v6 address still fits.
    auto add = [&](const auto& address) {
        if (shown == 3) return false;
        if (shown > 0) text += ", ";
        text += to_string(address);
        ++shown;
        return true;
    };
    for (const auto& a : held.v4)
        if (!add(a)) break;
    for (const auto& a : held.v6)
        if (!add(a)) break;
    if (total > 3) text += fmt::format(" and {} more", total - 3);
    return text;
}

}  // namespace tunnel
