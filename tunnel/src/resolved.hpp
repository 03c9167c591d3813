// systemd-resolved's settings for the dummy link, through busctl on the system
// bus: who owns the service, whether it shares our network namespace, what it
// holds for the link, and the six calls that send ".corvane" to our responder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "linux.hpp"
#include "names.hpp"
#include "tunnel.hpp"

namespace tunnel::resolved {

// Where busctl may live, tried in this order.
inline constexpr std::array<std::string_view, 2> BUSCTL_PATHS = {"/usr/bin/busctl", "/bin/busctl"};
inline constexpr linux::Program BUSCTL{BUSCTL_PATHS, "busctl"};

// Before every busctl command: the system bus, never a pager, never a service
// started on our behalf, and an answer within 3 s.
inline constexpr std::array<std::string_view, 4> BUSCTL_ARGS = {"--system", "--no-pager", "--auto-start=no",
                                                                "--timeout=3"};

inline constexpr std::string_view SERVICE = "org.freedesktop.resolve1";
inline constexpr std::string_view MANAGER_PATH = "/org/freedesktop/resolve1";
inline constexpr std::string_view MANAGER_INTERFACE = "org.freedesktop.resolve1.Manager";
inline constexpr std::string_view LINK_INTERFACE = "org.freedesktop.resolve1.Link";
inline constexpr std::string_view LINK_PREFIX = "/org/freedesktop/resolve1/link/";

inline constexpr std::string_view BUS_SERVICE = "org.freedesktop.DBus";
inline constexpr std::string_view BUS_PATH = "/org/freedesktop/DBus";
inline constexpr std::string_view BUS_INTERFACE = "org.freedesktop.DBus";

// The address of the link our responder is reached on (tunnel::DUMMY_NAME); it
// answers for names::DOMAIN.
inline constexpr Ipv4 DUMMY_ADDRESS{{127, 83, 72, 1}};

inline constexpr std::string_view PROC_ROOT = "/proc";

// Pure readers of what busctl and procfs answer.

// "u 731" (white space around it allowed): the number, else an error.
[[nodiscard]] Result<std::uint32_t> parse_pid(std::string_view answer);
// The first double-quoted text, if it is a link object path.
[[nodiscard]] Result<std::string> parse_link_path(std::string_view answer);
// The interface names of a net/dev text.
[[nodiscard]] std::set<std::string> parse_net_dev(std::string_view text);
// The interface index that the first if_inet6 line naming `link` gives, if any.
[[nodiscard]] std::optional<std::uint32_t> if_inet6_index(std::string_view text, std::string_view link);

// busctl with the common arguments; its standard output, or "busctl: {its
// standard error, decoded and trimmed}".
[[nodiscard]] Result<std::string> busctl(std::vector<std::string> args);

// A method of systemd-resolved's manager object.
[[nodiscard]] Result<std::string> call(std::string_view method, std::string_view signature,
                                       std::vector<std::string> args);

// The process id of the bus peer that owns systemd-resolved's name.
[[nodiscard]] Result<std::uint32_t> pid();

// systemd-resolved's object for the link with this index.
[[nodiscard]] Result<std::string> link_path(std::uint32_t index);

// The link state text: the link's settings as busctl prints them, compared
// whole and never parsed.
[[nodiscard]] Result<std::string> properties(std::string_view path);

// The network interfaces a process sees, from "{root}/net/dev".
[[nodiscard]] Result<std::set<std::string>> interfaces(std::string_view root);

// Makes sure systemd-resolved (process `pid`) sends the domain to the dummy
// link's address. Applies the settings only when the link state differs from
// `remembered`, which a successful apply replaces; true when it applied.
[[nodiscard]] Result<bool> apply_if_changed(std::optional<std::string>& remembered, std::uint32_t pid);

}  // namespace tunnel::resolved
