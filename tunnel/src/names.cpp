#include "names.hpp"

#include <algorithm>

#include "tunnel.hpp"

namespace tunnel::names {

namespace {

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > LABEL_MAX) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, label_char) && !label.contains("--");
}

Status check_labels(const NameEntry& entry) {
    if (!label_ok(entry.first) || !label_ok(entry.second))
        return fail(Kind::InvalidInput, "a name label is 1 to 32 of a-z, 0-9 and single -");
    return {};
}

Status check(const NameEntry& entry) {
    if (auto labels = check_labels(entry); !labels) return labels;
    if (!in_tunnel_range(entry.v4) || (entry.v6 && !in_tunnel_range(*entry.v6)))
        return fail(Kind::InvalidInput, "a name's address lies outside the tunnel ranges");
    return {};
}

Status check_all(std::span<const NameEntry> entries) {
    for (const auto& entry : entries)
        if (auto checked = check(entry); !checked) return checked;
    return {};
}

std::string published_name(const NameEntry& entry) {
    std::string name;
    // The 2 is for the dots: labels "a" and "b" need 1 + 1 + 7 + 2 = 11 characters.
    name.reserve(entry.first.size() + entry.second.size() + DOMAIN.size() + 2);
    name.append(entry.first).append(".").append(entry.second).append(".").append(DOMAIN);
    return name;
}

}  // namespace tunnel::names
