/*
 * Finds the nftables input chains that drop, builds JSON commands that let a device in or take its
 * rules away, and runs nft to list and apply them. A listing is parsed into a Ruleset, the readers
 * pick chains and tagged rules out of it, and the builders make commands that nft_apply sends as
 * one document. Rules are recognised by a comment made of NFT_TAG and the device name.
 * Reverse-path rules live in a table of the helper's own, which nft_purge can delete whole. The
 * indexes and lists of ListedRule pointers refer into the Ruleset, which must outlive them.
 */
#include "firewall_nft.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace tunnel::firewall {

namespace {

bool watched_family(std::string_view family) { return family == "ip" || family == "ip6" || family == "inet"; }

// A filter chain on the input hook while the listing is read. `last_rule_drops` is overwritten by
// each further rule of the chain, so at the end it speaks of the last one.
struct Watched {
    Chain chain;
    bool policy_drops = false;
    bool last_rule_drops = false;
};

// A missing key becomes a JSON null instead of an exception or an undefined lookup.
Json member_or_null(const Json& rule, std::string_view key) {
    const auto it = rule.find(key);
    return it == rule.end() ? Json(nullptr) : *it;
}

// An absent member equals nothing, not even an empty string.
bool same(const std::optional<std::string_view>& member, std::string_view wanted) {
    return member.has_value() && *member == wanted;
}

// The remainder of a rule's comment after the tag, when the comment is a
// string longer than the tag and begins with it.
std::optional<std::string_view> tag_remainder(const ListedRule& rule) {
    if (!rule.object || !rule.comment) return std::nullopt;
    const std::string_view comment = *rule.comment;
    // A comment that is the tag alone names no device and is passed over, hence <= and not <.
    if (comment.size() <= NFT_TAG.size() || !comment.starts_with(NFT_TAG)) return std::nullopt;
    return comment.substr(NFT_TAG.size());
}

}  // namespace

std::vector<Chain> dropping_chains(const Ruleset& ruleset) {
    std::vector<Watched> watched;
    for (const ListedItem& item : ruleset.items()) {
        if (item.chain) {
            const ListedChain& c = *item.chain;
            if (!c.family || !watched_family(*c.family) || !c.table || !c.name) continue;
            if (!same(c.type, "filter") || !same(c.hook, "input")) continue;
            watched.push_back(
                {Chain{std::string(*c.family), std::string(*c.table), std::string(*c.name)}, same(c.policy, "drop"), false});
        } else if (item.rule && !watched.empty()) {
            // Relies on a chain being listed before its rules: a rule whose chain has not been
            // seen yet is ignored.
            const ListedRule& r = *item.rule;
            if (!r.family || !r.table || !r.chain) continue;
            for (Watched& w : watched) {
                if (w.chain.family == *r.family && w.chain.table == *r.table && w.chain.name == *r.chain) {
                    // Assigned, not or-ed: a chain with a dropping rule followed by an accepting
                    // one ends up false.
                    w.last_rule_drops = r.drops;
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

// Returns copies of the rules' JSON, which stay usable after the ruleset is gone, unlike the
// pointers of tagged_index and listed_rules.
std::vector<Json> tagged_rules(const Ruleset& ruleset, const std::function<bool(std::string_view)>& wanted) {
    std::vector<Json> rules;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        const auto rest = tag_remainder(*item.rule);
        if (rest && wanted(*rest)) rules.push_back(ruleset.rule(*item.rule));
    }
    return rules;
}

// "insert" puts the rule at the start of the chain, ahead of the rule that drops; "add" would
// append it behind, where it is never reached. The comment is what tag_remainder later reads back:
// for ctun7 the remainder is "ctun7".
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

bool in_own_chain(const ListedRule& rule) {
    return same(rule.family, OWN_FAMILY) && same(rule.table, OWN_TABLE) && same(rule.chain, OWN_CHAIN);
}

std::vector<Json> nft_reverse_commands(std::string_view device) {
    // The order of the commands matters, since the chain needs its table and the rule needs its
    // chain. The chain's policy is accept, so traffic of other devices passes through it
    // untouched.
    Json table = {{"family", OWN_FAMILY}, {"name", OWN_TABLE}};
    Json chain = {{"family", OWN_FAMILY}, {"table", OWN_TABLE},   {"name", OWN_CHAIN}, {"type", "filter"},
                  {"hook", "prerouting"}, {"prio", OWN_PRIORITY}, {"policy", "accept"}};
    Json match = {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", device}};
    // fib saddr . iif oif missing: no route back to the source through this device.
    Json fib = {{"fib", {{"flags", Json::array({"saddr", "iif"})}, {"result", "oif"}}}};
    // The expressions are tested in turn, so the drop is reached only when the packet came in on
    // this device and the lookup found no interface.
    Json rule = {
        {"family", OWN_FAMILY},
        {"table", OWN_TABLE},
        {"chain", OWN_CHAIN},
        {"comment", fmt::format("{}{}", NFT_TAG, device)},
        {"expr", Json::array({Json{{"match", std::move(match)}},
                              Json{{"match", {{"op", "=="}, {"left", std::move(fib)}, {"right", false}}}},
                              Json{{"drop", nullptr}}})},
    };
    // "add" of a table or chain that is there already changes nothing.
    return {Json{{"add", Json{{"table", std::move(table)}}}}, Json{{"add", Json{{"chain", std::move(chain)}}}},
            Json{{"add", Json{{"rule", std::move(rule)}}}}};
}

// Takes the table's chain and rules with it. nft refuses to delete a table that does not exist, so
// nft_purge uses this only after a listing showed the table.
Json nft_drop_own_table() {
    return Json{{"delete", Json{{"table", Json{{"family", OWN_FAMILY}, {"name", OWN_TABLE}}}}}};
}

std::vector<Json> nft_remove(std::span<const Json> rules) {
    std::vector<Json> commands;
    commands.reserve(rules.size());
    for (const Json& r : rules) {
        // nft deletes a rule by its handle, which the kernel assigned and which is known only from
        // a listing; the rule's text plays no part.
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

// Three outcomes to keep apart: an error, an empty optional when nft is not installed, and a
// ruleset, which may itself have no items.
Result<std::optional<Ruleset>> nft_listing() {
    auto output = linux::run_if_installed(NFT, {.args = {"-j", "list", "ruleset"}, .label = "nft list ruleset"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return std::optional<Ruleset>();
    auto ruleset = nft_parse(std::move((*output)->out));
    if (!ruleset) return fail(std::move(ruleset.error()));
    return std::optional<Ruleset>(std::move(*ruleset));
}

Status nft_apply(std::span<const Json> commands) {
    const std::string document = nft_document(commands);
    // "-f -" reads the document from standard input. nft commits one document as a single
    // transaction, so either all its commands take effect or none does.
    auto output = linux::run_program(NFT, {.args = {"-j", "-f", "-"}, .label = "nft", .input = document});
    if (!output) return fail(std::move(output.error()));
    return {};
}

// Groups the rules by device in one pass, which spares a walk over the whole ruleset per device
// when several are looked up. The keys are copies, the rules are pointers into the ruleset.
TaggedIndex tagged_index(const Ruleset& ruleset) {
    TaggedIndex index;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        if (const auto rest = tag_remainder(*item.rule)) index[std::string(*rest)].push_back(&*item.rule);
    }
    return index;
}

// The span looks into the index, so it ends with the index or with a change to that entry; an
// unknown device gives an empty span.
std::span<const ListedRule* const> rules_for(const TaggedIndex& index, std::string_view device) {
    const auto found = index.find(std::string(device));
    if (found == index.end()) return {};
    return found->second;
}

// The same rules as rules_for finds, for a caller with a single device and no index.
std::vector<const ListedRule*> listed_rules(const Ruleset& ruleset, std::string_view device) {
    std::vector<const ListedRule*> rules;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        if (const auto rest = tag_remainder(*item.rule); rest && *rest == device) rules.push_back(&*item.rule);
    }
    return rules;
}

// Each dropping chain needs its own accept rule, because an accept in one base chain does not stop
// a later one from dropping the packet. With two chains, one of them already holding the accept
// rule, a single command results.
Insertion nft_insertion(std::string_view device, std::span<const ListedRule* const> existing,
                        std::span<const Chain> chains) {
    Insertion insertion;
    for (const Chain& chain : chains) {
        // The device's rule in this chain that does not drop is its accept
        // rule; one that drops is a reverse-path rule an earlier version put
        // there, which the sweep takes away.
        bool accepts = false;
        for (const ListedRule* r : existing) {
            if (!same(r->family, chain.family) || !same(r->table, chain.table) || !same(r->chain, chain.name)) continue;
            if (!r->drops) accepts = true;
        }
        if (!accepts) insertion.commands.push_back(nft_insert_command(chain, device));
    }
    return insertion;
}

Result<bool> nft_insert(std::string_view device, std::span<const ListedRule* const> rules,
                        std::span<const Chain> chains) {
    const Insertion insertion = nft_insertion(device, rules, chains);
    // Nothing is missing, or no chain drops, so nft is not run and false says that nothing was
    // changed.
    if (insertion.commands.empty()) return false;
    if (auto applied = nft_apply(insertion.commands); !applied) return fail(std::move(applied.error()));
    return true;
}

Result<bool> nft_reverse(std::string_view device, std::span<const ListedRule* const> rules) {
    // `rules` must be the rules of this device alone: the test looks at the place of a rule and
    // not at its comment, so another device's rule would make it report false. It is needed
    // because adding a rule, unlike adding a table or chain, makes a second copy each time.
    if (std::any_of(rules.begin(), rules.end(), [](const ListedRule* r) { return in_own_chain(*r); })) return false;
    if (auto applied = nft_apply(nft_reverse_commands(device)); !applied) return fail(std::move(applied.error()));
    return true;
}

namespace {

// Whether the listing shows the helper's table (by its chain or a rule in
// it), and whether every rule in it is tagged with a remainder `wanted` takes.
struct OwnTable {
    bool listed = false;
    // Stays true for a table that is listed without rules, so an empty one left behind is deleted
    // as well.
    bool all_wanted = true;
};

OwnTable own_table(const Ruleset& ruleset, const std::function<bool(std::string_view)>& wanted) {
    OwnTable own;
    for (const ListedItem& item : ruleset.items()) {
        if (item.chain && same(item.chain->family, OWN_FAMILY) && same(item.chain->table, OWN_TABLE)) own.listed = true;
        if (item.rule && same(item.rule->family, OWN_FAMILY) && same(item.rule->table, OWN_TABLE)) {
            own.listed = true;
            const auto rest = tag_remainder(*item.rule);
            // A rule without the tag counts as unwanted too, which keeps the table from being
            // deleted over somebody else's rule.
            if (!rest || !wanted(*rest)) own.all_wanted = false;
        }
    }
    return own;
}

// Does for a rule's copied JSON what own_table does for listed items; a missing member means it is
// not in the table.
bool in_own_table(const Json& rule) {
    const auto family = rule.find("family");
    const auto table = rule.find("table");
    return family != rule.end() && table != rule.end() && *family == OWN_FAMILY && *table == OWN_TABLE;
}

}  // namespace

Result<std::size_t> nft_purge(const std::function<bool(std::string_view)>& wanted, bool whole_table) {
    // Two attempts, each with a fresh listing: handles may be out of date when the ruleset changes
    // between listing and deletion, and a new listing supplies current ones. Only a failed
    // deletion is tried again; a failed listing returns at once.
    for (int attempt = 1;; ++attempt) {
        auto listing = nft_listing();
        if (!listing) return fail(std::move(listing.error()));
        if (!*listing) return 0;
        const std::vector<Json> rules = tagged_rules(**listing, wanted);
        const OwnTable own = own_table(**listing, wanted);
        // Without `whole_table` the table goes only when no rule for another device remains in it;
        // with it, such rules go too.
        const bool drop_table = own.listed && (whole_table || own.all_wanted);
        if (rules.empty() && !drop_table) return 0;
        // The table's rules go with it; the others one by one.
        std::vector<Json> commands;
        if (drop_table) {
            // A rule in the doomed table must not also be deleted by handle. With three wanted
            // rules, two of them in the table, the document holds one rule deletion and one table
            // deletion, and the result is 3.
            std::vector<Json> elsewhere;
            for (const Json& r : rules)
                if (!in_own_table(r)) elsewhere.push_back(r);
            commands = nft_remove(elsewhere);
            commands.push_back(nft_drop_own_table());
        } else {
            commands = nft_remove(rules);
        }
        auto removed = nft_apply(commands);
        // Counts the tagged rules that were wanted, so it can be 0 although an empty table was
        // deleted.
        if (removed) return rules.size();
        if (attempt == 2) return fail(std::move(removed.error()));
    }
}

}  // namespace tunnel::firewall
