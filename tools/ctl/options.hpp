// The command line of corvane-tunnel-ctl: one device to open, the routes and
// names to ask for, and how to show the replies. Parsing only reads the text
// forms; whether the helper accepts the values is the helper's to say.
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
#include "tunnel.hpp"

namespace ctl {

inline constexpr std::string_view DEFAULT_SOCKET = "/run/corvane-tunnel/helper.sock";

// open: one device held; status: what the helper holds, or one device of it.
enum class Command { Open, Status };

struct Options {
    Command command = Command::Open;
    std::string socket{DEFAULT_SOCKET};
    bool json = false;
    // Keep the device until SIGINT or SIGTERM; false closes it after the replies.
    bool hold = true;
    // How long to wait for one reply: the helper serialises requests of all
    // clients and each may run host programs for up to 5 s.
    std::chrono::seconds timeout{30};
    tunnel::DeviceSpec spec;
    std::vector<tunnel::Ipv4> routes4;
    std::vector<tunnel::Ipv6> routes6;
    // A Routes request goes out when any --route is given, or --routes-none.
    bool send_routes = false;
    std::vector<tunnel::NameEntry> names;
    bool send_names = false;
    // status NAME shows only this device.
    std::optional<std::string> status_device;
    bool help = false;

    friend bool operator==(const Options&, const Options&) = default;
};

// The arguments after the program name. Errors are InvalidInput with a line
// that says what is wrong.
[[nodiscard]] tunnel::Result<Options> parse(std::span<const std::string_view> args);

// "<first>.<second>[.corvane]=<ipv4>[,<ipv6>]".
[[nodiscard]] tunnel::Result<tunnel::NameEntry> parse_name(std::string_view text);

// The usage text, ending in a newline.
[[nodiscard]] std::string_view usage();

}  // namespace ctl
