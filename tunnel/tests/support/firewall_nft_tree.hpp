// The nft walkers over the whole tree of a listing, every value built: the
// plain reading that the backend's trimmed one (firewall_nft) must agree with
// on every text; and the backend's walkers as the tests ask them.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall_nft.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

// The rules tagged with exactly this device name.
[[nodiscard]] inline std::vector<Json> device_rules(const Ruleset& ruleset, std::string_view device) {
    return tagged_rules(ruleset, [device](std::string_view rest) { return rest == device; });
}

}  // namespace tunnel::firewall

namespace tunnel::firewall::tree {

inline std::string_view plain_reason(std::string_view what) {
    if (what.starts_with('[')) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) return what.substr(close + 2);
    }
    return what;
}

// The whole tree, or the error text nft_parse gives for the same text.
inline Result<Json> parse(std::string_view text) {
    bool too_deep = false;
    const auto watch_depth = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > NFT_DEPTH_MAX) too_deep = true;
        return !too_deep;
    };
    Json value;
    try {
        value = Json::parse(text, watch_depth);
    } catch (const Json::exception& e) {
        return fail(Kind::Other, "nft printed JSON this helper cannot read: " + std::string(plain_reason(e.what())));
    }
    if (too_deep)
        return fail(Kind::Other,
                    "nft printed JSON this helper cannot read: nested deeper than " + std::to_string(NFT_DEPTH_MAX));
    return value;
}

inline std::span<const Json> items(const Json& ruleset) {
    if (!ruleset.is_object()) return {};
    const auto it = ruleset.find("nftables");
    if (it == ruleset.end() || !it->is_array()) return {};
    const auto& all = it->get_ref<const Json::array_t&>();
    return {all.data(), all.size()};
}

inline const std::string* string_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

inline bool string_is(const Json& value, std::string_view key, std::string_view wanted) {
    const std::string* s = string_member(value, key);
    return s != nullptr && *s == wanted;
}

inline bool ends_in_drop(const Json& rule) {
    const auto expr = rule.find("expr");
    if (expr == rule.end() || !expr->is_array() || expr->empty()) return false;
    const Json& last = expr->back();
    return last.is_object() && (last.contains("drop") || last.contains("reject"));
}

inline std::vector<Chain> dropping_chains(const Json& ruleset) {
    struct Watched {
        Chain chain;
        bool policy_drops = false;
        bool last_rule_drops = false;
    };
    std::vector<Watched> watched;
    for (const Json& item : items(ruleset)) {
        if (!item.is_object()) continue;
        if (const auto c = item.find("chain"); c != item.end()) {
            const std::string* family = string_member(*c, "family");
            const std::string* table = string_member(*c, "table");
            const std::string* name = string_member(*c, "name");
            if (family == nullptr || !(*family == "ip" || *family == "ip6" || *family == "inet") || table == nullptr ||
                name == nullptr)
                continue;
            if (!string_is(*c, "type", "filter") || !string_is(*c, "hook", "input")) continue;
            watched.push_back({Chain{*family, *table, *name}, string_is(*c, "policy", "drop"), false});
        } else if (const auto r = item.find("rule"); r != item.end() && !watched.empty()) {
            const std::string* family = string_member(*r, "family");
            const std::string* table = string_member(*r, "table");
            const std::string* chain = string_member(*r, "chain");
            if (family == nullptr || table == nullptr || chain == nullptr) continue;
            for (Watched& w : watched) {
                if (w.chain.family == *family && w.chain.table == *table && w.chain.name == *chain) {
                    w.last_rule_drops = ends_in_drop(*r);
                    break;
                }
            }
        }
    }
    std::vector<Chain> dropping;
    for (Watched& w : watched)
        if (w.policy_drops || w.last_rule_drops) dropping.push_back(w.chain);
    return dropping;
}

template <class Wanted>
std::vector<Json> tagged_rules(const Json& ruleset, const Wanted& wanted) {
    std::vector<Json> rules;
    for (const Json& item : items(ruleset)) {
        if (!item.is_object()) continue;
        const auto r = item.find("rule");
        if (r == item.end()) continue;
        const std::string* comment = string_member(*r, "comment");
        if (comment == nullptr || comment->size() <= NFT_TAG.size() || !comment->starts_with(NFT_TAG)) continue;
        if (wanted(std::string_view(*comment).substr(NFT_TAG.size()))) rules.push_back(*r);
    }
    return rules;
}

inline Insertion insertion(std::string_view device, const Json& ruleset, std::span<const Chain> chains) {
    const std::vector<Json> existing =
        tagged_rules(ruleset, [device](std::string_view rest) { return rest == device; });
    Insertion out;
    for (const Chain& chain : chains) {
        bool accepts = false;
        for (const Json& r : existing) {
            if (!string_is(r, "family", chain.family) || !string_is(r, "table", chain.table) ||
                !string_is(r, "chain", chain.name))
                continue;
            if (!ends_in_drop(r)) accepts = true;
        }
        if (!accepts) out.commands.push_back(nft_insert_command(chain, device));
    }
    return out;
}

// How the listing's scanner and the library's reader differ on the text:
// nothing when both fail with the same reason, or both read the same items
// (every member kept, every rule's place in the text), else the difference.
inline std::optional<std::string> reader_disagreement(std::string_view text) {
    const auto scanned = nft_parse(std::string(text));
    const auto library = nft_parse_library(std::string(text));
    if (scanned.has_value() != library.has_value())
        return std::string(scanned ? "only the library's reader failed: " + library.error().text
                                   : "only the scanner failed: " + scanned.error().text);
    if (!scanned) {
        if (scanned.error().text != library.error().text)
            return "the readers' faults differ: " + scanned.error().text + " / " + library.error().text;
        return std::nullopt;
    }
    if (!std::ranges::equal(scanned->items(), library->items())) return std::string("the readers' items differ");
    return std::nullopt;
}

// How the trimmed reading of the text differs from the tree's: nothing when
// both fail alike, or both read it and every walker finds the same (chains,
// tagged rules whole, delete and insert commands), else the first difference;
// and whether the scanner and the library's reader differ.
inline std::optional<std::string> disagreement(std::string_view text) {
    if (auto readers = reader_disagreement(text)) return readers;
    const auto trimmed = nft_parse(std::string(text));
    const auto whole = parse(text);
    if (trimmed.has_value() != whole.has_value())
        return std::string(trimmed ? "only the tree reading failed: " + whole.error().text
                                   : "only the trimmed reading failed: " + trimmed.error().text);
    if (!trimmed) {
        if (trimmed.error().text != whole.error().text)
            return "faults differ: " + trimmed.error().text + " / " + whole.error().text;
        return std::nullopt;
    }
    const std::vector<Chain> chains = dropping_chains(*trimmed);
    if (chains != dropping_chains(*whole)) return std::string("dropping chains differ");
    const auto one = [](std::string_view device) { return [device](std::string_view rest) { return rest == device; }; };
    for (const std::string_view device : {"ctun0", "ctun1", ""}) {
        const auto rules = tagged_rules(*trimmed, one(device));
        if (rules != tagged_rules(*whole, one(device))) return "rules tagged " + std::string(device) + " differ";
        if (nft_document(nft_remove(rules)) != nft_document(nft_remove(tagged_rules(*whole, one(device)))))
            return "delete commands for " + std::string(device) + " differ";
        // The chains that drop, and every place a rule names, as candidates.
        std::vector<Chain> places = chains;
        for (const Json& r : tagged_rules(*whole, name_ok)) {
            const std::string* family = string_member(r, "family");
            const std::string* table = string_member(r, "table");
            const std::string* chain = string_member(r, "chain");
            if (family != nullptr && table != nullptr && chain != nullptr) places.push_back({*family, *table, *chain});
        }
        const TaggedIndex index = tagged_index(*trimmed);
        const std::span<const ListedRule* const> indexed = rules_for(index, device);
        if (!std::ranges::equal(listed_rules(*trimmed, device), indexed))
            return "the rules listed and indexed for " + std::string(device) + " differ";
        const Insertion mine = nft_insertion(device, indexed, places);
        const Insertion theirs = insertion(device, *whole, places);
        if (mine.commands != theirs.commands) return "insertion for " + std::string(device) + " differs";
    }
    if (tagged_rules(*trimmed, name_ok) != tagged_rules(*whole, name_ok)) return std::string("swept rules differ");
    return std::nullopt;
}

}  // namespace tunnel::firewall::tree
