/*
 * Turns the arguments of corvane-tunnel-ctl into an Options value and, as a separate later step,
 * tests that value against the helper's device rules. parse walks the arguments once: options go
 * through the OPTIONS table, whose functions write into the one Options object as they are met,
 * while other words are collected and handed to the COMMANDS table after the walk. Any failed
 * Status on that path ends the parse with its message. check_rules works on a finished Options,
 * because parsing settles only whether a text has the right form, not whether its value is
 * allowed.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "text.hpp"

namespace ctl {

using tunnel::fail;
using tunnel::Kind;
using tunnel::Result;

namespace {

// The static_assert below ties only the socket path to its constant. The timeout, the MTU and the
// exit statuses are plain text, so a change to those defaults has to be repeated here.
constexpr std::string_view USAGE =
    "usage: corvane-tunnel-ctl [--socket <path>] [--json[=short|pretty]] [--no-color] [--no-wait]\n"
    "           [--timeout <seconds>] [--mtu <n>] [--unchecked] open <device> <ipv4> <ipv6>\n"
    "           [--route <address>]... [--routes-none] [--name <first>.<second>=<ipv4>[,<ipv6>]]...\n"
    "           [--names-none]\n"
    "       corvane-tunnel-ctl [--socket <path>] [--json[=short|pretty]] [--no-legend] [--no-color]\n"
    "           [--timeout <seconds>] status [<device>]\n"
    "       corvane-tunnel-ctl help | --help | --version\n"
    "\n"
    "Asks the corvane tunnel helper for a TUN device with these addresses, then for\n"
    "host routes to the --route addresses and for the --name names under corvane,\n"
    "prints every reply, and holds the device until SIGINT or SIGTERM, when it\n"
    "closes it. The values are checked against the helper's device rules first.\n"
    "\n"
    "status lists the devices the helper holds (every user's for root, else only\n"
    "your own) with their owners, addresses and counts; status <device> shows one.\n"
    "\n"
    "Exit status:\n"
    "  0  done: the device was held and closed, or the list was printed\n"
    "  1  the helper refused a request or failed, answered what does not fit, or\n"
    "     does not hold the device named\n"
    "  2  a wrong command line, or a value that breaks a device rule (the helper\n"
    "     was not asked)\n"
    "  3  no helper answers at the socket (no socket file, or nothing listens there)\n"
    "\n"
    "Options may come anywhere on the line, as --option <value> or --option=<value>;\n"
    "-- ends them.\n"
    "\n"
    "  --socket <path>     the helper's socket (default /run/corvane-tunnel/helper.sock)\n"
    "  --json[=short|pretty]\n"
    "                      every reply as JSON: one object per line (short, the\n"
    "                      default) or indented (pretty)\n"
    "  --no-legend         status: no header and no summary line, for scripts\n"
    "  --no-color          no colour, also on a terminal (as NO_COLOR does)\n"
    "  --no-wait           close the device after the replies instead of holding it\n"
    "  --timeout <seconds> the longest wait for one reply (default 30)\n"
    "  --mtu <n>           the MTU to ask for (default 1280, the only one the helper allows)\n"
    "  --unchecked         send the values as written and let the helper judge them\n"
    "  --route <address>   an IPv4 or IPv6 address to route through the device (repeatable)\n"
    "  --routes-none       send an empty route list (removes every route)\n"
    "  --name <n>=<a>      publish <first>.<second>.corvane for these addresses (repeatable)\n"
    "  --names-none        send an empty name list (withdraws every name)\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version of the tool\n";
// The default it names is the socket's.
static_assert(USAGE.find(tunnel::seqpacket::DEFAULT_PATH) != std::string_view::npos);

}  // namespace

std::string_view usage() { return USAGE; }

std::string version() { return fmt::format("corvane-tunnel-ctl (corvane-tunnel-helper) {}\n", CORVANE_VERSION); }

int unreachable_status(const tunnel::Error& error) {
    // connect(2) on a path that is not there, or on a socket nobody listens at.
    const bool nobody = error.kind == Kind::NotFound || error.kind == Kind::ConnectionRefused;
    // Other kinds, a denied permission for one, become FAILED, because a helper may well be
    // running then.
    return nobody ? NO_HELPER : FAILED;
}

namespace {

Result<tunnel::Ipv4> ipv4_arg(std::string_view what, std::string_view text) {
    if (auto a = tunnel::parse_ipv4(text)) return *a;
    return fail(Kind::InvalidInput, fmt::format("{} is not an IPv4 address: {}", what, text));
}

Result<tunnel::Ipv6> ipv6_arg(std::string_view what, std::string_view text) {
    if (auto a = tunnel::parse_ipv6(text)) return *a;
    return fail(Kind::InvalidInput, fmt::format("{} is not an IPv6 address: {}", what, text));
}

// Reads a number that must fill the whole text and lie in low..high, both ends included. Int sets
// the overflow limit: as uint16_t, 70000 makes from_chars report an error instead of wrapping to
// 4464.
template <class Int>
Result<Int> number_arg(std::string_view option, std::string_view text, Int low, Int high) {
    Int value{};
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that does not fit and still reports success, so `ptr
    // != end` is what refuses "12a". It skips no blanks and takes no plus sign, so "+5" fails too.
    if (text.empty() || ec != std::errc{} || ptr != end || value < low || value > high)
        return fail(Kind::InvalidInput, fmt::format("{} wants a number from {} to {}: {}", option, low, high, text));
    return value;
}

}  // namespace

Result<tunnel::names::NameEntry> parse_name(std::string_view text) {
    auto bad = [&] {
        return fail(Kind::InvalidInput, fmt::format("--name wants <first>.<second>=<ipv4>[,<ipv6>]: {}", text));
    };
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return bad();
    auto name = text.substr(0, eq);
    auto addresses = text.substr(eq + 1);
    // The domain may be written out; it is always the one domain.
    using tunnel::names::DOMAIN;
    if (name.size() > DOMAIN.size() && name.ends_with(DOMAIN) && name[name.size() - DOMAIN.size() - 1] == '.')
        name.remove_suffix(DOMAIN.size() + 1);
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return bad();

    tunnel::names::NameEntry entry;
    entry.first = std::string(name.substr(0, dot));
    entry.second = std::string(name.substr(dot + 1));
    auto comma = addresses.find(',');
    // Without a comma `comma` is npos, so substr takes the whole rest and `v6` stays unset.
    auto v4 = ipv4_arg("--name", addresses.substr(0, comma));
    if (!v4) return fail(v4.error());
    entry.v4 = *v4;
    if (comma != std::string_view::npos) {
        auto v6 = ipv6_arg("--name", addresses.substr(comma + 1));
        if (!v6) return fail(v6.error());
        entry.v6 = *v6;
    }
    return entry;
}

namespace {

using Status = tunnel::Status;

// Whether an option takes a value: never, always (the next argument or after
// "="), or only after "=" (the option alone means its `implied` value).
enum class Takes { Nothing, Value, MaybeValue };

// One option of the table: its spelling, the value it takes, and what it does
// to the options.
struct OptionSpec {
    // The full spelling with its dashes, compared whole: -h and --help need a row each, and
    // "--sock" does not stand for "--socket".
    std::string_view name;
    Takes takes;
    // Gets the text after "=", the next argument, or `implied` when the option stands alone. A
    // default Status means success.
    Status (*apply)(Options&, std::string_view value);
    std::string_view implied = {};
};

// IPv4 is tried first, then IPv6. Each family has its own list, so the order between the two on
// the command line is lost. The flag is raised even for text that fails, but then parse returns
// the error and no Options.
Status set_route(Options& o, std::string_view text) {
    o.send_routes = true;
    if (auto a4 = tunnel::parse_ipv4(text)) {
        o.routes4.push_back(*a4);
    } else if (auto a6 = tunnel::parse_ipv6(text)) {
        o.routes6.push_back(*a6);
    } else {
        return fail(Kind::InvalidInput, fmt::format("--route is not an IPv4 or IPv6 address: {}", text));
    }
    return {};
}

Status set_name(Options& o, std::string_view text) {
    auto entry = parse_name(text);
    if (!entry) return fail(entry.error());
    o.send_names = true;
    o.names.push_back(std::move(*entry));
    return {};
}

// A new option needs a row here and a line in USAGE. The lambdas capture nothing, so they convert
// to plain function pointers and the table can be constexpr. A repeated option runs its function
// again: single values are overwritten, while --route and --name add to their lists.
constexpr OptionSpec OPTIONS[] = {
    {"--socket", Takes::Value,
     [](Options& o, std::string_view v) -> Status {
         o.socket = std::string(v);
         return {};
     }},
    {"--json", Takes::MaybeValue,
     [](Options& o, std::string_view v) -> Status {
         if (v == "short") {
             o.json = Json::Short;
         } else if (v == "pretty") {
             o.json = Json::Pretty;
         } else {
             return fail(Kind::InvalidInput, fmt::format("--json wants short or pretty: {}", v));
         }
         return {};
     },
     "short"},
    {"--no-legend", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.legend = false;
         return {};
     }},
    {"--no-color", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.color = false;
         return {};
     }},
    {"--no-wait", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.hold = false;
         return {};
     }},
    {"--unchecked", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.check = false;
         return {};
     }},
    {"--timeout", Takes::Value,
     [](Options& o, std::string_view v) -> Status {
         auto n = number_arg<long>("--timeout", v, 1, 3600);
         if (!n) return fail(n.error());
         o.timeout = std::chrono::seconds(*n);
         return {};
     }},
    {"--mtu", Takes::Value,
     [](Options& o, std::string_view v) -> Status {
         // The whole 16-bit range parses, although check_rules allows a single MTU: 1500 is well
         // formed here and refused there.
         auto n = number_arg<std::uint16_t>("--mtu", v, 0, 65535);
         if (!n) return fail(n.error());
         o.spec.mtu = *n;
         return {};
     }},
    {"--route", Takes::Value, set_route},
    {"--routes-none", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         // With no --route on the line both lists stay empty, and this flag is what tells "send an
         // empty list" from "send nothing".
         o.send_routes = true;
         return {};
     }},
    {"--name", Takes::Value, set_name},
    {"--names-none", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.send_names = true;
         return {};
     }},
    {"--help", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.command = Command::Help;
         return {};
     }},
    {"-h", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.command = Command::Help;
         return {};
     }},
    {"--version", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.command = Command::Version;
         return {};
     }},
    {"-V", Takes::Nothing,
     [](Options& o, std::string_view) -> Status {
         o.command = Command::Version;
         return {};
     }},
};

// One command of the table: its word, the operands it takes, and what it
// makes of them.
struct CommandSpec {
    std::string_view name;
    // The least and the most operands, both included: 3 and 3 for open, 0 and 1 for status.
    // take_command checks them before it calls `take`.
    std::size_t operands;
    std::size_t operands_most;
    Status (*take)(Options&, std::span<const std::string_view> operands);
};

// Indexes three operands without a test of its own, since take_command has already held the count
// to exactly 3. If both addresses are malformed, the message is about the IPv4 one.
Status take_open(Options& o, std::span<const std::string_view> operands) {
    o.command = Command::Open;
    o.spec.name = std::string(operands[0]);
    auto v4 = ipv4_arg("the device's address", operands[1]);
    if (!v4) return fail(v4.error());
    auto v6 = ipv6_arg("the device's address", operands[2]);
    if (!v6) return fail(v6.error());
    o.spec.v4 = *v4;
    o.spec.v6 = *v6;
    return {};
}

constexpr CommandSpec COMMANDS[] = {
    {"open", 3, 3, take_open},
    {"help", 0, 0,
     [](Options& o, std::span<const std::string_view>) -> Status {
         o.command = Command::Help;
         return {};
     }},
    {"status", 0, 1,
     [](Options& o, std::span<const std::string_view> operands) -> Status {
         o.command = Command::Status;
         if (!operands.empty()) o.status_device = std::string(operands[0]);
         return {};
     }},
};

// "open", "open and help", "open, help and status".
std::string command_list() {
    std::string out;
    constexpr std::size_t count = std::size(COMMANDS);
    for (std::size_t i = 0; i < count; ++i) {
        // With three commands, i = 1 adds ", " and i = 2, where i + 1 equals count, adds " and ".
        if (i > 0) out += i + 1 == count ? " and " : ", ";
        out += COMMANDS[i].name;
    }
    return out;
}

// status must be matched by name before the test for zero operands: its minimum is 0 as well, so
// it would otherwise be told that it takes none.
std::string wrong_operands(const CommandSpec& command) {
    if (command.name == "open") return "open needs a device name, an IPv4 address and an IPv6 address";
    if (command.name == "status") return "status takes at most one device name";
    if (command.operands == 0) return fmt::format("{} takes no operands", command.name);
    return fmt::format("{} takes {} operands", command.name, command.operands);
}

// The option at args[i] with its value ("--name=value", or the next argument
// whatever it looks like, as getopt takes it; an optional value only after
// "="), looked up once in the table and applied; `i` is left at the last
// argument it took.
Status take_option(Options& options, std::span<const std::string_view> args, std::size_t& i) {
    const std::string_view arg = args[i];
    // "-h" and the like never carry a value.
    const auto eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    // Without "=" eq is npos and the whole argument is the name. "-V=1" is thus looked up as it
    // stands and is unknown. Only the first "=" cuts: "--socket=/tmp/a=b" has the value
    // "/tmp/a=b".
    const std::string_view name = arg.substr(0, eq);
    const auto spec = std::ranges::find(OPTIONS, name, &OptionSpec::name);
    if (spec == std::end(OPTIONS)) return fail(Kind::InvalidInput, fmt::format("unknown option {}", name));
    // Stays only if the option stands alone. "--json=" replaces it with an empty text, which
    // --json then refuses.
    std::string_view value = spec->implied;
    if (eq != std::string_view::npos) {
        if (spec->takes == Takes::Nothing) return fail(Kind::InvalidInput, fmt::format("{} takes no value", name));
        value = arg.substr(eq + 1);
    } else if (spec->takes == Takes::Value) {
        if (i + 1 >= args.size()) return fail(Kind::InvalidInput, fmt::format("{} needs a value", name));
        // Moves the caller's index too, so that parse's loop does not read the value again as an
        // option or operand.
        value = args[++i];
    }
    return spec->apply(options, value);
}

// The command word, looked up once in the table, and its operands.
Status take_command(Options& options, std::span<const std::string_view> positional) {
    if (positional.empty())
        return fail(Kind::InvalidInput, fmt::format("no command given; the commands are {}", command_list()));
    const auto command = std::ranges::find(COMMANDS, positional[0], &CommandSpec::name);
    if (command == std::end(COMMANDS))
        return fail(Kind::InvalidInput,
                    fmt::format("unknown command {}; the commands are {}", positional[0], command_list()));
    const auto operands = positional.subspan(1);
    if (operands.size() < command->operands || operands.size() > command->operands_most)
        return fail(Kind::InvalidInput, wrong_operands(*command));
    return command->take(options, operands);
}

}  // namespace

// The command is read after the loop, so option errors come first: "--mtu= open" complains about
// --mtu, not about open's missing operands.
Result<Options> parse(std::span<const std::string_view> args) {
    Options options;
    // Set before the loop so that --mtu can replace it, and so that a line without --mtu meets the
    // MTU rule in check_rules.
    options.spec.mtu = tunnel::TUNNEL_MTU;
    std::vector<std::string_view> positional;
    bool asked_help = false;
    bool asked_version = false;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // After "--" everything is an operand, even a second "--", so that test comes first. A
        // lone "-" and an empty argument are operands too.
        if (options_end || arg == "-" || !arg.starts_with("-")) {
            positional.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else {
            if (auto taken = take_option(options, args, i); !taken) return fail(taken.error());
            // No option sets the command back to Open, so Help or Version here means that it was
            // asked for. After "--help --version" the command is Version, yet asked_help stays
            // true.
            asked_help = asked_help || options.command == Command::Help;
            asked_version = asked_version || options.command == Command::Version;
        }
    }
    // --help and --version answer whatever else the line says.
    if (asked_help || asked_version) {
        // Help wins over version in either order. Returning here skips take_command, so "open
        // ctun0 --help" needs no addresses; a faulty option has already ended the loop with its
        // error.
        options.command = asked_help ? Command::Help : Command::Version;
        return options;
    }
    if (auto taken = take_command(options, positional); !taken) return fail(taken.error());
    return options;
}

namespace {

// These two serve the messages only. in_tunnel_range does the testing, so the texts have to agree
// with it.
constexpr std::string_view V4_RANGE = "198.18.0.0/15";
constexpr std::string_view V6_RANGE = "fd00::/8";

// The /48 an IPv6 route of the device must lie in, as text.
std::string own_48(const tunnel::Ipv6& address) {
    // Six octets are 48 bits, and the rest stay zero from the braces: fd12:3456:789a::1 becomes
    // "fd12:3456:789a::/48".
    tunnel::Ipv6 prefix{};
    std::copy_n(address.octets.begin(), 6, prefix.octets.begin());
    return to_string(prefix) + "/48";
}

// Compares the first six octets: for the device fd12:3456:789a::1, the route
// fd12:3456:789a:ffff::7 is in and fd12:3456:789b::7 is out. The unspecified address is refused
// whatever the device's prefix.
bool in_own_48(const tunnel::Ipv6& route, const tunnel::Ipv6& device) {
    return !route.unspecified() && std::equal(route.octets.begin(), route.octets.begin() + 6, device.octets.begin());
}

// For names that broke their rule and may hold anything the user typed; names that passed are
// printed bare.
std::string shown(std::string_view text) { return tunnel::quoted_name(text); }

}  // namespace

// Goes through device, routes and names in that order and stops at the first breach. It does not
// look at `check`, so honouring --unchecked is up to the caller. Commands other than open pass
// untested, status's device name included.
Status check_rules(const Options& o) {
    if (o.command != Command::Open) return {};
    const auto& spec = o.spec;
    // ctundns has the very form that the next message describes, so it is singled out first and
    // gets its own reason.
    if (spec.name == tunnel::DUMMY_NAME)
        return fail(Kind::InvalidInput,
                    fmt::format("{} is the helper's own link for its DNS responder, not a tunnel device", spec.name));
    if (!tunnel::name_ok(spec.name))
        return fail(
            Kind::InvalidInput,
            fmt::format("{} is not a tunnel device name, which is ctun and up to 11 of a-z0-9", shown(spec.name)));
    if (!tunnel::in_tunnel_range(spec.v4))
        return fail(Kind::InvalidInput, fmt::format("{} is outside {}", to_string(spec.v4), V4_RANGE));
    if (!tunnel::in_tunnel_range(spec.v6))
        return fail(Kind::InvalidInput, fmt::format("{} is outside {}", to_string(spec.v6), V6_RANGE));
    if (spec.mtu != tunnel::TUNNEL_MTU)
        return fail(Kind::InvalidInput,
                    fmt::format("--mtu {} is not {}, the only MTU a tunnel device has", spec.mtu, tunnel::TUNNEL_MTU));

    if (const auto count = o.routes4.size() + o.routes6.size(); count > tunnel::ROUTES_MAX)
        return fail(Kind::InvalidInput,
                    fmt::format("{} routes are more than the {} a device holds", count, tunnel::ROUTES_MAX));
    for (const auto& route : o.routes4)
        if (!tunnel::in_tunnel_range(route))
            return fail(Kind::InvalidInput, fmt::format("--route {} is outside {}", to_string(route), V4_RANGE));
    // The device's address has passed the IPv6 range by now, so a route that shares its first 48
    // bits lies in that range as well.
    for (const auto& route : o.routes6)
        if (!in_own_48(route, spec.v6))
            return fail(Kind::InvalidInput, fmt::format("--route {} is outside {}, the device's own /48",
                                                        to_string(route), own_48(spec.v6)));

    if (o.names.size() > tunnel::names::NAMES_MAX)
        return fail(Kind::InvalidInput, fmt::format("{} names are more than the {} one request may carry",
                                                    o.names.size(), tunnel::names::NAMES_MAX));
    for (const auto& entry : o.names) {
        const std::string name = fmt::format("{}.{}", entry.first, entry.second);
        for (const auto& label : {entry.first, entry.second})
            if (!tunnel::names::label_ok(label))
                return fail(Kind::InvalidInput,
                            fmt::format("--name {}: {} is not a name label, which is 1 to 32 of a-z, 0-9 and single -",
                                        shown(name), shown(label)));
        if (!tunnel::in_tunnel_range(entry.v4))
            return fail(Kind::InvalidInput,
                        fmt::format("--name {}: {} is outside {}", name, to_string(entry.v4), V4_RANGE));
        // A missing IPv6 address breaks no rule. Unlike a route, a name's address need not lie in
        // the device's own /48.
        if (entry.v6 && !tunnel::in_tunnel_range(*entry.v6))
            return fail(Kind::InvalidInput,
                        fmt::format("--name {}: {} is outside {}", name, to_string(*entry.v6), V6_RANGE));
    }
    return {};
}

}  // namespace ctl
