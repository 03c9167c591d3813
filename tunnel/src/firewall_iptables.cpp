#include "firewall_iptables.hpp"

#include <sys/wait.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "firewall.hpp"
#include "linux.hpp"
#include "log.hpp"
#include "tunnel.hpp"

namespace tunnel::firewall {

namespace {

constexpr std::array<std::string_view, 3> V4_PATHS = {"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"};
constexpr std::array<std::string_view, 3> V6_PATHS = {"/usr/sbin/ip6tables", "/sbin/ip6tables", "/usr/bin/ip6tables"};

constexpr std::string_view POLICY = "-P INPUT ";
constexpr std::string_view APPEND = "-A INPUT ";
constexpr std::string_view RULE_HEAD = "-A INPUT -i ";
constexpr std::string_view RULE_TAIL = " -j ACCEPT";
constexpr std::string_view RPFILTER_HEAD = "-A PREROUTING -i ";
constexpr std::string_view RPFILTER_TAIL = " -m rpfilter --invert -j DROP";

// Lines at "\n", each without one "\r" before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::string> rule_args(std::string_view operation, std::string_view device) {
    return {std::string(operation), "INPUT", "-i", std::string(device), "-j", "ACCEPT"};
}

// The kernel takes the rpfilter match only in PREROUTING, of the raw or the
// mangle table: the reverse-path rule lives in raw.
std::vector<std::string> rpfilter_args(std::string_view operation, std::string_view device) {
    return {"-t", "raw", std::string(operation), "PREROUTING", "-i", std::string(device), "-m", "rpfilter", "--invert",
            "-j", "DROP"};
}

// The names X of the lines `head` X `tail` that name a tunnel device.
std::vector<std::string> names_between(std::string_view listing, std::string_view head, std::string_view tail) {
    std::vector<std::string> names;
    for (std::string_view line : lines_of(listing)) {
        if (line.size() < head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail)) continue;
        line.remove_prefix(head.size());
        line.remove_suffix(tail.size());
        if (name_ok(line)) names.emplace_back(line);
    }
    return names;
}

// Runs the check of a rule: whether it is there.
Result<bool> rule_present(Family family, std::vector<std::string> args, std::string_view label) {
    auto output = iptables(family, std::move(args));
    if (!output) return fail(std::move(output.error()));
    if (!*output) return false;
    const linux::ToolOutput& run = **output;
    if (run.success()) return true;
    if (exited_with(run.status, 1)) return false;
    return fail(failure(run.err, label));
}

// Deletes a rule until its check says it is gone, WITHDRAW_TRIES times at most.
template <class Present, class Args>
Status withdraw_rule(Family family, const Present& present, const Args& args, std::string_view label) {
    for (int attempt = 0; attempt < WITHDRAW_TRIES; ++attempt) {
        const auto there = present();
        if (!there) return fail(there.error());
        if (!*there) return {};
        auto output = iptables(family, args("-D"));
        if (!output) return fail(std::move(output.error()));
        if (!*output) return {};
        if (!(*output)->success()) return fail(failure((*output)->err, label));
    }
    const auto there = present();
    if (!there) return fail(there.error());
    if (!*there) return {};
    return fail(Kind::Other, fmt::format("iptables still holds the rule after {} deletions", WITHDRAW_TRIES));
}

}  // namespace

std::span<const std::string_view> iptables_paths(Family family) {
    return family == Family::V4 ? std::span<const std::string_view>(V4_PATHS)
                                : std::span<const std::string_view>(V6_PATHS);
}

bool input_drops(std::string_view listing) {
    std::optional<std::string_view> last_rule;
    for (const std::string_view line : lines_of(listing)) {
        if (line.size() < POLICY.size()) continue;
        if (line.starts_with(POLICY)) {
            if (line.ends_with(" DROP")) return true;
        } else if (line.starts_with(APPEND)) {
            last_rule = line;
        }
    }
    if (!last_rule) return false;
    const auto tokens = linux::fields(*last_rule);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] != "-j") continue;
        return i + 1 < tokens.size() && (tokens[i + 1] == "REJECT" || tokens[i + 1] == "DROP");
    }
    return false;
}

std::vector<std::string> device_rule_names(std::string_view listing) {
    return names_between(listing, RULE_HEAD, RULE_TAIL);
}

std::vector<std::string> rpfilter_rule_names(std::string_view listing) {
    return names_between(listing, RPFILTER_HEAD, RPFILTER_TAIL);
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
    return rule_present(family, rule_args("-C", device), "iptables -C INPUT");
}

Result<bool> rpfilter_present(std::string_view device) {
    return rule_present(Family::V6, rpfilter_args("-C", device), "ip6tables -t raw -C PREROUTING");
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

Result<bool> rpfilter_insert(std::string_view device) {
    const auto present = rpfilter_present(device);
    if (!present) return fail(present.error());
    if (*present) return false;
    auto output = iptables(Family::V6, rpfilter_args("-I", device));
    if (!output) return fail(std::move(output.error()));
    if (!*output) return fail(Kind::NotFound, "ip6tables is not installed");
    if (!(*output)->success()) return fail(failure((*output)->err, "ip6tables -t raw -I PREROUTING"));
    return true;
}

Status iptables_withdraw(Family family, std::string_view device) {
    auto accept = withdraw_rule(
        family, [&] { return iptables_present(family, device); },
        [&](std::string_view op) { return rule_args(op, device); }, "iptables -D INPUT");
    if (family == Family::V4) return accept;
    auto filter = rpfilter_withdraw(device);
    return accept ? filter : accept;
}

Status rpfilter_withdraw(std::string_view device) {
    // A program that cannot express the rule cannot have made it either: a
    // refused check (an unknown match or table, status 2) means no rule.
    const auto present = [&]() -> Result<bool> {
        auto output = iptables(Family::V6, rpfilter_args("-C", device));
        if (!output) return fail(std::move(output.error()));
        if (!*output) return false;
        const linux::ToolOutput& run = **output;
        if (run.success()) return true;
        if (exited_with(run.status, 1) || exited_with(run.status, 2)) return false;
        return fail(failure(run.err, "ip6tables -t raw -C PREROUTING"));
    };
    return withdraw_rule(
        Family::V6, present, [&](std::string_view op) { return rpfilter_args(op, device); },
        "ip6tables -t raw -D PREROUTING");
}

Result<std::vector<std::string>> iptables_leftovers(Family family) {
    auto output = iptables(family, {"-S", "INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return std::vector<std::string>();
    if (!(*output)->success()) return fail(failure((*output)->err, "iptables -S INPUT"));
    std::vector<std::string> names = device_rule_names(lossy_utf8((*output)->out));
    if (family == Family::V4) return names;
    // The reverse-path rules of devices that have no accept rule left; a raw
    // table that cannot be listed holds none of ours.
    auto raw = iptables(family, {"-t", "raw", "-S", "PREROUTING"});
    if (!raw) return fail(std::move(raw.error()));
    if (!*raw || !(*raw)->success()) return names;
    for (std::string& name : rpfilter_rule_names(lossy_utf8((*raw)->out)))
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    return names;
}

}  // namespace tunnel::firewall
