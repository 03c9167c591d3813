// The helper's command line: four options, compared as raw bytes, nothing
// else. A wrong command line yields the two-line usage text to write at once.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "seqpacket.hpp"

namespace helper {

struct Options {
    std::string socket_path{tunnel::seqpacket::DEFAULT_PATH};  // bytes; need not be UTF-8
    bool use_firewall = true;
    bool use_resolved = true;
    bool sweep_only = false;

    friend bool operator==(const Options&, const Options&) = default;
};

// "corvane-tunnel-helper: {message}\n" and the usage line with its newline.
[[nodiscard]] std::string usage_text(std::string_view message);

// The arguments after the program name. On a wrong command line, the whole
// usage text (exit status 2).
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);
[[nodiscard]] std::expected<Options, std::string> parse_options(int argc, const char* const* argv);

}  // namespace helper
