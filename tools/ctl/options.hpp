// The command line of corvane-tunnel-ctl: a command (open, help, status), the device
// to open, the routes and names to ask for, and how to show the replies.
// Options take the GNU forms: "--socket PATH" or "--socket=PATH", anywhere on
// the line, and "--" ends them. Parsing reads the text forms; `check_rules`
// then says which value breaks which of the helper's device rules.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "names.hpp"
#include "seqpacket.hpp"
#include "tunnel.hpp"

namespace ctl {

enum class Command {
    Open,     // open a device, ask for its routes and names, hold it
    Help,     // the usage text on standard output
    Version,  // the version line on standard output
    Status,   // what the helper holds, or one device of it
};

// How replies are printed: in words, or as JSON of one line per object
// (--json, --json=short) or indented (--json=pretty).
enum class Json { Off, Short, Pretty };

struct Options {
    Command command = Command::Open;
    std::string socket{tunnel::seqpacket::DEFAULT_PATH};
    Json json = Json::Off;
    // The status table's header and summary lines; --no-legend drops them.
    bool legend = true;
    // Colour on a terminal; --no-color turns it off (as NO_COLOR does).
    bool color = true;
    // Keep the device until SIGINT or SIGTERM; false closes it after the replies.
    bool hold = true;
    // Check the values against the device rules before asking the helper.
    bool check = true;
    // How long to wait for one reply: the helper serialises requests of all
    // clients and each may run host programs for up to 5 s.
    std::chrono::seconds timeout{30};
    tunnel::DeviceSpec spec;
    std::vector<tunnel::Ipv4> routes4;
    std::vector<tunnel::Ipv6> routes6;
    // A Routes request goes out when any --route is given, or --routes-none.
    bool send_routes = false;
    std::vector<tunnel::names::NameEntry> names;
    bool send_names = false;
    // status NAME shows only this device.
    std::optional<std::string> status_device;

    friend bool operator==(const Options&, const Options&) = default;
};

// The arguments after the program name. Errors are InvalidInput with a line
// that says what is wrong.
[[nodiscard]] tunnel::Result<Options> parse(std::span<const std::string_view> args);

// "<first>.<second>[.corvane]=<ipv4>[,<ipv6>]".
[[nodiscard]] tunnel::Result<tunnel::names::NameEntry> parse_name(std::string_view text);

// The first value of an open command that the helper would refuse, as a line
// that names the value and the rule it breaks ("198.17.0.1 is outside
// 198.18.0.0/15"); the helper's own refusals name the rule only.
[[nodiscard]] tunnel::Status check_rules(const Options& options);

// The usage text, ending in a newline.
[[nodiscard]] std::string_view usage();

// "corvane-tunnel-ctl (corvane-tunnel-helper) {version}", ending in a newline.
[[nodiscard]] std::string version();

// The tool's exit statuses, as the usage text and the man page give them.
constexpr int DONE = 0;
constexpr int FAILED = 1;
constexpr int WRONG_LINE = 2;
constexpr int NO_HELPER = 3;

// The exit status after the connection to the helper failed with `error`:
// NO_HELPER when no helper answers at the socket (no socket file, or nothing
// listening on it), so that a script tells "not running" from "refused";
// FAILED for anything else.
[[nodiscard]] int unreachable_status(const tunnel::Error& error);

}  // namespace ctl
