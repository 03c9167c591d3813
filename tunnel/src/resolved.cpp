/*
 * Makes systemd-resolved send one domain to the helper's responder by running busctl and reading
 * the text it prints. A caller gets the service's process id from pid() and hands it to
 * apply_if_changed, which makes the dummy link, checks that both processes see the same network,
 * and compares the link state with the remembered one. Only on a difference does it send the
 * settings and remember the state read back. The bus is reached through busctl() alone, while the
 * parse functions work on plain text.
 */
#include "resolved.hpp"

#include <fmt/format.h>

#include "link.hpp"
#include "linux.hpp"
#include "text.hpp"

namespace tunnel::resolved {

namespace {

using linux::read_text;

// A slash is not included, so a path with a further element after the link's own is refused.
bool path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The SetLink methods take the interface index as their first argument, so it goes in front of the
// rest.
std::vector<std::string> with_index(std::uint32_t index, std::initializer_list<std::string_view> rest) {
    std::vector<std::string> args{std::to_string(index)};
    for (auto a : rest) args.emplace_back(a);
    return args;
}

// The error of a failed busctl run: "busctl: {its standard error, decoded and trimmed}".
Error bus_failure(std::string_view err, std::string_view label) {
    return make_error(Kind::Other, fmt::format("{}: {}", label, trim(lossy_utf8(err))));
}

Error other_namespace() {
    return make_error(Kind::Other,
                      "systemd-resolved sees other network interfaces than the helper, so it runs in another "
                      "network namespace");
}

// Both views of the network must agree: the interface names, and where
// systemd-resolved lists the dummy link with an index, that index.
Status same_namespace(std::uint32_t pid, std::uint32_t index) {
    // The net directory below /proc/PID shows the network namespace of that process, not of the
    // reader.
    const std::string root = fmt::format("{}/{}", PROC_ROOT, pid);
    auto theirs = interfaces(root);
    if (!theirs) return fail(std::move(theirs.error()));
    auto ours = interfaces(fmt::format("{}/self", PROC_ROOT));
    if (!ours) return fail(std::move(ours.error()));
    // An index means nothing in another namespace, where it could belong to a different link. Both
    // sides are sets, so the order of the lines does not matter.
    if (*theirs != *ours) return fail(other_namespace());
    // Names can match by chance; the index of the same link cannot, unless
    // the file is unreadable, in which case the names are all there is.
    auto inet6 = read_text(root + "/net/if_inet6");
    if (!inet6) return {};
    // The file lists only links that have an IPv6 address. When the dummy link is not in it, the
    // matching names decide alone.
    const auto seen = if_inet6_index(*inet6, DUMMY_NAME);
    if (seen && *seen != index) return fail(other_namespace());
    return {};
}

// The link state text as systemd-resolved holds it now.
Result<std::string> link_state(std::uint32_t index) {
    auto path = link_path(index);
    if (!path) return fail(std::move(path.error()));
    return properties(*path);
}

// The first failure ends the run and leaves the earlier settings in force. The caller then does
// not update its remembered state, so a half-set link is not recorded as done.
Status apply(std::uint32_t index) {
    const auto& a = DUMMY_ADDRESS.octets;
    const std::string octets[4] = {std::to_string(a[0]), std::to_string(a[1]), std::to_string(a[2]),
                                   std::to_string(a[3])};
    struct Set {
        std::string_view method;
        std::string_view signature;
        std::vector<std::string> args;
    };
    // busctl wants an array as its length followed by its elements. For SetLinkDNS that reads: 1
    // server, family 2 (AF_INET), 4 address bytes, then 127 83 72 1. The true after the domain
    // makes it a routing domain only, not one for completing short names.
    const Set calls[] = {
        {"SetLinkDomains", "ia(sb)", with_index(index, {"1", names::DOMAIN, "true"})},
        {"SetLinkDefaultRoute", "ib", with_index(index, {"false"})},
        {"SetLinkLLMNR", "is", with_index(index, {"no"})},
        {"SetLinkDNSSECNegativeTrustAnchors", "ias", with_index(index, {"1", names::DOMAIN})},
        {"SetLinkDNSOverTLS", "is", with_index(index, {"no"})},
        {"SetLinkDNS", "ia(iay)", with_index(index, {"1", "2", "4", octets[0], octets[1], octets[2], octets[3]})},
    };
    for (const auto& c : calls) {
        auto done = call(c.method, c.signature, c.args);
        if (!done) return fail(std::move(done.error()));
    }
    return {};
}

}  // namespace

Result<std::uint32_t> parse_pid(std::string_view answer) {
    const std::string_view text = trim(answer);
    // busctl prints the type letter before the value, so "u 731" gives 731 and an answer of
    // another type is an error.
    const auto value = text.starts_with("u ") ? parse_u32(text.substr(2), 10) : std::nullopt;
    if (!value) return fail(Kind::Other, "the bus answered a process id this helper does not read");
    return *value;
}

Result<std::string> parse_link_path(std::string_view answer) {
    const auto open = answer.find('"');
    if (open != std::string_view::npos) {
        std::string_view path = answer.substr(open + 1);
        path = path.substr(0, path.find('"'));
        // The path must be longer than the prefix, so the bare prefix without a link is refused.
        if (path.size() > LINK_PREFIX.size() && path.starts_with(LINK_PREFIX)) {
            bool ok = true;
            for (char c : path.substr(LINK_PREFIX.size())) ok = ok && path_char(c);
            if (ok) return std::string(path);
        }
    }
    return fail(Kind::Other, "resolved answered a link path this helper does not read");
}

std::set<std::string> parse_net_dev(std::string_view text) {
    std::set<std::string> names;
    std::size_t line_no = 0;
    for (const std::string_view line : lines(text)) {
        if (line_no++ < 2) continue;  // the two header lines
        const auto colon = line.find(':');
        // The name ends at the first colon: "  eth0: 1500 12" gives "eth0". A line without a colon
        // adds nothing.
        if (colon != std::string_view::npos) names.emplace(trim(line.substr(0, colon)));
    }
    return names;
}

std::optional<std::uint32_t> if_inet6_index(std::string_view text, std::string_view link) {
    for (const std::string_view line : lines(text)) {
        const auto parts = fields(line);
        if (parts.size() < 2) continue;
        // The second column is the index in hexadecimal, so "0a" is 10, and the last column is the
        // link's name.
        const auto index = parse_u32(parts[1], 16);
        if (index && parts.back() == link) return index;
    }
    return std::nullopt;
}

Result<std::string> busctl(std::vector<std::string> args) {
    std::vector<std::string> all(BUSCTL_ARGS.begin(), BUSCTL_ARGS.end());
    // The common options come before the command and its arguments.
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto output = linux::run_program(BUSCTL, {.args = std::move(all), .label = "busctl", .failed = bus_failure});
    if (!output) return fail(std::move(output.error()));
    return lossy_utf8(output->out);
}

// The signature tells busctl how to read the arguments, so their number and order must match it,
// array lengths included.
Result<std::string> call(std::string_view method, std::string_view signature, std::vector<std::string> args) {
    std::vector<std::string> all{"call",
                                 std::string(SERVICE),
                                 std::string(MANAGER_PATH),
                                 std::string(MANAGER_INTERFACE),
                                 std::string(method),
                                 std::string(signature)};
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return busctl(std::move(all));
}

Result<std::uint32_t> pid() {
    // This asks the bus itself and not systemd-resolved. If nobody owns the name, the bus answers
    // with an error, which is returned as a failed busctl run.
    auto answer = busctl({"call", std::string(BUS_SERVICE), std::string(BUS_PATH), std::string(BUS_INTERFACE),
                          "GetConnectionUnixProcessID", "s", std::string(SERVICE)});
    if (!answer) return fail(std::move(answer.error()));
    return parse_pid(*answer);
}

Result<std::string> link_path(std::uint32_t index) {
    auto answer = call("GetLink", "i", {std::to_string(index)});
    if (!answer) return fail(std::move(answer.error()));
    return parse_link_path(*answer);
}

Result<std::string> properties(std::string_view path) {
    // Two states can be compared as text because the same properties are asked for in the same
    // order each time.
    return busctl({"get-property", std::string(SERVICE), std::string(path), std::string(LINK_INTERFACE), "DNS",
                   "Domains", "DefaultRoute", "LLMNR", "DNSOverTLS", "DNSSECNegativeTrustAnchors"});
}

Result<std::set<std::string>> interfaces(std::string_view root) {
    auto text = read_text(fmt::format("{}/net/dev", root));
    if (!text) return fail(std::move(text.error()));
    return parse_net_dev(*text);
}

Result<bool> apply_if_changed(std::optional<std::string>& remembered, std::uint32_t pid) {
    if (auto made = link::ensure_dummy(DUMMY_NAME, DUMMY_ADDRESS); !made) return fail(std::move(made.error()));
    const auto index = link::ifindex(DUMMY_NAME);
    if (!index) return fail(Kind::Other, "the dummy link is gone as it was made");
    // This comes before the first use of the index on the bus, so that settings never go to a link
    // of another namespace.
    if (auto same = same_namespace(pid, *index); !same) return fail(std::move(same.error()));

    auto now = link_state(*index);
    if (!now) return fail(std::move(now.error()));
    // Without a remembered state, as on a first call, the settings are applied whatever the link
    // holds.
    if (remembered && *remembered == *now) return false;

    if (auto applied = apply(*index); !applied) return fail(std::move(applied.error()));
    // The state is read again because the next call will compare with what systemd-resolved prints
    // after the change. If this read fails, the old remembered state stays.
    auto after = link_state(*index);
    if (!after) return fail(std::move(after.error()));
    remembered = std::move(*after);
    return true;
}

}  // namespace tunnel::resolved
