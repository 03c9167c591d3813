/*
 * Reads the ruleset nft prints as JSON, picks the input chains that drop, and builds the insert
 * and delete commands that let a device in or take its rules out. A listing goes through
 * `nft_parse`, the walkers pick chains or rules from it, and the commands made from those go back
 * to nft as one document in `nft_apply`. The tunnel's rules are known by a comment made of
 * `NFT_TAG` and the device name, so no state is kept here. Members that are missing or of another
 * type make the walkers skip an item instead of failing.
 */
#include "firewall_nft.hpp"

#include <fmt/format.h>

namespace tunnel::firewall {

namespace {

// The member `key` of `value` when `value` is an object holding a string there.
const std::string* string_member(const Json& value, std::string_view key) {
    // The pointer returned leads into `value`, so it is valid only while that JSON lives and is
    // not changed.
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A missing member counts as different, so a chain listed without a policy is not taken for a
// dropping one.
bool string_is(const Json& value, std::string_view key, std::string_view wanted) {
    const std::string* s = string_member(value, key);
    return s != nullptr && *s == wanted;
}

// An inet chain sees both IPv4 and IPv6. Chains of other families, such as bridge or arp, are
// passed over.
bool watched_family(std::string_view family) { return family == "ip" || family == "ip6" || family == "inet"; }

// A chain being followed through the listing, with two independent grounds for calling it
// dropping; either one is enough.
struct Watched {
    Chain chain;
    bool policy_drops = false;
    bool last_rule_drops = false;
};

// The key is tested, not its value, since nft writes a plain verdict as {"drop": null}.
// `nft_insert` uses the same test to tell the reverse-path rule from the accept rule.
bool ends_in_drop(const Json& rule) {
    const auto expr = rule.find("expr");
    if (expr == rule.end() || !expr->is_array() || expr->empty()) return false;
    const Json& last = expr->back();
    return last.is_object() && (last.contains("drop") || last.contains("reject"));
}

// Strips the library's "[json.exception.parse_error.101] " in front of its description.
std::string_view plain_reason(std::string_view what) {
    if (what.starts_with('[')) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) return what.substr(close + 2);
    }
    return what;
}

Json member_or_null(const Json& rule, std::string_view key) {
    const auto it = rule.find(key);
    return it == rule.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<Json> nft_parse(std::string_view text) {
    bool too_deep = false;
    // Once the limit is passed, the flag stays set and later values are discarded, but the parser
    // still reads to the end. The flag must therefore be checked afterwards: the value alone would
    // not show that parts are gone. Text that is both too deep and malformed reports the parse
    // error.
    const auto watch_depth = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > NFT_DEPTH_MAX) too_deep = true;
        return !too_deep;
    };
    Json value;
    try {
        value = Json::parse(text, watch_depth);
    } catch (const Json::exception& e) {
        return fail(Kind::Other, fmt::format("nft printed JSON this helper cannot read: {}", plain_reason(e.what())));
    }
    if (too_deep)
        return fail(Kind::Other,
                    fmt::format("nft printed JSON this helper cannot read: nested deeper than {}", NFT_DEPTH_MAX));
    return value;
}

// The span borrows from `ruleset`, which must outlive it. JSON of any other shape gives an empty
// span, so callers can loop without checking.
std::span<const Json> nft_items(const Json& ruleset) {
    if (!ruleset.is_object()) return {};
    const auto it = ruleset.find("nftables");
    if (it == ruleset.end() || !it->is_array()) return {};
    const auto& items = it->get_ref<const Json::array_t&>();
    return {items.data(), items.size()};
}

std::vector<Chain> dropping_chains(const Json& ruleset) {
    std::vector<Watched> watched;
    // A single pass is enough as long as a chain comes before its rules, because a rule is matched
    // only against chains already seen.
    for (const Json& item : nft_items(ruleset)) {
        if (!item.is_object()) continue;
        if (const auto c = item.find("chain"); c != item.end()) {
            const std::string* family = string_member(*c, "family");
            const std::string* table = string_member(*c, "table");
            const std::string* name = string_member(*c, "name");
            if (family == nullptr || !watched_family(*family) || table == nullptr || name == nullptr) continue;
            // Only a base chain has a type and a hook, so chains reached by a jump are left out
            // here.
            if (!string_is(*c, "type", "filter") || !string_is(*c, "hook", "input")) continue;
            watched.push_back({Chain{*family, *table, *name}, string_is(*c, "policy", "drop"), false});
        } else if (const auto r = item.find("rule"); r != item.end() && !watched.empty()) {
            const std::string* family = string_member(*r, "family");
            const std::string* table = string_member(*r, "table");
            const std::string* chain = string_member(*r, "chain");
            if (family == nullptr || table == nullptr || chain == nullptr) continue;
            for (Watched& w : watched) {
                if (w.chain.family == *family && w.chain.table == *table && w.chain.name == *chain) {
                    // Each rule overwrites the result of the one before, so the value left at the
                    // end belongs to the chain's last rule: drop then accept ends as false, accept
                    // then drop as true.
                    w.last_rule_drops = ends_in_drop(*r);
                    break;
                }
            }
        }
    }
    std::vector<Chain> dropping;
    for (Watched& w : watched) {
        if (w.policy_drops || w.last_rule_drops) dropping.push_back(std::move(w.chain));
    }
    return dropping;
}

std::vector<Json> tagged_rules(std::span<const Json> items, const std::function<bool(std::string_view)>& wanted) {
    std::vector<Json> rules;
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        const auto r = item.find("rule");
        if (r == item.end()) continue;
        const std::string* comment = string_member(*r, "comment");
        // A comment that is just the tag names no device and is skipped, so `wanted` is never
        // given an empty name.
        if (comment == nullptr || comment->size() <= NFT_TAG.size() || !comment->starts_with(NFT_TAG)) continue;
        if (wanted(std::string_view(*comment).substr(NFT_TAG.size()))) rules.push_back(*r);
    }
    return rules;
}

std::vector<Json> device_rules(std::span<const Json> items, std::string_view device) {
    // The whole remainder must be equal; a prefix test would let ctun1 claim the rules of ctun10.
    return tagged_rules(items, [device](std::string_view rest) { return rest == device; });
}

// An insert without a position puts the rule at the head of the chain, so it is reached before the
// rules that drop. The comment is what `device_rules` later finds it by.
Json nft_insert_command(const Chain& chain, std::string_view device) {
    Json match = {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", device}};
    Json rule = {
        {"family", chain.family},
        {"table", chain.table},
        {"chain", chain.name},
        {"comment", fmt::format("{}{}", NFT_TAG, device)},
        {"expr", Json::array({Json{{"match", std::move(match)}}, Json{{"accept", nullptr}}})},
    };
    return Json{{"insert", Json{{"rule", std::move(rule)}}}};
}

bool sees_ipv6(const Chain& chain) { return chain.family == "ip6" || chain.family == "inet"; }

Json nft_rpfilter_command(const Chain& chain, std::string_view device) {
    // nft evaluates the expressions from left to right and stops at the first that does not match,
    // so the drop at the end is reached only when all the matches hold.
    Json expr = Json::array();
    expr.push_back(Json{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", device}}}});
    // An inet chain carries IPv4 too, and without this match the drop would apply to that traffic
    // as well. In an ip6 chain it is not needed.
    if (chain.family == "inet")
        expr.push_back(Json{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "nfproto"}}}}}, {"right", "ipv6"}}}});
    // fib saddr . iif oif missing: no route back to the source through this device.
    Json fib = {{"fib", {{"flags", Json::array({"saddr", "iif"})}, {"result", "oif"}}}};
    expr.push_back(Json{{"match", {{"op", "=="}, {"left", std::move(fib)}, {"right", false}}}});
    expr.push_back(Json{{"drop", nullptr}});
    Json rule = {
        {"family", chain.family},  {"table", chain.table},
        {"chain", chain.name},     {"comment", fmt::format("{}{}", NFT_TAG, device)},
        {"expr", std::move(expr)},
    };
    return Json{{"insert", Json{{"rule", std::move(rule)}}}};
}

std::vector<Json> nft_remove(std::span<const Json> rules) {
    std::vector<Json> commands;
    commands.reserve(rules.size());
    // nft deletes a rule by its handle within family, table and chain, so nothing else is copied.
    // The handles must come from a current listing.
    for (const Json& r : rules) {
        Json rule = {
            {"family", member_or_null(r, "family")},
            {"table", member_or_null(r, "table")},
            {"chain", member_or_null(r, "chain")},
            {"handle", member_or_null(r, "handle")},
        };
        commands.push_back(Json{{"delete", Json{{"rule", std::move(rule)}}}});
    }
    return commands;
}

std::string nft_document(std::span<const Json> commands) {
    Json list = Json::array();
    for (const Json& c : commands) list.push_back(c);
    const Json document = {{"nftables", std::move(list)}};
    // Keys come out sorted: the library keeps object members in a std::map.
    // Every string in the tree is valid UTF-8 (the reader checks what it reads,
    // device names are checked before they get here), so nothing is replaced.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<Json>> nft_listing() {
    auto output = linux::run_if_installed(NFT, {.args = {"-j", "list", "ruleset"}, .label = "nft list ruleset"});
    if (!output) return fail(std::move(output.error()));
    // An empty optional means nft is not installed, which callers can tell from a listing that
    // failed.
    if (!*output) return std::optional<Json>();
    auto ruleset = nft_parse((*output)->out);
    if (!ruleset) return fail(std::move(ruleset.error()));
    return std::optional<Json>(std::move(*ruleset));
}

Status nft_apply(std::span<const Json> commands) {
    const std::string document = nft_document(commands);
    // nft applies one input as a single transaction, so a refused document changes nothing. The
    // second try in `nft_insert` depends on this: no accept rule from the first try can be left
    // behind to be doubled.
    auto output = linux::run_program(NFT, {.args = {"-j", "-f", "-"}, .label = "nft", .input = document});
    if (!output) return fail(std::move(output.error()));
    return {};
}

Result<bool> nft_insert(std::string_view device, const Json& ruleset, std::span<const Chain> chains) {
    const std::vector<Json> existing = device_rules(nft_items(ruleset), device);
    std::vector<Json> commands, accepts_only;
    for (const Chain& chain : chains) {
        // The device's rules in this chain: one that drops is the reverse-path
        // rule, any other the accept rule (also as an earlier version made it).
        bool accepts = false, filters = false;
        // Family, table and chain name must all agree, since chains in different tables may share
        // a name.
        for (const Json& r : existing) {
            if (!string_is(r, "family", chain.family) || !string_is(r, "table", chain.table) ||
                !string_is(r, "chain", chain.name))
                continue;
            (ends_in_drop(r) ? filters : accepts) = true;
        }
        // Each goes to the head of the chain: the reverse-path rule last, so it comes first.
        if (!accepts) {
            commands.push_back(nft_insert_command(chain, device));
            accepts_only.push_back(commands.back());
        }
        if (sees_ipv6(chain) && !filters) commands.push_back(nft_rpfilter_command(chain, device));
    }
    // Nothing is run when every chain already has its rules, so calling this again adds no copies.
    if (commands.empty()) return false;
    auto applied = nft_apply(commands);
    if (!applied && accepts_only.size() < commands.size()) {
        // A kernel without nft's fib lookup refuses the reverse-path rules: the
        // device still gets its allowance, and each restore pass tries them again.
        if (accepts_only.empty()) return false;
        // For new rules in one inet and one ip chain, the first document holds three commands and
        // this one the two accepts. The reason for the refusal is not examined, so any failure of
        // the larger document leads here, and true may mean that only the accepts went in.
        applied = nft_apply(accepts_only);
    }
    if (!applied) return fail(std::move(applied.error()));
    return true;
}

Result<std::size_t> nft_purge(const std::function<bool(std::string_view)>& wanted) {
    // Handles can go stale when something else reloads the ruleset between the listing and the
    // deletion, and one bad handle refuses the whole document. The second round therefore lists
    // again instead of resending the same commands; its failure is final.
    for (int attempt = 1;; ++attempt) {
        auto listing = nft_listing();
        if (!listing) return fail(std::move(listing.error()));
        if (!*listing) return 0;
        const std::vector<Json> rules = tagged_rules(nft_items(**listing), wanted);
        if (rules.empty()) return 0;
        auto removed = nft_apply(nft_remove(rules));
        // The count is taken from this round's listing, and since the deletions succeed or fail
        // together it is the number actually removed.
        if (removed) return rules.size();
        if (attempt == 2) return fail(std::move(removed.error()));
    }
}

}  // namespace tunnel::firewall
