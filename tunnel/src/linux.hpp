// The one runner of host programs: found among fixed paths, started without a
// shell in a clean environment, fed and drained concurrently, killed after a
// hard deadline and always reaped. Every tool is a `Program` run through
// `run_program` or `run_if_installed`, which also decide what counts as a
// failure; `tool` and `exec` are the steps beneath them. `run` and `batch`
// are the `ip` conveniences.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tunnel::linux {

// Where iproute2's ip may live, tried in this order.
inline constexpr std::array<std::string_view, 4> IP_PATHS = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};

// The whole environment of every program started.
inline constexpr std::array<std::string_view, 2> TOOL_ENV = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// How long a program may run before it is killed.
inline constexpr std::chrono::seconds DEADLINE{5};

// A prepared command: no shell, one string per argument.
struct Command {
    std::string path;
    std::vector<std::string> args;  // without the program name
    std::vector<std::string> env;   // NAME=value entries

    friend bool operator==(const Command&, const Command&) = default;
};

// What a finished program left: both outputs as bytes and its wait status.
struct ToolOutput {
    std::string out;
    std::string err;
    int status = 0;

    // The code it exited with; nothing when a signal ended it.
    [[nodiscard]] std::optional<int> exit_code() const;
    [[nodiscard]] bool success() const;
};

// A host program: where it may live, tried in this order, and what
// "{name} is not installed" calls it.
struct Program {
    std::span<const std::string_view> paths;
    std::string_view name;
};

inline constexpr Program IP{IP_PATHS, "iproute2's ip"};

// The error of a program that ended unsuccessfully: kind Other,
// "{label} failed: {standard error, decoded and trimmed}".
[[nodiscard]] Error failure(std::string_view err, std::string_view label);

// The error of a program none of whose paths exists: kind NotFound,
// "{name} is not installed".
[[nodiscard]] Error not_installed(const Program& program);

// One run of a program.
struct Call {
    std::vector<std::string> args;  // without the program name
    // What the error of a run that ends otherwise than accepted calls it.
    std::string label;
    // Standard input; the null device when there is none.
    std::optional<std::string_view> input = std::nullopt;
    // The exit codes that are no failure; a run that a signal ends always is one.
    std::vector<int> accepted = {0};
    // Builds that error from the standard error and the label.
    Error (*failed)(std::string_view err, std::string_view label) = failure;
};

// Runs the program if it is installed; nothing when it is not. A run that
// ends otherwise than accepted is the error `call.failed` builds.
[[nodiscard]] Result<std::optional<ToolOutput>> run_if_installed(const Program& program, Call call);

// The same, where a program that is not installed is the error `not_installed` gives.
[[nodiscard]] Result<ToolOutput> run_program(const Program& program, Call call);

// The first candidate that exists (executable or not), with the fixed
// environment; nothing when none exists. The answer for a list of
// candidates is kept until a name changes in a directory along one of their
// paths or a mount changes: a program installed, removed or replaced is
// seen on the next call.
[[nodiscard]] std::optional<Command> tool(std::span<const std::string_view> candidates, std::vector<std::string> args);

// Runs the command; standard input is the given text, or the null device.
// The child gets descriptors 0, 1 and 2 only, an empty signal mask and the
// default SIGPIPE action. A program still running after DEADLINE is killed
// and the run fails with TimedOut.
[[nodiscard]] Result<ToolOutput> exec(const Command& command, std::optional<std::string_view> input = std::nullopt);

// One ip command; its standard output as text (invalid UTF-8 replaced). It
// fails as "ip {arguments} failed: ...".
[[nodiscard]] Result<std::string> run(std::vector<std::string> args);

// All lines through one `ip -force -batch -`; no lines start nothing.
[[nodiscard]] Status batch(std::span<const std::string> lines);

// A whole small file of /proc or /sys; the system's error when it cannot be read.
[[nodiscard]] Result<std::string> read_text(const std::string& path);
// Writes the text to an existing file of /proc or /sys with one write.
[[nodiscard]] Status write_text(const std::string& path, std::string_view text);

// Whether the process holds CAP_NET_ADMIN in its effective set, which every
// change to links, addresses, routes and the firewall needs.
[[nodiscard]] Result<bool> may_administer_network();

}  // namespace tunnel::linux
