// The addresses another user or program on this computer already uses: the
// payload of an open that conflicts, and the withheld part of a route change.
#pragma once

#include <string>

#include "addr.hpp"

namespace tunnel {

using Held = Addresses;

// "Another user or program on this computer already uses a, b, c and n more".
[[nodiscard]] std::string held_text(const Held& held);

}  // namespace tunnel
