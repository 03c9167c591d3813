// The one way lines reach standard error: built whole, a newline appended,
// one write under the process's standard-error lock. Nothing goes to standard
// output. The helper and the tool write lines; the library never does.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// Writes the line and a newline with one write(2); errors of the write are ignored.
// A line break inside the line is written as a backslash and n (or r), so one message is one line.
void log_line(std::string_view line);

// Writes a text that already holds its newlines (the two-line usage message) at once.
void log_raw(std::string_view text);

}  // namespace tunnel
