/*
 * Parses the helper's command line in one pass from left to right and builds the usage text for a
 * wrong one. The argc/argv form drops the program name and passes the rest to the span form, which
 * does the work. The first bad argument ends the pass, and the options read before it are
 * discarded.
 */
#include "options.hpp"

#include <vector>

#include "text.hpp"

namespace helper {

std::string usage_text(std::string_view message) {
    std::string text = "corvane-tunnel-helper: ";
    text.append(message);
    text.append("\nusage: corvane-tunnel-helper [--socket <path>] [--no-firewall] [--no-resolved] [--sweep]\n");
    return text;
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--sweep") {
            options.sweep_only = true;
        } else if (arg == "--socket") {
            // Whatever follows is the path, even when it looks like an option.
            if (++i == args.size()) return std::unexpected(usage_text("--socket needs a path"));
            // Copied byte for byte, and a later --socket replaces an earlier one.
            options.socket_path = std::string(args[i]);
        } else if (arg == "--no-firewall") {
            options.use_firewall = false;
        } else if (arg == "--no-resolved") {
            options.use_resolved = false;
        } else {
            // An argument can hold any bytes; only this message needs them as valid UTF-8.
            return std::unexpected(usage_text("unknown argument " + tunnel::lossy_utf8(arg)));
        }
    }
    return options;
}

std::expected<Options, std::string> parse_options(int argc, const char* const* argv) {
    std::vector<std::string_view> args;
    // Starting at 1 also covers an argc of 0, which gives the defaults.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_options(args);
}

}  // namespace helper
