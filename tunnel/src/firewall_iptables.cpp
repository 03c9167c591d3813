#include "firewall_iptables.hpp"

#include <fmt/format.h>
#include <array>

#include "text.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

constexpr std::array<std::string_view, 3> V4_PATHS = {"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"};
constexpr std::array<std::string_view, 3> V6_PATHS = {"/usr/sbin/ip6tables", "/sbin/ip6tables", "/usr/bin/ip6tables"};
constexpr linux::Program V4_PROGRAM{V4_PATHS, "iptables"};
constexpr linux::Program V6_PROGRAM{V6_PATHS, "iptables"};

constexpr std::string_view POLICY = "-P INPUT ";
constexpr std::string_view APPEND = "-A INPUT ";
constexpr std::string_view RULE_HEAD = "-A INPUT -i ";
constexpr std::string_view RULE_TAIL = " -j ACCEPT";

std::vector<std::string> rule_args(std::string_view operation, std::string_view device) {
    return {std::string(operation), "INPUT", "-i", std::string(device), "-j", "ACCEPT"};
}

// A listing that waited too long for the xtables lock is an error of kind WouldBlock.
Error listing_failure(std::string_view err, std::string_view label) {
    Error error = linux::failure(err, label);
    if (lossy_utf8(err).find("xtables lock") != std::string::npos) error.kind = Kind::WouldBlock;
    return error;
}

}  // namespace

std::span<const std::string_view> iptables_paths(Family family) { return iptables_program(family).paths; }

const linux::Program& iptables_program(Family family) { return family == Family::V4 ? V4_PROGRAM : V6_PROGRAM; }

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

Result<std::optional<linux::ToolOutput>> iptables(Family family, linux::Call call) {
    call.args.insert(call.args.begin(), {"-w", "3"});
    return linux::run_if_installed(iptables_program(family), std::move(call));
}

Result<bool> iptables_dropping(Family family) {
    auto output = iptables(family, {.args = {"-S", "INPUT"}, .label = "iptables -S INPUT", .failed = listing_failure});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return false;
    return input_drops(lossy_utf8((*output)->out));
}

Result<bool> iptables_present(Family family, std::string_view device) {
    auto output = iptables(family, {.args = rule_args("-C", device), .label = "iptables -C INPUT", .accepted = {0, 1}});
    if (!output) return fail(std::move(output.error()));
    return *output && (*output)->success();
}

Result<bool> iptables_accept(Family family, std::string_view device) {
    const auto present = iptables_present(family, device);
    if (!present) return fail(present.error());
    if (*present) return false;
    auto output = iptables(family, {.args = rule_args("-I", device), .label = "iptables -I INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return fail(linux::not_installed(iptables_program(family)));
    return true;
}

Status iptables_withdraw(Family family, std::string_view device) {
    for (int attempt = 0; attempt < WITHDRAW_TRIES; ++attempt) {
        const auto present = iptables_present(family, device);
        if (!present) return fail(present.error());
        if (!*present) return {};
        auto output = iptables(family, {.args = rule_args("-D", device), .label = "iptables -D INPUT"});
        if (!output) return fail(std::move(output.error()));
        if (!*output) return {};
    }
    const auto present = iptables_present(family, device);
    if (!present) return fail(present.error());
    if (!*present) return {};
    return fail(Kind::Other, fmt::format("iptables still holds the rule after {} deletions", WITHDRAW_TRIES));
}

Result<std::vector<std::string>> iptables_leftovers(Family family) {
    auto output = iptables(family, {.args = {"-S", "INPUT"}, .label = "iptables -S INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return std::vector<std::string>();
    return device_rule_names(lossy_utf8((*output)->out));
}

}  // namespace tunnel::firewall
