// Colour in what corvane-tunnel-ctl prints: headings in bold and the states
// that matter (a device opened, IPv6 on or off, a refusal) in colour, nothing
// else; and only where a person reads it, so that piped output keeps its bytes.
#pragma once

#include <string>
#include <string_view>

namespace ctl {

// The colours of one stream; off (the default) gives the words unchanged.
struct Paint {
    bool on = false;

    [[nodiscard]] std::string heading(std::string_view text) const;  // bold
    [[nodiscard]] std::string good(std::string_view text) const;     // green
    [[nodiscard]] std::string warn(std::string_view text) const;     // yellow
    [[nodiscard]] std::string bad(std::string_view text) const;      // red
};

// Whether a stream gets colour: only on a terminal, without --no-color
// (`option` false), with NO_COLOR unset or empty and TERM neither unset nor
// "dumb". `no_color` and `term` are the variables' values, null when unset.
[[nodiscard]] bool color_wanted(bool terminal, bool option, const char* no_color, const char* term);

// The colours for descriptor `fd` (1 or 2) as this process's environment and
// `option` (false after --no-color) decide them.
[[nodiscard]] Paint paint_for(int fd, bool option);

}  // namespace ctl
