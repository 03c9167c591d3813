/*
 * Reads and edits the INPUT chain and the raw table's PREROUTING chain by running iptables or
 * ip6tables once per step. The runs go through `iptables`, which adds the lock wait and yields
 * nothing when the program is absent; pure readers turn listings into a verdict or into device
 * names. An insertion asks with -C first, and a withdrawal alternates -C and -D until the rule is
 * gone. Nothing is remembered between calls: a rule is recognised by its exact text alone.
 */
#include "firewall_iptables.hpp"

#include <fmt/format.h>
#include <algorithm>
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
// Each head and tail pair has to match what -S prints for the rule that rule_args or rpfilter_args
// builds. If one side changes without the other, iptables_leftovers no longer finds the rules.
constexpr std::string_view RULE_HEAD = "-A INPUT -i ";
constexpr std::string_view RULE_TAIL = " -j ACCEPT";
constexpr std::string_view RPFILTER_HEAD = "-A PREROUTING -i ";
constexpr std::string_view RPFILTER_TAIL = " -m rpfilter --invert -j DROP";

// Only the operation differs between -C, -I and -D, so the check, the insertion and the deletion
// all speak of the same rule.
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
    for (std::string_view line : lines(listing)) {
        // The size test keeps head and tail from sharing a character. "-A INPUT -i -j ACCEPT" has
        // 21 characters and passes both other tests, but head (12) and tail (10) need 22; removing
        // both would run past the end of the line.
        if (line.size() < head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail)) continue;
        line.remove_prefix(head.size());
        line.remove_suffix(tail.size());
        // A rule of the same shape for another interface, such as eth0, is somebody else's and is
        // left out here.
        if (name_ok(line)) names.emplace_back(line);
    }
    return names;
}

// Deletes a rule until its check says it is gone, WITHDRAW_TRIES times at most.
template <class Present>
Status withdraw_rule(Family family, const Present& present, std::vector<std::string> remove, std::string label) {
    for (int attempt = 0; attempt < WITHDRAW_TRIES; ++attempt) {
        // One -D removes one copy, so the check runs again before each deletion and duplicates go
        // one at a time.
        const auto there = present();
        if (!there) return fail(there.error());
        if (!*there) return {};
        auto output = iptables(family, {.args = remove, .label = label});
        if (!output) return fail(std::move(output.error()));
        // The program is not installed, so there is nothing it could delete; this counts as
        // success.
        if (!*output) return {};
    }
    // The loop checks only before a deletion, so the last one needs a check of its own: four
    // copies end in success here, five in the error below.
    const auto there = present();
    if (!there) return fail(there.error());
    if (!*there) return {};
    return fail(Kind::Other, fmt::format("iptables still holds the rule after {} deletions", WITHDRAW_TRIES));
}

// A listing that waited too long for the xtables lock is an error of kind WouldBlock.
Error listing_failure(std::string_view err, std::string_view label) {
    Error error = linux::failure(err, label);
    // Only the kind changes, the message stays; a caller can then tell a busy lock from a listing
    // that failed for another reason.
    if (lossy_utf8(err).find("xtables lock") != std::string::npos) error.kind = Kind::WouldBlock;
    return error;
}

}  // namespace

const linux::Program& iptables_program(Family family) { return family == Family::V4 ? V4_PROGRAM : V6_PROGRAM; }

bool input_drops(std::string_view listing) {
    // A DROP policy settles the answer at once. Otherwise only the last appended rule counts, as
    // the one that catches what no earlier rule decided: a REJECT followed by "-A INPUT -i lo -j
    // ACCEPT" gives false.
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
        // The first -j decides, whatever follows it. A later "DROP", say inside a comment, is not
        // looked at, and a -j with no token after it means no.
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

Result<std::optional<linux::ToolOutput>> iptables(Family family, linux::Call call) {
    // The wait option goes in front because the callers' arguments begin with the table or the
    // operation.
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
    // Status 1 is how -C says that there is no such rule, so it is accepted and read as false;
    // other non-zero statuses stay errors.
    auto output = iptables(family, {.args = rule_args("-C", device), .label = "iptables -C INPUT", .accepted = {0, 1}});
    if (!output) return fail(std::move(output.error()));
    return *output && (*output)->success();
}

namespace {

// The labels of the reverse-path rule's runs name the family's program.
std::string raw_label(Family family, std::string_view operation) {
    return fmt::format("{} -t raw {} PREROUTING", family == Family::V4 ? "iptables" : "ip6tables", operation);
}

}  // namespace

// Status 2 is not accepted here, unlike in rpfilter_withdraw, so a missing rpfilter match surfaces
// as an error before rpfilter_insert tries to add the rule.
Result<bool> rpfilter_present(Family family, std::string_view device) {
    auto output =
        iptables(family, {.args = rpfilter_args("-C", device), .label = raw_label(family, "-C"), .accepted = {0, 1}});
    if (!output) return fail(std::move(output.error()));
    return *output && (*output)->success();
}

Result<bool> iptables_accept(Family family, std::string_view device) {
    const auto present = iptables_present(family, device);
    if (!present) return fail(present.error());
    if (*present) return false;
    // -I without a position inserts at the top. The first matching rule with a verdict wins, so
    // the accept rule has to stand before any REJECT or DROP.
    auto output = iptables(family, {.args = rule_args("-I", device), .label = "iptables -I INPUT"});
    if (!output) return fail(std::move(output.error()));
    // An absent program passes the check above as "no rule". Letting the device in is then
    // impossible, so it becomes an error here, whereas rpfilter_insert just reports false.
    if (!*output) return fail(linux::not_installed(iptables_program(family)));
    return true;
}

Result<bool> rpfilter_insert(Family family, std::string_view device) {
    const auto present = rpfilter_present(family, device);
    if (!present) return fail(present.error());
    if (*present) return false;
    auto output = iptables(family, {.args = rpfilter_args("-I", device), .label = raw_label(family, "-I")});
    if (!output) return fail(std::move(output.error()));
    return output->has_value();
}

Status iptables_withdraw(Family family, std::string_view device) {
    auto accept = withdraw_rule(
        family, [&] { return iptables_present(family, device); }, rule_args("-D", device), "iptables -D INPUT");
    // Runs even when the accept rule could not be withdrawn, so one failure does not leave both
    // rules behind.
    auto filter = rpfilter_withdraw(family, device);
    return accept ? filter : accept;
}

Status rpfilter_withdraw(Family family, std::string_view device) {
    // A program that cannot express the rule cannot have made it either: a
    // refused check (an unknown match or table, status 2) means no rule.
    const auto present = [&]() -> Result<bool> {
        auto output = iptables(
            family, {.args = rpfilter_args("-C", device), .label = raw_label(family, "-C"), .accepted = {0, 1, 2}});
        if (!output) return fail(std::move(output.error()));
        return *output && (*output)->success();
    };
    return withdraw_rule(family, present, rpfilter_args("-D", device), raw_label(family, "-D"));
}

Result<std::vector<std::string>> iptables_leftovers(Family family) {
    auto output = iptables(family, {.args = {"-S", "INPUT"}, .label = "iptables -S INPUT"});
    if (!output) return fail(std::move(output.error()));
    if (!*output) return std::vector<std::string>();
    std::vector<std::string> names = device_rule_names(lossy_utf8((*output)->out));
    // The reverse-path rules of devices that have no accept rule left; a raw
    // table that cannot be listed holds none of ours.
    auto raw = iptables(
        family,
        {.args = {"-t", "raw", "-S", "PREROUTING"}, .label = raw_label(family, "-S"), .accepted = {0, 1, 2, 3, 4}});
    if (!raw) return fail(std::move(raw.error()));
    // The names from INPUT are still worth returning when the raw table cannot be read.
    if (!*raw || !(*raw)->success()) return names;
    // Repeats within INPUT stay, but a raw name is added only once: ctun1, ctun1 in INPUT and
    // ctun1, ctun2 in raw give ctun1, ctun1, ctun2.
    for (std::string& name : rpfilter_rule_names(lossy_utf8((*raw)->out)))
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    return names;
}

}  // namespace tunnel::firewall
