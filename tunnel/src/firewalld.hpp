// The firewalld backend: a tunnel device is let in by joining firewalld's
// `trusted` zone through firewall-cmd, in the runtime configuration only, and
// taken back by leaving it.
#pragma once

#include <array>
#include <optional>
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

// firewalld's name on the system bus, the object holding its "state".
inline constexpr std::string_view FIREWALLD_BUS_NAME = "org.fedoraproject.FirewallD1";
inline constexpr std::string_view FIREWALLD_BUS_PATH = "/org/fedoraproject/FirewallD1";

// Whether firewalld runs; no when firewall-cmd is not installed. It is what
// `firewall-cmd --state` answers: the bus is asked first (a few ms against
// firewall-cmd's 150), and where the bus's answer is not one of two plain ones
// (firewalld's name owned with the state "RUNNING": yes; not owned and no
// service the bus could start for it: no), firewall-cmd is run and answers.
[[nodiscard]] Result<bool> firewalld_running();

// The same as the bus tells it: yes, no, or nothing when firewall-cmd must say.
[[nodiscard]] std::optional<bool> firewalld_running_on_bus();

// Readers of busctl's answers: a boolean ("b true"), whether a list of
// strings ("as 2 \"a\" \"b\"") holds a name, and a "state" of "RUNNING".
[[nodiscard]] std::optional<bool> bus_boolean(std::string_view answer);
[[nodiscard]] bool bus_names_hold(std::string_view answer, std::string_view name);
[[nodiscard]] bool bus_state_running(std::string_view answer);

// Adds the device to the trusted zone, or removes it from there.
[[nodiscard]] Status firewalld_interface(Action action, std::string_view device);

// The tunnel device names in the trusted zone.
[[nodiscard]] Result<std::vector<std::string>> firewalld_devices();

}  // namespace tunnel::firewall
