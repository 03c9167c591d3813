// The firewalld backend: a tunnel device is let in by joining firewalld's
// `trusted` zone through firewall-cmd, in the runtime configuration only, and
// taken back by leaving it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linux.hpp"

namespace tunnel::firewall {

// Where firewall-cmd may live, tried in this order.
inline constexpr std::array<std::string_view, 2> FIREWALL_CMD_PATHS = {"/usr/bin/firewall-cmd", "/bin/firewall-cmd"};
inline constexpr linux::Program FIREWALL_CMD{FIREWALL_CMD_PATHS, "firewall-cmd"};

// What `firewall-cmd --state` exits with when firewalld is not running.
inline constexpr int FIREWALLD_NOT_RUNNING = 252;

enum class Action : unsigned char { Add, Remove };

// The tunnel device names (by shape, "ctundns" included) in a blank-separated
// interface list, in order.
[[nodiscard]] std::vector<std::string> zone_devices(std::string_view listing);

// Runs firewall-cmd with the arguments; an unsuccessful run is an error.
[[nodiscard]] Result<linux::ToolOutput> firewalld(std::vector<std::string> args);

// Whether firewalld runs; no when firewall-cmd is not installed.
[[nodiscard]] Result<bool> firewalld_running();

// Adds the device to the trusted zone, or removes it from there.
[[nodiscard]] Status firewalld_interface(Action action, std::string_view device);

// The tunnel device names in the trusted zone.
[[nodiscard]] Result<std::vector<std::string>> firewalld_devices();

}  // namespace tunnel::firewall
