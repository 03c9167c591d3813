// What `corvane-tunnel-ctl status` prints of a Listed reply: a table with a
// header and a summary line, one device's fields one per line, or JSON. Pure,
// so every wording is tested without a helper.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "paint.hpp"
#include "wire.hpp"

namespace ctl {

// One line per device in aligned columns under a header, a blank line and the
// summary; every line ends in a newline. Without the `legend` (--no-legend)
// only the devices' lines, for scripts. `paint` colours the header and the
// IPv6 state.
[[nodiscard]] std::string status_table(const tunnel::wire::Reply::Listed& listed, bool legend = true,
                                       const Paint& paint = {});

// The fields of one device, one per line; nothing when the list does not hold
// it. `paint` colours the device's name and the IPv6 state.
[[nodiscard]] std::optional<std::string> status_device(const tunnel::wire::Reply::Listed& listed, std::string_view name,
                                                       const Paint& paint = {});

[[nodiscard]] nlohmann::json status_json(const tunnel::wire::Reply::Listed& listed);
[[nodiscard]] std::optional<nlohmann::json> status_device_json(const tunnel::wire::Reply::Listed& listed,
                                                               std::string_view name);

}  // namespace ctl
