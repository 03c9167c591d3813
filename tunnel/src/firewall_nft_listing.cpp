#include "firewall_nft_listing.hpp"

#include <fmt/format.h>
#include <initializer_list>
#include <iterator>

namespace tunnel::firewall {

namespace {

// Strips the library's "[json.exception.parse_error.101] " in front of its description.
std::string_view plain_reason(std::string_view what) {
    if (what.starts_with('[')) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) return what.substr(close + 2);
    }
    return what;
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

}  // namespace tunnel::firewall
