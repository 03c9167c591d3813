/*
 * Splits text, parses numbers, and checks, repairs and quotes UTF-8. The UTF-8 work rests on
 * decode_one: valid_utf8 stops at its first failure, while for_each_char puts U+FFFD in place of
 * the bad bytes, skips them by bad_run and goes on, which is how lossy_utf8 and quoted_name get
 * their characters. The views that trim, fields and lines return point into the caller's text,
 * which must outlive them.
 */
#include "text.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cstdint>

namespace tunnel {

namespace {

// Plain comparisons keep the answer independent of the locale, and no byte of a multi-byte UTF-8
// character counts as blank.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and
// its length, or length 0 when the bytes there are not well-formed.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

// `s` must not be empty, since its first byte is read unchecked; both callers loop while bytes
// remain.
Decoded decode_one(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It exposes overlong forms: E0 80 80 decodes
    // to 0, below 0x800, and is refused.
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (s.size() < len) return {0, 0};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// Length of the maximal ill-formed prefix to replace by one U+FFFD.
std::size_t bad_run(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    // The length the lead byte promises. A stray continuation byte promises nothing and is
    // replaced alone.
    std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    if (want == 1) return 1;
    std::size_t i = 1;
    while (i < want && i < s.size() && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) {
        // Stop before a continuation byte that cannot follow this lead.
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (i == 1) {
            if (b0 == 0xE0 && b < 0xA0) break;
            if (b0 == 0xED && b > 0x9F) break;
            if (b0 == 0xF0 && b < 0x90) break;
            if (b0 == 0xF4 && b > 0x8F) break;
            if (b0 > 0xF4) break;
        }
        ++i;
    }
    // At least 1, so for_each_char moves forward on any input. E2 82 followed by "A" gives 2: one
    // U+FFFD, and the "A" survives.
    return i;
}


bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;
    // Invisible format characters and separators that would break a line's reading.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
        return false;
    // The mask drops the lowest bit and the plane, so one test matches both values in every plane:
    // 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters U+xxFFFE/U+xxFFFF
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if (cp >= 0xF0000) return false;
    return true;
}

// Calls `visit` once for each well-formed character and once for each malformed run, in order.
template <class Visit>
void for_each_char(std::string_view bytes, Visit visit) {
    while (!bytes.empty()) {
        Decoded d = decode_one(bytes);
        if (d.len == 0) {
            visit(char32_t{0xFFFD});
            bytes.remove_prefix(bad_run(bytes));
        } else {
            visit(d.cp);
            bytes.remove_prefix(d.len);
        }
    }
}

}  // namespace

// The lead byte carries the top bits and each later byte six more: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && blank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        // After trailing blanks nothing is left to read and `at` equals `start`, so no empty field
        // is added.
        if (at > start) found.push_back(line.substr(start, at - start));
    }
    return found;
}

// A final newline ends its line and opens no new one: "a\n" gives one line, "a\n\n" gives "a" and
// an empty one. Empty text gives none.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        found.push_back(line);
        // Must leave before the next step: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
    // std::from_chars accepts no "+" itself. Just one is dropped, so "++5" still fails, and a lone
    // "+" is caught as empty below.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The error code catches overflow such as 4294967296 in base 10; the end check catches
    // leftovers such as the "x" of "12x".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        Decoded d = decode_one(bytes);
        if (d.len == 0) return false;
        bytes.remove_prefix(d.len);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // One bad byte can grow to the three bytes of U+FFFD; the 8 is slack, and the string grows
    // further when needed.
    out.reserve(bytes.size() + 8);
    for_each_char(bytes, [&](char32_t cp) { append_utf8(out, cp); });
    return out;
}

std::string quoted_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for_each_char(name, [&](char32_t cp) {
        switch (cp) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\t': out += "\\t"; return;
            case '\r': out += "\\r"; return;
            case '\n': out += "\\n"; return;
            case 0: out += "\\0"; return;
            default: break;
        }
        if (printable(cp))
            append_utf8(out, cp);
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    });
    out += '"';
    return out;
}

std::string quoted_names(std::span<const std::string> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_name(names[i]);
    }
    out += ']';
    return out;
}

}  // namespace tunnel
