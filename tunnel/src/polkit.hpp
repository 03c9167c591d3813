// The administrator's policy through polkit: the actions of the helper, the
// details a site rule can judge, and polkit's CheckAuthorization asked on the
// system bus, through the helper's own D-Bus client, for the process that made
// a request. Whether polkit is there at all is asked once, through busctl.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addr.hpp"
#include "bytes.hpp"
#include "dbus.hpp"
#include "error.hpp"
#include "names.hpp"
#include "tunnel.hpp"

namespace tunnel::polkit {

inline constexpr std::string_view SERVICE = "org.freedesktop.PolicyKit1";
inline constexpr std::string_view AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr std::string_view AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority";

// One action per privileged operation, shipped in com.corvane.tunnel.policy.
inline constexpr std::string_view OPEN_ACTION = "com.corvane.tunnel.open";
inline constexpr std::string_view ROUTES_ACTION = "com.corvane.tunnel.routes";
inline constexpr std::string_view NAMES_ACTION = "com.corvane.tunnel.names";

// How long polkit may take to answer; past it the request is refused.
inline constexpr std::chrono::seconds DEADLINE{2};

// The text of a refusal, whether polkit said no or could not be asked.
inline constexpr std::string_view REFUSAL = "the administrator's policy does not allow this";

// Up to this many routes are passed one by one; more are passed as prefixes.
inline constexpr std::size_t ROUTES_LISTED = 16;

// The process that made a request, as polkit's unix-process subject names it.
struct Subject {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/PID/stat
    std::uint32_t uid = 0;

    friend bool operator==(const Subject&, const Subject&) = default;
};

// What a rule reads with action.lookup(key).
using Details = std::vector<std::pair<std::string, std::string>>;

// The start time in the text of /proc/PID/stat; nothing when it is not there.
[[nodiscard]] std::optional<std::uint64_t> parse_start_time(std::string_view stat);

// The routes as prefixes: each address alone (a /32 or /128) while there are
// at most ROUTES_LISTED, else the fewest shorter prefixes, 8 bits at a time,
// that leave at most ROUTES_LISTED entries. Ascending, separated by blanks.
[[nodiscard]] std::string compact(std::span<const Ipv4> addresses);
[[nodiscard]] std::string compact(std::span<const Ipv6> addresses);

// The details of each action.
[[nodiscard]] Details open_details(const DeviceSpec& spec);
[[nodiscard]] Details routes_details(const DeviceSpec& spec, std::span<const Ipv4> added4,
                                     std::span<const Ipv6> added6);
[[nodiscard]] Details names_details(std::span<const names::NameEntry> added);

// The body of CheckAuthorization, signature "(sa{sv})sa{ss}us": the action
// for the subject, with the details, never interactive.
[[nodiscard]] Bytes check_body(std::string_view action, const Subject& subject, const Details& details);

// polkit's answer to CheckAuthorization: whether the action is authorized
// (a challenge is no), or an error for an error reply or what is not that answer.
[[nodiscard]] Result<bool> read_answer(const dbus::Message& answer);

// Whether busctl's answer to a list of names ("as N \"a\" ...") holds the name.
[[nodiscard]] bool lists_name(std::string_view answer, std::string_view name);

// The subject of process `pid` of user `uid`, its start time read from /proc.
[[nodiscard]] Result<Subject> subject(std::uint32_t pid, std::uint32_t uid);

// Whether the bus knows polkit: a peer owns its name, or the bus can start it.
[[nodiscard]] Result<bool> known();

// polkit's verdict on the action for the subject; an error when polkit could
// not be asked or did not answer within DEADLINE.
[[nodiscard]] Result<bool> authorized(std::string_view action, const Subject& subject, const Details& details);

}  // namespace tunnel::polkit
