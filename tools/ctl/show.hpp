// What corvane-tunnel-ctl prints for a reply: one line of plain words, or one
// JSON object, each telling which request it answers. Pure, so every wording
// is tested without a helper.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "wire.hpp"

namespace ctl {

struct Shown {
    // False for a refusal, and for a reply that does not answer the request.
    bool ok = false;
    std::string text;
    nlohmann::json json;
};

[[nodiscard]] Shown show(const tunnel::wire::Request& request, const tunnel::wire::Reply& reply);

// The JSON object as one line; text that is not UTF-8 is replaced, never thrown over.
[[nodiscard]] std::string json_line(const nlohmann::json& json);

}  // namespace ctl
