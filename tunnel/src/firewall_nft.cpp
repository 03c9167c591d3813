#include "firewall_nft.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace tunnel::firewall {

namespace {

bool watched_family(std::string_view family) { return family == "ip" || family == "ip6" || family == "inet"; }

struct Watched {
    Chain chain;
    bool policy_drops = false;
    bool last_rule_drops = false;
};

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

// Hands the reader the listing's bytes and counts those it has taken: at the
// event of a '{' or a '}' the count stands just past it (the reader looks no
// further ahead after either), which places every rule object in the text.
class Counted {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Counted(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    Counted& operator++() {
        ++at_;
        ++*taken_;
        return *this;
    }
    Counted operator++(int) {
        Counted before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const Counted& a, const Counted& b) { return a.at_ == b.at_; }

   private:
    const char* at_;
    std::size_t* taken_;
};

// Reads a listing event by event, keeping of each item only what the walkers
// look at. What the tree would hold is kept exactly: of repeated members the
// last one counts, as in an object of the tree, and a member of another type
// than the walkers take counts as missing.
class Reader {
   public:
    Reader(std::vector<ListedItem>& items, const std::size_t& taken) : items_(items), taken_(taken) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(Json::number_float_t, const std::string&) { return scalar(nullptr); }
    bool string(std::string& value) { return scalar(&value); }
    bool binary(Json::binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name);

    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        fault = e.what();
        return false;
    }

    std::optional<std::string> fault;
    // Deeper than NFT_DEPTH_MAX somewhere; the text is still read to its end,
    // so that a syntax fault further on is the one reported.
    bool too_deep = false;

   private:
    // What an open container is to the walkers.
    enum class Role : std::uint8_t { Other, Root, Items, Item, Chain, Rule, Expr, Statement };
    // What the value after the last key is to the walkers.
    enum class Next : std::uint8_t { Other, Items, Chain, Rule, Expr };

    void at_depth() {
        if (roles_.size() > static_cast<std::size_t>(NFT_DEPTH_MAX)) too_deep = true;
    }
    Role inside() const { return roles_.empty() ? Role::Other : roles_.back(); }
    ListedRule& rule() { return *items_.back().rule; }

    bool scalar(const std::string* text);
    bool open(bool object);
    bool close();

    std::vector<ListedItem>& items_;
    const std::size_t& taken_;
    std::vector<Role> roles_;
    Next next_ = Next::Other;
    std::optional<std::string>* field_ = nullptr;  // the string member the next value is
};

// The string member among `fields` that a key names; none for any other key.
std::optional<std::string>* field_named(
    std::string_view key, std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>> fields) {
    for (const auto& [name, field] : fields)
        if (name == key) return field;
    return nullptr;
}

bool Reader::key(std::string& name) {
    at_depth();
    next_ = Next::Other;
    field_ = nullptr;
    switch (inside()) {
        case Role::Root:
            if (name == "nftables") {
                items_.clear();
                next_ = Next::Items;
            }
            break;
        case Role::Item:
            if (name == "chain") {
                items_.back().chain.emplace();
                next_ = Next::Chain;
            } else if (name == "rule") {
                items_.back().rule.emplace();
                next_ = Next::Rule;
            }
            break;
        case Role::Chain: {
            ListedChain& c = *items_.back().chain;
            field_ = field_named(name, {{"family", &c.family},
                                        {"table", &c.table},
                                        {"name", &c.name},
                                        {"type", &c.type},
                                        {"hook", &c.hook},
                                        {"policy", &c.policy}});
            break;
        }
        case Role::Rule: {
            ListedRule& r = rule();
            field_ = field_named(
                name, {{"family", &r.family}, {"table", &r.table}, {"chain", &r.chain}, {"comment", &r.comment}});
            if (name == "expr") {
                r.drops = false;
                next_ = Next::Expr;
            }
            break;
        }
        case Role::Statement:
            if (name == "drop" || name == "reject") rule().drops = true;
            break;
        case Role::Other:
        case Role::Items:
        case Role::Expr: break;
    }
    if (field_ != nullptr) field_->reset();
    return true;
}

bool Reader::scalar(const std::string* text) {
    at_depth();
    if (field_ != nullptr && text != nullptr) *field_ = *text;
    // A statement that is not an object ends the rule in no drop.
    if (inside() == Role::Expr) rule().drops = false;
    next_ = Next::Other;
    field_ = nullptr;
    return true;
}

bool Reader::open(bool object) {
    at_depth();
    Role role = Role::Other;
    switch (inside()) {
        case Role::Other:
            if (roles_.empty() && object) role = Role::Root;
            break;
        case Role::Root:
            if (!object && next_ == Next::Items) role = Role::Items;
            break;
        case Role::Items:
            if (object) {
                items_.emplace_back();
                role = Role::Item;
            }
            break;
        case Role::Item:
            if (object && next_ == Next::Chain) {
                items_.back().chain->object = true;
                role = Role::Chain;
            } else if (object && next_ == Next::Rule) {
                rule().object = true;
                rule().begin = taken_ - 1;
                role = Role::Rule;
            }
            break;
        case Role::Rule:
            if (!object && next_ == Next::Expr) role = Role::Expr;
            break;
        case Role::Expr:
            // Each statement is the last one until the next begins.
            rule().drops = false;
            if (object) role = Role::Statement;
            break;
        case Role::Chain:
        case Role::Statement: break;
    }
    roles_.push_back(role);
    next_ = Next::Other;
    field_ = nullptr;
    return true;
}

bool Reader::close() {
    if (roles_.back() == Role::Rule) rule().end = taken_;
    roles_.pop_back();
    return true;
}

}  // namespace

Json Ruleset::rule(const ListedRule& rule) const {
    // The text between the braces was read as part of the listing, so it
    // reads again, alone, to what the tree of the listing holds there.
    const auto first = text_.begin() + static_cast<std::ptrdiff_t>(rule.begin);
    const auto last = text_.begin() + static_cast<std::ptrdiff_t>(rule.end);
    return Json::parse(first, last, nullptr, false);
}

Result<Ruleset> nft_parse(std::string text) {
    Ruleset ruleset;
    ruleset.text_ = std::move(text);
    std::size_t taken = 0;
    Reader reader(ruleset.items_, taken);
    const char* first = ruleset.text_.data();
    const char* last = first + ruleset.text_.size();
    try {
        (void)Json::sax_parse(Counted(first, &taken), Counted(last, &taken), &reader);
    } catch (const Json::exception& e) {
        reader.fault = e.what();
    }
    if (reader.fault)
        return fail(Kind::Other,
                    fmt::format("nft printed JSON this helper cannot read: {}", plain_reason(*reader.fault)));
    if (reader.too_deep)
        return fail(Kind::Other,
                    fmt::format("nft printed JSON this helper cannot read: nested deeper than {}", NFT_DEPTH_MAX));
    return ruleset;
}

namespace {

bool same(const std::optional<std::string>& member, std::string_view wanted) {
    return member.has_value() && *member == wanted;
}

// The remainder of a rule's comment after the tag, when the comment is a
// string longer than the tag and begins with it.
std::optional<std::string_view> tag_remainder(const ListedRule& rule) {
    if (!rule.object || !rule.comment) return std::nullopt;
    const std::string_view comment = *rule.comment;
    if (comment.size() <= NFT_TAG.size() || !comment.starts_with(NFT_TAG)) return std::nullopt;
    return comment.substr(NFT_TAG.size());
}

std::vector<const ListedRule*> listed_rules_of(const Ruleset& ruleset, std::string_view device) {
    std::vector<const ListedRule*> rules;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        if (const auto rest = tag_remainder(*item.rule); rest && *rest == device) rules.push_back(&*item.rule);
    }
    return rules;
}

}  // namespace

std::vector<Chain> dropping_chains(const Ruleset& ruleset) {
    std::vector<Watched> watched;
    for (const ListedItem& item : ruleset.items()) {
        if (item.chain) {
            const ListedChain& c = *item.chain;
            if (!c.family || !watched_family(*c.family) || !c.table || !c.name) continue;
            if (!same(c.type, "filter") || !same(c.hook, "input")) continue;
            watched.push_back({Chain{*c.family, *c.table, *c.name}, same(c.policy, "drop"), false});
        } else if (item.rule && !watched.empty()) {
            const ListedRule& r = *item.rule;
            if (!r.family || !r.table || !r.chain) continue;
            for (Watched& w : watched) {
                if (w.chain.family == *r.family && w.chain.table == *r.table && w.chain.name == *r.chain) {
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

std::vector<Json> tagged_rules(const Ruleset& ruleset, const std::function<bool(std::string_view)>& wanted) {
    std::vector<Json> rules;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        const auto rest = tag_remainder(*item.rule);
        if (rest && wanted(*rest)) rules.push_back(ruleset.rule(*item.rule));
    }
    return rules;
}

std::vector<Json> device_rules(const Ruleset& ruleset, std::string_view device) {
    return tagged_rules(ruleset, [device](std::string_view rest) { return rest == device; });
}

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
    Json table = {{"family", OWN_FAMILY}, {"name", OWN_TABLE}};
    Json chain = {{"family", OWN_FAMILY}, {"table", OWN_TABLE},   {"name", OWN_CHAIN}, {"type", "filter"},
                  {"hook", "prerouting"}, {"prio", OWN_PRIORITY}, {"policy", "accept"}};
    Json match = {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", device}};
    // fib saddr . iif oif missing: no route back to the source through this device.
    Json fib = {{"fib", {{"flags", Json::array({"saddr", "iif"})}, {"result", "oif"}}}};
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

Json nft_drop_own_table() {
    return Json{{"delete", Json{{"table", Json{{"family", OWN_FAMILY}, {"name", OWN_TABLE}}}}}};
}

std::vector<Json> nft_remove(std::span<const Json> rules) {
    std::vector<Json> commands;
    commands.reserve(rules.size());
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
    auto output = linux::run_program(NFT, {.args = {"-j", "-f", "-"}, .label = "nft", .input = document});
    if (!output) return fail(std::move(output.error()));
    return {};
}

TaggedIndex tagged_index(const Ruleset& ruleset) {
    TaggedIndex index;
    for (const ListedItem& item : ruleset.items()) {
        if (!item.rule) continue;
        if (const auto rest = tag_remainder(*item.rule)) index[std::string(*rest)].push_back(&*item.rule);
    }
    return index;
}

std::span<const ListedRule* const> rules_for(const TaggedIndex& index, std::string_view device) {
    const auto found = index.find(std::string(device));
    if (found == index.end()) return {};
    return found->second;
}

Insertion nft_insertion(std::string_view device, const Ruleset& ruleset, std::span<const Chain> chains) {
    return nft_insertion(device, listed_rules_of(ruleset, device), chains);
}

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

Result<bool> nft_insert(std::string_view device, const Ruleset& ruleset, std::span<const Chain> chains) {
    return nft_insert(device, listed_rules_of(ruleset, device), chains);
}

Result<bool> nft_insert(std::string_view device, std::span<const ListedRule* const> rules,
                        std::span<const Chain> chains) {
    const Insertion insertion = nft_insertion(device, rules, chains);
    if (insertion.commands.empty()) return false;
    if (auto applied = nft_apply(insertion.commands); !applied) return fail(std::move(applied.error()));
    return true;
}

Result<bool> nft_reverse(std::string_view device, std::span<const ListedRule* const> rules) {
    if (std::any_of(rules.begin(), rules.end(), [](const ListedRule* r) { return in_own_chain(*r); })) return false;
    if (auto applied = nft_apply(nft_reverse_commands(device)); !applied) return fail(std::move(applied.error()));
    return true;
}

Result<bool> nft_reverse(std::string_view device, const Ruleset& ruleset) {
    return nft_reverse(device, listed_rules_of(ruleset, device));
}

namespace {

// Whether the listing shows the helper's table (by its chain or a rule in
// it), and whether every rule in it is tagged with a remainder `wanted` takes.
struct OwnTable {
    bool listed = false;
    bool all_wanted = true;
};

OwnTable own_table(const Ruleset& ruleset, const std::function<bool(std::string_view)>& wanted) {
    OwnTable own;
    for (const ListedItem& item : ruleset.items()) {
        if (item.chain && same(item.chain->family, OWN_FAMILY) && same(item.chain->table, OWN_TABLE)) own.listed = true;
        if (item.rule && same(item.rule->family, OWN_FAMILY) && same(item.rule->table, OWN_TABLE)) {
            own.listed = true;
            const auto rest = tag_remainder(*item.rule);
            if (!rest || !wanted(*rest)) own.all_wanted = false;
        }
    }
    return own;
}

bool in_own_table(const Json& rule) {
    const auto family = rule.find("family");
    const auto table = rule.find("table");
    return family != rule.end() && table != rule.end() && *family == OWN_FAMILY && *table == OWN_TABLE;
}

}  // namespace

Result<std::size_t> nft_purge(const std::function<bool(std::string_view)>& wanted, bool whole_table) {
    for (int attempt = 1;; ++attempt) {
        auto listing = nft_listing();
        if (!listing) return fail(std::move(listing.error()));
        if (!*listing) return 0;
        const std::vector<Json> rules = tagged_rules(**listing, wanted);
        const OwnTable own = own_table(**listing, wanted);
        const bool drop_table = own.listed && (whole_table || own.all_wanted);
        if (rules.empty() && !drop_table) return 0;
        // The table's rules go with it; the others one by one.
        std::vector<Json> commands;
        if (drop_table) {
            std::vector<Json> elsewhere;
            for (const Json& r : rules)
                if (!in_own_table(r)) elsewhere.push_back(r);
            commands = nft_remove(elsewhere);
            commands.push_back(nft_drop_own_table());
        } else {
            commands = nft_remove(rules);
        }
        auto removed = nft_apply(commands);
        if (removed) return rules.size();
        if (attempt == 2) return fail(std::move(removed.error()));
    }
}

}  // namespace tunnel::firewall
