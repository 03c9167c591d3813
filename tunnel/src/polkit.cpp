/*
 * Asks polkit over the system bus whether a process may perform an action. The caller identifies
 * the process with subject, describes the request with one of the details builders, and passes
 * both to authorized, which packs them with check_body, makes the call and decodes the reply with
 * read_answer. Separately, known uses busctl to find out whether polkit is on the bus at all. A
 * refusal is the value false, while a failure to get or read an answer is an error, and callers
 * must keep the two apart.
 */
#include "polkit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "linux.hpp"
#include "text.hpp"

namespace tunnel::polkit {

namespace {

inline constexpr std::array<std::string_view, 2> BUSCTL_PATHS = {"/usr/bin/busctl", "/bin/busctl"};
inline constexpr linux::Program BUSCTL{BUSCTL_PATHS, "busctl"};

// The whole text must be digits. Empty text, a sign, a blank or a value above 2^64 - 1 gives
// nullopt, not a partial number.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The addresses with all but the first `octets` octets cleared, each once, ascending.
template <std::size_t N>
std::set<std::array<std::uint8_t, N>> prefixes(const std::set<std::array<std::uint8_t, N>>& all, std::size_t octets) {
    std::set<std::array<std::uint8_t, N>> out;
    for (auto a : all) {
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(octets), a.end(), std::uint8_t{0});
        out.insert(a);
    }
    return out;
}

template <class Addr>
std::string compact_any(std::span<const Addr> addresses) {
    constexpr std::size_t N = sizeof(Addr{}.octets);
    std::set<std::array<std::uint8_t, N>> all;
    for (const auto& a : addresses) all.insert(a.octets);
    std::size_t octets = N;
    auto groups = all;
    while (groups.size() > ROUTES_LISTED && octets > 0) groups = prefixes(all, --octets);
    std::string text;
    for (const auto& g : groups) {
        if (!text.empty()) text += ' ';
        Addr prefix;
        prefix.octets = g;
        text += fmt::format("{}/{}", to_string(prefix), octets * 8);
    }
    return text;
}

std::string joined(std::span<const std::string> parts) {
    std::string text;
    for (const auto& p : parts) {
        if (!text.empty()) text += ' ';
        text += p;
    }
    return text;
}

Error bus_failure(std::string_view err, std::string_view label) {
    return make_error(Kind::Other, fmt::format("{}: {}", label, trim(lossy_utf8(err))));
}

Result<std::string> busctl(std::vector<std::string> args) {
    std::vector<std::string> all{"--system", "--no-pager", fmt::format("--timeout={}", DEADLINE.count())};
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto output = linux::run_program(BUSCTL, {.args = std::move(all), .label = "busctl", .failed = bus_failure});
    if (!output) return fail(std::move(output.error()));
    return lossy_utf8(output->out);
}

// `more` follows the form of busctl's call command: first the signature of the arguments, then
// their values. It stays empty for a method that takes none.
Result<std::string> ask_bus(std::string_view method, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  std::string(method)};
    args.insert(args.end(), more.begin(), more.end());
    return busctl(std::move(args));
}

}  // namespace

std::optional<std::uint64_t> parse_start_time(std::string_view stat) {
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after the last ")" start with the third, the state.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = fields(stat.substr(close + 1));
    // The fields of the stat line count from 1 and the start time is the 22nd. rest[0] is the
    // third, so the index is 19 and at least 20 fields must follow the name.
    constexpr std::size_t START_TIME = 22 - 3;
    if (rest.size() <= START_TIME) return std::nullopt;
    return parse_u64(rest[START_TIME]);
}

std::string compact(std::span<const Ipv4> addresses) { return compact_any(addresses); }
std::string compact(std::span<const Ipv6> addresses) { return compact_any(addresses); }

Details open_details(const DeviceSpec& spec) {
    return {{"device", spec.name}, {"ipv4", to_string(spec.v4)}, {"ipv6", to_string(spec.v6)}};
}

// The lists may be shortened to prefixes and name a repeated address once, so the counts come from
// the spans as given.
Details routes_details(const DeviceSpec& spec, std::span<const Ipv4> added4, std::span<const Ipv6> added6) {
    Details details = open_details(spec);
    details.emplace_back("routes4", compact(added4));
    details.emplace_back("routes6", compact(added6));
    details.emplace_back("routes4_count", std::to_string(added4.size()));
    details.emplace_back("routes6_count", std::to_string(added6.size()));
    return details;
}

Details names_details(std::span<const names::NameEntry> added) {
    std::vector<std::string> names;
    for (const auto& e : added) names.push_back(fmt::format("{}.{}.{}", e.first, e.second, names::DOMAIN));
    return {{"names", joined(names)}, {"names_count", std::to_string(added.size())}};
}

// Writes the arguments in the order of the signature that authorized sends, (sa{sv})sa{ss}us.
// Nothing here checks one against the other, so they must change together.
Bytes check_body(std::string_view action, const Subject& subject, const Details& details) {
    dbus::Writer w;
    w.align(8);  // the subject: (sa{sv})
    w.string("unix-process");
    auto fields = w.begin_array(8);
    // Each dictionary entry starts on an 8-byte boundary, as D-Bus requires.
    w.align(8);
    w.string("pid");
    // A variant is its signature followed by its value, so this letter must match the write after
    // it: u for pid, t for start-time, i for uid.
    w.signature("u");
    w.u32(subject.pid);
    w.align(8);
    w.string("start-time");
    w.signature("t");
    w.u64(subject.start_time);
    w.align(8);
    w.string("uid");
    w.signature("i");
    w.i32(static_cast<std::int32_t>(subject.uid));
    w.end_array(fields);
    w.string(action);
    auto pairs = w.begin_array(8);
    for (const auto& [key, value] : details) {
        w.align(8);
        w.string(key);
        w.string(value);
    }
    w.end_array(pairs);
    w.u32(0);      // flags: no interaction
    w.string("");  // no cancellation id
    return w.bytes();
}

Result<bool> read_answer(const dbus::Message& answer) {
    dbus::Reader r(answer.body, answer.big_endian);
    if (answer.type == dbus::ERROR) {
        auto text = answer.signature.starts_with("s") ? r.string() : std::nullopt;
        return fail(Kind::Other,
                    fmt::format("polkit: {}{}{}", answer.error_name, text ? ": " : "", text ? lossy_utf8(*text) : ""));
    }
    // The body is a struct, hence the alignment to 8. Any other signature falls through to the
    // error at the end.
    if (answer.type == dbus::RETURN && answer.signature == "(bba{ss})" && r.align(8)) {
        const auto yes = r.boolean();
        const auto challenge = r.boolean();
        // Both are optionals, so this asks only whether the two booleans could be read. An answer
        // of false and true, not authorized but possible after authentication, therefore returns
        // false.
        if (yes && challenge) return *yes;
    }
    return fail(Kind::Other, "polkit answered what this helper does not read");
}

// Reads busctl's print of a string array, such as: as 2 "a.b" "c.d". Comparing with the quotes on
// matches whole names only, so a.b is not found in "a.b.c".
bool lists_name(std::string_view answer, std::string_view name) {
    const std::string quoted = fmt::format("\"{}\"", name);
    const auto parts = fields(answer);
    if (parts.empty() || parts[0] != "as") return false;
    return std::ranges::find(parts.begin() + 1, parts.end(), quoted) != parts.end();
}

// The start time pins down the process: a later process that gets the same pid has a different
// one. The uid is taken from the caller, not read from /proc.
Result<Subject> subject(std::uint32_t pid, std::uint32_t uid) {
    auto stat = linux::read_text(fmt::format("/proc/{}/stat", pid));
    if (!stat) return fail(std::move(stat.error()));
    const auto start = parse_start_time(*stat);
    if (!start) return fail(Kind::Other, fmt::format("/proc/{}/stat holds no start time", pid));
    return Subject{pid, *start, uid};
}

Result<bool> known() {
    auto owned = ask_bus("NameHasOwner", {"s", std::string(SERVICE)});
    if (!owned) return fail(std::move(owned.error()));
    if (trim(*owned) == "b true") return true;
    // A service that is not running may still be started by the bus on demand, so a name that can
    // be activated counts as known.
    auto startable = ask_bus("ListActivatableNames");
    if (!startable) return fail(std::move(startable.error()));
    return lists_name(*startable, SERVICE);
}

Result<bool> authorized(std::string_view action, const Subject& subject, const Details& details) {
    auto answer = dbus::call({std::string(SERVICE), std::string(AUTHORITY_PATH), std::string(AUTHORITY_INTERFACE),
                              "CheckAuthorization", "(sa{sv})sa{ss}us", check_body(action, subject, details)},
                             DEADLINE);
    if (!answer) return fail(std::move(answer.error()));
    return read_answer(*answer);
}

}  // namespace tunnel::polkit
