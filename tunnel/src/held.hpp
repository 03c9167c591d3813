// The addresses another user or program on this computer already uses: the
// payload of an open that conflicts, and the withheld part of a route change.
#pragma once

#include <string>
#include <vector>

#include "addr.hpp"

namespace tunnel {

struct Held {
    std::vector<Ipv4> v4;
    std::vector<Ipv6> v6;

    [[nodiscard]] bool empty() const { return v4.empty() && v6.empty(); }
    friend bool operator==(const Held&, const Held&) = default;
};

// "Another user or program on this computer already uses a, b, c and n more".
[[nodiscard]] std::string held_text(const Held& held);

}  // namespace tunnel
