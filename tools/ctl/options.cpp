#include "options.hpp"

#include <fmt/format.h>
#include <charconv>

namespace ctl {

using tunnel::fail;
using tunnel::Kind;
using tunnel::Result;

std::string_view usage() {
    return "usage: corvane-tunnel-ctl [--socket <path>] [--json] [--no-wait] [--timeout <seconds>] [--mtu <n>]\n"
           "           open <device> <ipv4> <ipv6> [--route <address>]... [--routes-none]\n"
           "           [--name <first>.<second>=<ipv4>[,<ipv6>]]... [--names-none]\n"
           "       corvane-tunnel-ctl [--socket <path>] [--json] [--timeout <seconds>] status [<device>]\n"
           "\n"
           "Asks the corvane tunnel helper for a TUN device with these addresses, then for\n"
           "host routes to the --route addresses and for the --name names under corvane,\n"
           "prints every reply, and holds the device until SIGINT or SIGTERM, when it\n"
           "closes it. Exit status 0 when done, 1 when the helper refused or failed, 2 for\n"
           "a wrong command line.\n"
           "\n"
           "status lists the devices the helper holds (every user's for root, else only\n"
           "your own) with their owners, addresses and counts; status <device> shows one.\n"
           "\n"
           "  --socket <path>     the helper's socket (default /run/corvane-tunnel/helper.sock)\n"
           "  --json              every reply as one JSON object per line\n"
           "  --no-wait           close the device after the replies instead of holding it\n"
           "  --timeout <seconds> the longest wait for one reply (default 30)\n"
           "  --mtu <n>           the MTU to ask for (default 1280, the only one the helper allows)\n"
           "  --route <address>   an IPv4 or IPv6 address to route through the device (repeatable)\n"
           "  --routes-none       send an empty route list (removes every route)\n"
           "  --name <n>=<a>      publish <first>.<second>.corvane for these addresses (repeatable)\n"
           "  --names-none        send an empty name list (withdraws every name)\n";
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

template <class Int>
Result<Int> number_arg(std::string_view option, std::string_view text, Int low, Int high) {
    Int value{};
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value < low || value > high)
        return fail(Kind::InvalidInput, fmt::format("{} wants a number from {} to {}: {}", option, low, high, text));
    return value;
}

}  // namespace

Result<tunnel::NameEntry> parse_name(std::string_view text) {
    auto bad = [&] {
        return fail(Kind::InvalidInput, fmt::format("--name wants <first>.<second>=<ipv4>[,<ipv6>]: {}", text));
    };
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return bad();
    auto name = text.substr(0, eq);
    auto addresses = text.substr(eq + 1);
    // The domain may be written out; it is always corvane.
    constexpr std::string_view suffix = ".corvane";
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return bad();

    tunnel::NameEntry entry;
    entry.first = std::string(name.substr(0, dot));
    entry.second = std::string(name.substr(dot + 1));
    auto comma = addresses.find(',');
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

Result<Options> parse(std::span<const std::string_view> args) {
    Options options;
    options.spec.mtu = tunnel::TUNNEL_MTU;
    std::vector<std::string_view> positional;

    for (std::size_t i = 0; i < args.size(); ++i) {
        auto arg = args[i];
        auto value = [&]() -> Result<std::string_view> {
            if (i + 1 >= args.size()) return fail(Kind::InvalidInput, fmt::format("{} needs a value", arg));
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--no-wait") {
            options.hold = false;
        } else if (arg == "--routes-none") {
            options.send_routes = true;
        } else if (arg == "--names-none") {
            options.send_names = true;
        } else if (arg == "--socket" || arg == "--timeout" || arg == "--mtu" || arg == "--route" || arg == "--name") {
            auto v = value();
            if (!v) return fail(v.error());
            if (arg == "--socket") {
                options.socket = std::string(*v);
            } else if (arg == "--timeout") {
                auto n = number_arg<long>(arg, *v, 1, 3600);
                if (!n) return fail(n.error());
                options.timeout = std::chrono::seconds(*n);
            } else if (arg == "--mtu") {
                auto n = number_arg<std::uint16_t>(arg, *v, 0, 65535);
                if (!n) return fail(n.error());
                options.spec.mtu = *n;
            } else if (arg == "--route") {
                options.send_routes = true;
                if (auto a4 = tunnel::parse_ipv4(*v)) {
                    options.routes4.push_back(*a4);
                } else if (auto a6 = tunnel::parse_ipv6(*v)) {
                    options.routes6.push_back(*a6);
                } else {
                    return fail(Kind::InvalidInput, fmt::format("--route is not an IPv4 or IPv6 address: {}", *v));
                }
            } else {
                auto entry = parse_name(*v);
                if (!entry) return fail(entry.error());
                options.send_names = true;
                options.names.push_back(std::move(*entry));
            }
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return fail(Kind::InvalidInput, fmt::format("unknown option {}", arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (options.help) return options;

    if (!positional.empty() && positional[0] == "status") {
        if (positional.size() > 2) return fail(Kind::InvalidInput, "status takes at most one device name");
        options.command = Command::Status;
        if (positional.size() == 2) options.status_device = std::string(positional[1]);
        return options;
    }
    if (positional.empty() || positional[0] != "open") {
        if (positional.empty()) return fail(Kind::InvalidInput, "no command given; the commands are open and status");
        return fail(Kind::InvalidInput,
                    fmt::format("unknown command {}; the commands are open and status", positional[0]));
    }
    if (positional.size() != 4)
        return fail(Kind::InvalidInput, "open needs a device name, an IPv4 address and an IPv6 address");
    options.spec.name = std::string(positional[1]);
    auto v4 = ipv4_arg("the device's address", positional[2]);
    if (!v4) return fail(v4.error());
    auto v6 = ipv6_arg("the device's address", positional[3]);
    if (!v6) return fail(v6.error());
    options.spec.v4 = *v4;
    options.spec.v6 = *v6;
    return options;
}

}  // namespace ctl
