#include "firewalld.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "firewall.hpp"
#include "linux.hpp"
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
    const auto command = linux::tool(FIREWALL_CMD_PATHS, std::move(args));
    if (!command) return fail(Kind::NotFound, "firewall-cmd is not installed");
    auto output = linux::exec(*command);
    if (!output) return fail(std::move(output.error()));
    if (!output->success()) return fail(failure(output->err, "firewall-cmd"));
    return std::move(*output);
}

Result<bool> firewalld_running() {
    const auto command = linux::tool(FIREWALL_CMD_PATHS, {"--state"});
    if (!command) return false;
    auto output = linux::exec(*command);
    if (!output) return fail(std::move(output.error()));
    if (output->success()) return true;
    if (WIFEXITED(output->status) && WEXITSTATUS(output->status) == FIREWALLD_NOT_RUNNING) return false;
    return fail(failure(output->err, "firewall-cmd --state"));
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
