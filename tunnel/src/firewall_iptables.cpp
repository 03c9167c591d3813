#include "firewall_iptables.hpp"

#include <sys/wait.h>

#include <fmt/format.h>
#include <array>

#include "firewall.hpp"
#include "linux.hpp"
#include "text.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

constexpr std::array<std::string_view, 3> V4_PATHS = {"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"};
constexpr std::array<std::string_view, 3> V6_PATHS = {"/usr/sbin/ip6tables", "/sbin/ip6tables", "/usr/bin/ip6tables"};

constexpr std::string_view POLICY = "-P INPUT ";
constexpr std::string_view APPEND = "-A INPUT ";
constexpr std::string_view RULE_HEAD = "-A INPUT -i ";
constexpr std::string_view RULE_TAIL = " -j ACCEPT";

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::string> rule_args(std::string_view operation, std::string_view device) {
    return {std::string(operation), "INPUT", "-i", std::string(device), "-j", "ACCEPT"};
}

}  // namespace

std::span<const std::string_view> iptables_paths(Family family) {
    return family == Family::V4 ? std::span<const std::string_view>(V4_PATHS)
                                : std::span<const std::string_view>(V6_PATHS);
}

bool input_drops(std::string_view listing) {
    std::optional<std::string_view> last_rule;
    for (const std::string_view line : lines(listing)) {
        if (line.size() < POLICY.size()) continue;
        if (line.starts_with(POLICY)) {
            if (line.ends_with(" DROP")) return true;
        } else if (line.starts_with(APPEND)) {
            last_rule = line;
        }
    }
    if (!last_rule) return false;
    const auto tokens = fields(*last_rule);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] != "-j") continue;
        return i + 1 < tokens.size() && (tokens[i + 1] == "REJECT" || tokens[i + 1] == "DROP");
    }
    return false;
}

std::vector<std::string> device_rule_names(std::string_view listing) {
    std::vector<std::string> names;
    for (std::string_view line : lines(listing)) {
        if (line.size() < RULE_HEAD.size() + RULE_TAIL.size() || !line.starts_with(RULE_HEAD) ||
            !line.ends_with(RULE_TAIL))
            continue;
        line.remove_prefix(RULE_HEAD.size());
        line.remove_suffix(RULE_TAIL.size());
        if (name_ok(line)) names.emplace_back(line);
    }
    return names;
}

Result<std::optional<linux::ToolOutput>> iptables(Family family, std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "3"});
    const auto command = linux::tool(iptables_paths(family), std::move(args));
    if (!command) return std::optional<linux::ToolOutput>();
    auto output = linux::exec(*command);
    if (!output) return fail(std::move(output.error()));
    return std::optional<linux::ToolOutput>(std::move(*output));
}

Result<bool> iptables_dropping(Family family) {
    auto output = iptables(family, {"-S", "INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return false;
    const linux::ToolOutput& run = **output;
    if (!run.success()) {
        Error error = failure(run.err, "iptables -S INPUT");
        if (lossy_utf8(run.err).find("xtables lock") != std::string::npos) error.kind = Kind::WouldBlock;
        return fail(std::move(error));
    }
    return input_drops(lossy_utf8(run.out));
}

Result<bool> iptables_present(Family family, std::string_view device) {
    auto output = iptables(family, rule_args("-C", device));
    if (!output) return fail(std::move(output.error()));
    if (!*output) return false;
    const linux::ToolOutput& run = **output;
    if (run.success()) return true;
    if (exited_with(run.status, 1)) return false;
    return fail(failure(run.err, "iptables -C INPUT"));
}

Result<bool> iptables_accept(Family family, std::string_view device) {
    const auto present = iptables_present(family, device);
    if (!present) return fail(present.error());
    if (*present) return false;
    auto output = iptables(family, rule_args("-I", device));
    if (!output) return fail(std::move(output.error()));
    if (!*output) return fail(Kind::NotFound, "iptables is not installed");
    if (!(*output)->success()) return fail(failure((*output)->err, "iptables -I INPUT"));
    return true;
}

Status iptables_withdraw(Family family, std::string_view device) {
    for (int attempt = 0; attempt < WITHDRAW_TRIES; ++attempt) {
        const auto present = iptables_present(family, device);
        if (!present) return fail(present.error());
        if (!*present) return {};
        auto output = iptables(family, rule_args("-D", device));
        if (!output) return fail(std::move(output.error()));
        if (!*output) return {};
        if (!(*output)->success()) return fail(failure((*output)->err, "iptables -D INPUT"));
    }
    const auto present = iptables_present(family, device);
    if (!present) return fail(present.error());
    if (!*present) return {};
    return fail(Kind::Other, fmt::format("iptables still holds the rule after {} deletions", WITHDRAW_TRIES));
}

Result<std::vector<std::string>> iptables_leftovers(Family family) {
    auto output = iptables(family, {"-S", "INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return std::vector<std::string>();
    if (!(*output)->success()) return fail(failure((*output)->err, "iptables -S INPUT"));
    return device_rule_names(lossy_utf8((*output)->out));
}

}  // namespace tunnel::firewall
