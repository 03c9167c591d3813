// The names a client may publish under the tunnel domain: two labels and the
// addresses they stand for, checked whole before any table changes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "addr.hpp"
#include "error.hpp"

namespace tunnel::names {

// Entries in one name request.
inline constexpr std::size_t NAMES_MAX = 256;

// The label every published name ends in.
inline constexpr std::string_view DOMAIN = "corvane";

struct NameEntry {
    std::string first;
    std::string second;
    Ipv4 v4;
    std::optional<Ipv6> v6;

    friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

// The longest label, in bytes.
inline constexpr std::size_t LABEL_MAX = 32;

// 1 to 32 of a-z, 0-9 and "-", the hyphen neither first, last nor doubled.
[[nodiscard]] bool label_ok(std::string_view label);

// Both labels.
[[nodiscard]] Status check_labels(const NameEntry& entry);

// Labels first, then addresses.
[[nodiscard]] Status check(const NameEntry& entry);

// The first error of the entries in list order.
[[nodiscard]] Status check_all(std::span<const NameEntry> entries);

// "{first}.{second}.corvane".
[[nodiscard]] std::string published_name(const NameEntry& entry);

}  // namespace tunnel::names
