// The one way lines reach standard error: built whole, a newline appended,
// one write under the process's standard-error lock. Nothing goes to standard
// output. Also the quoted form in which device names appear in such lines.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tunnel {

// Writes the line and a newline with one write(2); errors of the write are ignored.
// A line break inside the line is written as a backslash and n (or r), so one message is one line.
void log_line(std::string_view line);

// Writes a text that already holds its newlines (the two-line usage message) at once.
void log_raw(std::string_view text);

// "name" with \" \\ \t \r \n \0 escaped and any other unprintable character as \u{hex}.
// Bytes that are not UTF-8 are shown as U+FFFD.
[[nodiscard]] std::string quoted_name(std::string_view name);

// ["a", "b"]: each name quoted, joined by ", ", inside square brackets.
[[nodiscard]] std::string quoted_names(std::span<const std::string> names);

// Text with each byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

}  // namespace tunnel
