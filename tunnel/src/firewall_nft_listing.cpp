#include "firewall_nft_listing.hpp"

#include <fmt/format.h>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "text.hpp"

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
    Reader(std::vector<ListedItem>& items, std::deque<std::string>& decoded, const std::size_t& taken)
        : items_(items), decoded_(decoded), taken_(taken) {}

    // The events of the library's reader.
    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(Json::number_integer_t) { return scalar(std::nullopt); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(std::nullopt); }
    bool number_float(Json::number_float_t, const std::string&) { return scalar(std::nullopt); }
    bool string(std::string& value) { return scalar(value, false); }
    bool binary(Json::binary_t&) { return scalar(std::nullopt); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) { return key(std::string_view(name)); }

    // The same events as the scanner gives them: a key or a string value,
    // decoded, any other scalar as nothing. A string kept is a view of the
    // listing's text when `lasting` (it stands there as it reads), else a
    // view of a copy.
    bool key(std::string_view name);
    bool scalar(std::optional<std::string_view> text, bool lasting = false);
    bool open(bool object);
    bool close();
    // Whether nothing inside the container just opened matters to the
    // walkers (it holds no item, chain, rule or statement), so that a reader
    // may step over its contents, if they are valid JSON, without events.
    [[nodiscard]] bool idle() const { return inside() == Role::Other; }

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

    std::vector<ListedItem>& items_;
    std::deque<std::string>& decoded_;
    const std::size_t& taken_;
    std::vector<Role> roles_;
    Next next_ = Next::Other;
    std::optional<std::string_view>* field_ = nullptr;  // the string member the next value is
};

// The string member among `fields` that a key names; none for any other key.
std::optional<std::string_view>* field_named(
    std::string_view key, std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>*>> fields) {
    for (const auto& [name, field] : fields)
        if (name == key) return field;
    return nullptr;
}

bool Reader::key(std::string_view name) {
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

bool Reader::scalar(std::optional<std::string_view> text, bool lasting) {
    at_depth();
    if (field_ != nullptr && text) *field_ = lasting ? *text : std::string_view(decoded_.emplace_back(*text));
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

// Reads a listing for the Reader without the library: every byte is checked
// as the library checks it, the events the Reader needs are given, and the
// contents of a container it has no use for are stepped over. It reads only
// texts it can take as they stand and gives up (false) at anything else: a
// fault, a number with a fraction or an exponent (nft prints none; the
// library decides whether it overflows), nesting near the limit, a byte
// order mark. The library's reader then reads the text from the start, so a
// fault gets the library's reason and the result never depends on where
// the scanner gave up.
class Scanner {
   public:
    Scanner(std::string_view text, Reader& reader, std::size_t& taken)
        : first_(text.data()), at_(text.data()), last_(text.data() + text.size()), reader_(reader), taken_(taken) {}

    // The whole text: one value, white space around it.
    bool text() {
        if (at_ != last_ && static_cast<unsigned char>(*at_) == 0xEF) return false;
        space();
        if (!value()) return false;
        space();
        return at_ == last_;
    }

   private:
    // Nesting deeper than this is left to the library, which knows the
    // limit's own fault from a syntax fault further on.
    static constexpr int DEPTH_MAX = NFT_DEPTH_MAX - 1;

    void space() {
        while (at_ != last_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool next_is(char c) {
        space();
        if (at_ == last_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    bool value() {
        if (at_ == last_) return false;
        switch (*at_) {
            case '{': return container(true);
            case '[': return container(false);
            case '"': {
                std::string_view text;
                bool escaped = false;
                if (!string(&text, &escaped)) return false;
                return reader_.scalar(text, !escaped);
            }
            default:
                if (!scalar()) return false;
                return reader_.scalar(std::nullopt);
        }
    }

    // An object or array the Reader hears of; its contents too, unless idle.
    bool container(bool object) {
        if (++depth_ > DEPTH_MAX) return false;
        ++at_;
        taken_ = static_cast<std::size_t>(at_ - first_);
        reader_.open(object);
        const bool read = reader_.idle() ? contents<false>(object) : contents<true>(object);
        if (!read) return false;
        taken_ = static_cast<std::size_t>(at_ - first_);
        reader_.close();
        --depth_;
        return true;
    }

    // The members or elements after the opening bracket, and the closing
    // one; the Reader hears of them when `heard`.
    template <bool heard>
    bool contents(bool object) {
        const char close = object ? '}' : ']';
        space();
        if (at_ != last_ && *at_ == close) {
            ++at_;
            return true;
        }
        for (;;) {
            space();
            if (object) {
                std::string_view name;
                if (at_ == last_ || *at_ != '"' || !string(heard ? &name : nullptr)) return false;
                if constexpr (heard) reader_.key(name);
                if (!next_is(':')) return false;
                space();
            }
            if (!(heard ? value() : skip_value())) return false;
            space();
            if (at_ == last_) return false;
            if (*at_ == close) {
                ++at_;
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
        }
    }

    bool skip_value() {
        if (at_ == last_) return false;
        switch (*at_) {
            case '{':
            case '[': {
                const bool object = *at_ == '{';
                if (++depth_ > DEPTH_MAX) return false;
                ++at_;
                if (!contents<false>(object)) return false;
                --depth_;
                return true;
            }
            case '"': return string(nullptr);
            default: return scalar();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(last_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A literal or an integer; what follows is for the caller to check.
    bool scalar() {
        switch (*at_) {
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: break;
        }
        if (*at_ == '-') ++at_;
        if (at_ == last_ || *at_ < '0' || *at_ > '9') return false;
        const char* digits = at_;
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != last_ && *at_ >= '0' && *at_ <= '9') ++at_;
        }
        // Up to 308 digits an integer is finite as a double too, where it
        // does not fit 64 bits; a fraction or an exponent is the library's.
        if (at_ - digits > 308) return false;
        return at_ == last_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    bool code_unit(std::uint32_t& unit) {
        if (last_ - at_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex(at_[i]);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        at_ += 4;
        return true;
    }

    // The escape after a backslash, decoded into `out` when given.
    bool escape(std::string* out) {
        if (at_ == last_) return false;
        const char c = *at_++;
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t code = 0;
                if (!code_unit(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (last_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                    at_ += 2;
                    if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, static_cast<char32_t>(code));
                return true;
            }
            default: return false;
        }
        if (out) *out += plain;
        return true;
    }

    // One UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
    bool utf8() {
        const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(at_[i]); };
        const auto tail = [&](std::ptrdiff_t i, unsigned char low, unsigned char high) {
            return at_ + i < last_ && byte(i) >= low && byte(i) <= high;
        };
        const unsigned char lead = byte(0);
        std::ptrdiff_t size = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            size = tail(1, 0x80, 0xBF) ? 2 : 0;
        } else if (lead == 0xE0) {
            size = tail(1, 0xA0, 0xBF) && tail(2, 0x80, 0xBF) ? 3 : 0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            size = tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xED) {
            size = tail(1, 0x80, 0x9F) && tail(2, 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xF0) {
            size = tail(1, 0x90, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            size = tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
        } else if (lead == 0xF4) {
            size = tail(1, 0x80, 0x8F) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
        }
        if (size == 0) return false;
        at_ += size;
        return true;
    }

    // A string from its opening quote on; its value into `value` when
    // given: a view of the text, or of the decoded copy when it escapes
    // (and then `escapes`, when given, is set).
    bool string(std::string_view* value, bool* escapes = nullptr) {
        ++at_;
        const char* start = at_;
        bool escaped = false;
        for (;;) {
            const char* run = at_;
            to_special();
            if (value && escaped) decoded_.append(run, at_);
            if (at_ == last_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') break;
            if (c == '\\') {
                if (value && !escaped) decoded_.assign(start, at_);
                escaped = true;
                ++at_;
                if (!escape(value ? &decoded_ : nullptr)) return false;
                continue;
            }
            if (c < 0x20) return false;
            const char* sequence = at_;
            if (!utf8()) return false;
            if (value && escaped) decoded_.append(sequence, at_);
        }
        if (value) *value = escaped ? std::string_view(decoded_) : std::string_view(start, at_);
        if (escapes) *escapes = escaped;
        ++at_;
        return true;
    }

    // Taken as it is inside a string: not a quote, backslash, control
    // character or part of a multi-byte sequence.
    static bool plain(char c) { return PLAIN[static_cast<unsigned char>(c)]; }
    static constexpr std::array<bool, 256> PLAIN = [] {
        std::array<bool, 256> table{};
        for (int b = 0x20; b < 0x80; ++b) table[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
        return table;
    }();

    // Moves to the first byte that ends a run of plain bytes (a quote, a
    // backslash, below 0x20 or from 0x80 on), eight bytes at a time. In each
    // of the word's tests the lowest byte flagged is a byte that passes it
    // (a borrow runs only upwards, out of a byte that passes), so the lowest
    // byte flagged at all is the first to stop at.
    void to_special() {
        constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH = 0x8080808080808080u;
        const auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
        const char* at = at_;
        while (last_ - at >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
            const std::uint64_t special = zero_byte(word ^ (ONES * '"')) | zero_byte(word ^ (ONES * '\\')) |
                                          ((word - ONES * 0x20) & ~word & HIGH) | (word & HIGH);
            if (special != 0) {
                at_ = at + (std::countr_zero(special) >> 3);
                return;
            }
            at += 8;
        }
        while (at != last_ && plain(*at)) ++at;
        at_ = at;
    }

    const char* first_;
    const char* at_;
    const char* last_;
    Reader& reader_;
    std::size_t& taken_;
    int depth_ = 0;
    std::string decoded_;
};

}  // namespace

Json Ruleset::rule(const ListedRule& rule) const {
    // The text between the braces was read as part of the listing, so it
    // reads again, alone, to what the tree of the listing holds there.
    const std::string& text = storage_->text;
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(rule.begin);
    const auto last = text.begin() + static_cast<std::ptrdiff_t>(rule.end);
    return Json::parse(first, last, nullptr, false);
}

Result<Ruleset> nft_parse(std::string text) {
    Ruleset ruleset;
    ruleset.storage_ = std::make_shared<Ruleset::Storage>();
    Ruleset::Storage& storage = *ruleset.storage_;
    storage.text = std::move(text);
    // Every item nft lists takes more bytes than this.
    ruleset.items_.reserve(storage.text.size() / 128);
    std::size_t taken = 0;
    Reader reader(ruleset.items_, storage.decoded, taken);
    if (Scanner(storage.text, reader, taken).text()) {
        ruleset.scanned_ = true;
        return ruleset;
    }
    return nft_parse_library(std::move(storage.text));
}

Result<Ruleset> nft_parse_library(std::string text) {
    Ruleset ruleset;
    ruleset.storage_ = std::make_shared<Ruleset::Storage>();
    Ruleset::Storage& storage = *ruleset.storage_;
    storage.text = std::move(text);
    std::size_t taken = 0;
    Reader reader(ruleset.items_, storage.decoded, taken);
    const char* first = storage.text.data();
    const char* last = first + storage.text.size();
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
