/*
 * Drives firewall-cmd to add, remove and list tunnel devices in the trusted zone. Only the state
 * query uses run_if_installed, so a missing program there means that firewalld is not running.
 */
#include "firewalld.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

constexpr std::string_view ZONE = "--zone=trusted";

}  // namespace

std::vector<std::string> zone_devices(std::string_view listing) {
    std::vector<std::string> names;
    // Names of any other shape are dropped: `eth0 ctun1` gives only ctun1, which keeps the sweep
    // away from foreign interfaces.
    for (const std::string_view token : fields(listing))
        if (name_ok(token)) names.emplace_back(token);
    return names;
}

Result<linux::ToolOutput> firewalld(std::vector<std::string> args) {
    return linux::run_program(FIREWALL_CMD, {.args = std::move(args), .label = "firewall-cmd"});
}

Result<bool> firewalld_running() {
    auto output = linux::run_if_installed(
        FIREWALL_CMD, {.args = {"--state"}, .label = "firewall-cmd --state", .accepted = {0, FIREWALLD_NOT_RUNNING}});
    if (!output) return fail(std::move(output.error()));
    // Exit code 252 is accepted above and so arrives here as output, not as an error; success()
    // then turns it into false.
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
