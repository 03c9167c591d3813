// The ruleset as `nft -j list ruleset` prints it, read event by event: of
// each item only what the backend's walkers look at is kept, and a rule that
// is wanted whole is read again from its place in the text. A scanner of its
// own reads the listing: it checks every byte as JSON but builds only what the
// walkers take, and steps over the rest (a rule's statements, most of a large
// listing) without an event; a text it does not take as it stands (a fault,
// a number with a fraction or an exponent, nesting near the limit) goes to
// the JSON library's reader, whose reasons the faults carry.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tunnel::firewall {

using Json = nlohmann::json;

// Deeper JSON than any ruleset nft prints; refused so that walking and copying
// the tree stay within the stack whatever nft (or a fuzzer) prints.
inline constexpr int NFT_DEPTH_MAX = 256;

// What the walkers read of an item's "chain" member (the last one, when an
// item repeats it): whether it is an object, and those of its members that
// are strings. The strings, here and in ListedRule, are views of the
// ruleset's text (or of the strings decoded from it), which live as long as
// the Ruleset that holds them or any copy of it.
struct ListedChain {
    bool object = false;
    std::optional<std::string_view> family, table, name, type, hook, policy;

    friend bool operator==(const ListedChain&, const ListedChain&) = default;
};

// What the walkers read of an item's "rule" member: whether it is an object,
// its members "family", "table", "chain" and "comment" when they are strings,
// whether its "expr" is a non-empty array whose last element is an object
// holding "drop" or "reject", and where the object stands in the listing.
struct ListedRule {
    bool object = false;
    std::optional<std::string_view> family, table, chain, comment;
    bool drops = false;
    std::size_t begin = 0, end = 0;

    friend bool operator==(const ListedRule&, const ListedRule&) = default;
};

// An object among the elements of the ruleset's "nftables" array; elements
// that are not objects are read past.
struct ListedItem {
    std::optional<ListedChain> chain;
    std::optional<ListedRule> rule;

    friend bool operator==(const ListedItem&, const ListedItem&) = default;
};

// A ruleset as nft listed it: its text, and what the walkers read of its
// items, in listing order. The items' other members (a rule's statements
// above all, most of a large listing) are read past, never built; a rule
// that is wanted whole is read again from its place in the text.
class Ruleset {
   public:
    [[nodiscard]] std::span<const ListedItem> items() const { return items_; }

    // The rule object, whole, as the listing holds it.
    [[nodiscard]] Json rule(const ListedRule& rule) const;

    // Whether the listing's own scanner read the text (else the library's reader did).
    [[nodiscard]] bool scanned() const { return scanned_; }

   private:
    friend Result<Ruleset> nft_parse(std::string text);
    friend Result<Ruleset> nft_parse_library(std::string text);
    // The text, and the strings that had to be decoded from it (escapes),
    // which the items' views point into; shared by copies, never changed.
    struct Storage {
        std::string text;
        std::deque<std::string> decoded;
    };
    std::shared_ptr<Storage> storage_;
    std::vector<ListedItem> items_;
    bool scanned_ = false;
};

// The ruleset nft printed, or an error of kind Other saying why it cannot be
// read. The text is checked whole, as a JSON text, whatever part of it the
// walkers read.
[[nodiscard]] Result<Ruleset> nft_parse(std::string text);

// The same with the library's reader alone, event by event over every byte:
// what nft_parse gives for a text its scanner leaves, and the reading the
// scanner must agree with on every text.
[[nodiscard]] Result<Ruleset> nft_parse_library(std::string text);

}  // namespace tunnel::firewall
