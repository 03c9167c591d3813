#include "firewalld.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "resolved.hpp"
#include "text.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

constexpr std::string_view ZONE = "--zone=trusted";

}  // namespace

std::vector<std::string> zone_devices(std::string_view listing) {
    std::vector<std::string> names;
    for (const std::string_view token : fields(listing))
        if (name_ok(token)) names.emplace_back(token);
    return names;
}

Result<linux::ToolOutput> firewalld(std::vector<std::string> args) {
    return linux::run_program(FIREWALL_CMD, {.args = std::move(args), .label = "firewall-cmd"});
}

std::optional<bool> bus_boolean(std::string_view answer) {
    const std::string_view text = trim(answer);
    if (text == "b true") return true;
    if (text == "b false") return false;
    return std::nullopt;
}

bool bus_names_hold(std::string_view answer, std::string_view name) {
    // Bus names hold no blanks and no quotes: each listed name is one field.
    const std::string quoted = fmt::format("\"{}\"", name);
    const auto words = fields(answer);
    return words.size() >= 2 && words[0] == "as" && std::find(words.begin() + 2, words.end(), quoted) != words.end();
}

bool bus_state_running(std::string_view answer) { return trim(answer) == "s \"RUNNING\""; }

std::optional<bool> firewalld_running_on_bus() {
    const std::string bus(resolved::BUS_SERVICE);
    const std::string bus_path(resolved::BUS_PATH);
    const std::string bus_interface(resolved::BUS_INTERFACE);
    const std::string name(FIREWALLD_BUS_NAME);
    const auto owned = resolved::busctl({"call", bus, bus_path, bus_interface, "NameHasOwner", "s", name});
    if (!owned) return std::nullopt;
    const auto has_owner = bus_boolean(*owned);
    if (!has_owner) return std::nullopt;
    if (*has_owner) {
        // Starting or failed: firewall-cmd's own words for those.
        const auto state = resolved::busctl({"get-property", name, std::string(FIREWALLD_BUS_PATH), name, "state"});
        if (state && bus_state_running(*state)) return true;
        return std::nullopt;
    }
    // firewall-cmd asks the bus to start a service it can start; then it must answer.
    const auto startable = resolved::busctl({"call", bus, bus_path, bus_interface, "ListActivatableNames"});
    if (!startable || bus_names_hold(*startable, name)) return std::nullopt;
    return false;
}

Result<bool> firewalld_running() {
    if (!linux::tool(FIREWALL_CMD.paths, {})) return false;
    if (const auto on_bus = firewalld_running_on_bus()) return *on_bus;
    auto output = linux::run_if_installed(
        FIREWALL_CMD, {.args = {"--state"}, .label = "firewall-cmd --state", .accepted = {0, FIREWALLD_NOT_RUNNING}});
    if (!output) return fail(std::move(output.error()));
    return *output && (*output)->success();
}

Status firewalld_interface(Action action, std::string_view device) {
    const std::string_view verb = action == Action::Add ? "add" : "remove";
    auto output = firewalld({std::string(ZONE), fmt::format("--{}-interface={}", verb, device)});
    if (!output) return fail(std::move(output.error()));
    return {};
}

Result<std::vector<std::string>> firewalld_devices() {
    auto output = firewalld({std::string(ZONE), "--list-interfaces"});
    if (!output) return fail(std::move(output.error()));
    return zone_devices(lossy_utf8(output->out));
}

}  // namespace tunnel::firewall
