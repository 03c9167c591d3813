// What corvane-tunnel-ctl prints for a reply: one line of plain words, or one
// JSON object, each telling which request it answers. Pure, so every wording
// is tested without a helper.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "options.hpp"
#include "paint.hpp"
#include "wire.hpp"

namespace ctl {

struct Shown {
    // False for a refusal, and for a reply that does not answer the request.
    bool ok = false;
    std::string text;
    nlohmann::json json;
};

// `paint` colours the words of the states: "opened" and "refused".
[[nodiscard]] Shown show(const tunnel::wire::Request& request, const tunnel::wire::Reply& reply,
                         const Paint& paint = {});

// The JSON object as one line; text that is not UTF-8 is replaced, never thrown over.
[[nodiscard]] std::string json_line(const nlohmann::json& json);

// The JSON object as --json asks for it: one line (short), or indented by two
// spaces (pretty); without a final newline either way.
[[nodiscard]] std::string json_text(const nlohmann::json& json, Json format);

}  // namespace ctl
