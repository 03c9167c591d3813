// Text as the helper reads and shows it: the pieces every parser of program
// output and /proc text stands on, UTF-8 checks and repair, and the quoted
// form in which device names appear in messages. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

// Without ASCII white space at either end.
[[nodiscard]] std::string_view trim(std::string_view text);
// The fields between runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> fields(std::string_view line);
// Lines without their newline and without one "\r" before it; a last line
// without a newline counts too.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);
// An unsigned 32-bit number in base 10 or 16, all of the text, one optional
// leading "+" and nothing else (no "0x", no sign, no blanks).
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text, int base);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// Appends the code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Text with each byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// "name" with \" \\ \t \r \n \0 escaped and any other unprintable character as \u{hex}.
// Bytes that are not UTF-8 are shown as U+FFFD.
[[nodiscard]] std::string quoted_name(std::string_view name);

// ["a", "b"]: each name quoted, joined by ", ", inside square brackets.
[[nodiscard]] std::string quoted_names(std::span<const std::string> names);

}  // namespace tunnel
