// Every change goes through one ip batch per operation; reads come from sysfs
// and procfs where the kernel offers them, from `ip -o` listings elsewhere.
#include "link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "linux.hpp"
#include "text.hpp"
#include "thread.hpp"

namespace tunnel::link {

namespace {

// A name the kernel could give a link: anything else must never become part
// of a path under /sys or /proc.
bool link_name(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
}

std::string sys_path(std::string_view name, std::string_view entry) {
    return fmt::format("/sys/class/net/{}/{}", name, entry);
}

std::string conf_path(std::string_view name, std::string_view entry) {
    return fmt::format("/proc/sys/net/ipv6/conf/{}/{}", name, entry);
}

std::string conf4_path(std::string_view name, std::string_view entry) {
    return fmt::format("/proc/sys/net/ipv4/conf/{}/{}", name, entry);
}

// Built by appending: a change of 2000 routes makes 2000 of these.
std::string route_line(std::string_view verb, const std::string& address, std::string_view length,
                       std::string_view name) {
    std::string line;
    line.reserve(32 + verb.size() + address.size() + name.size());
    line.append("route ").append(verb).append(" ").append(address).append("/").append(length);
    line.append(" dev ").append(name).append(" proto static");
    return line;
}

std::string route_line(std::string_view verb, const Ipv4& a, std::string_view name) {
    return route_line(verb, to_string(a), "32", name);
}
std::string route_line(std::string_view verb, const Ipv6& a, std::string_view name) {
    return route_line(verb, to_string(a), "128", name);
}

// The lines of `verb` for every address of `from` that `other` lacks; both
// are ordered, so one walk over both.
template <class A>
void lines_for(std::vector<std::string>& lines, std::string_view verb, const std::set<A>& from,
               const std::set<A>& other, std::string_view name) {
    auto it = other.begin();
    for (const A& a : from) {
        while (it != other.end() && *it < a) ++it;
        if (it != other.end() && *it == a) continue;
        lines.push_back(route_line(verb, a, name));
    }
}

// An unreadable or unparsable flags file counts as down.
bool is_up(std::string_view name) {
    if (!link_name(name)) return false;
    const auto text = linux::read_text(sys_path(name, "flags"));
    if (!text) return false;
    const auto flags = parse_flags(*text);
    return flags && (*flags & IFF_UP) != 0;
}

}  // namespace

std::vector<LocalV4> parse_local_v4(std::string_view output) {
    std::vector<LocalV4> found;
    for (const auto line : lines(output)) {
        const auto parts = fields(line);
        if (parts.size() < 2) continue;
        std::string_view name = parts[1];
        while (name.ends_with(':')) name.remove_suffix(1);
        for (std::size_t i = 2; i < parts.size(); ++i) {
            if (parts[i] != "inet") continue;
            if (i + 1 < parts.size()) {
                const auto text = parts[i + 1].substr(0, parts[i + 1].find('/'));
                if (const auto address = parse_ipv4(text)) found.push_back({std::string(name), *address});
            }
            break;
        }
    }
    return found;
}

RouteSet parse_listed(std::string_view output) {
    RouteSet found;
    for (auto line : lines(output)) {
        // Only the first field counts; a listing of 2000 routes splits no further.
        line = trim(line);
        std::string_view destination = line.substr(0, line.find_first_of(" \t\n\r\v\f"));
        if (destination.empty()) continue;
        if (destination.ends_with("/32"))
            destination.remove_suffix(3);
        else if (destination.ends_with("/128"))
            destination.remove_suffix(4);
        if (const auto v4 = parse_ipv4(destination))
            found.v4.insert(*v4);
        else if (const auto v6 = parse_ipv6(destination))
            found.v6.insert(*v6);
    }
    return found;
}

bool shows_dummy(std::string_view output) {
    for (const auto line : lines(output)) {
        const auto parts = fields(line);
        if (!parts.empty() && parts[0] == "dummy") return true;
    }
    return false;
}

std::optional<std::uint32_t> parse_ifindex(std::string_view text) { return parse_u32(trim(text), 10); }

std::optional<std::uint32_t> parse_flags(std::string_view text) {
    text = trim(text);
    if (text.starts_with("0x")) text.remove_prefix(2);
    return parse_u32(text, 16);
}

bool v6_enabled(std::string_view disable_ipv6) { return trim(disable_ipv6) == "0"; }

std::optional<std::uint32_t> ifindex(std::string_view name) {
    auto index = read_ifindex(name);
    return index ? *index : std::nullopt;
}

Result<std::optional<std::uint32_t>> read_ifindex(std::string_view name) {
    if (!link_name(name)) return std::nullopt;
    const std::string path = sys_path(name, "ifindex");
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        const int e = errno;
        // Only these mean the link is not there; any other failure is the
        // reader's own trouble.
        if (e == ENOENT || e == ENODEV || e == ENXIO) return std::nullopt;
        return fail_os(e);
    }
    char buffer[32];
    std::string text;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got > 0) {
            if (text.size() + static_cast<std::size_t>(got) > 64)
                return fail(Kind::InvalidData, fmt::format("the index file of {} is not an index", name));
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) break;
        const int e = errno;
        if (e == EINTR) continue;
        // A link deleted while its file is read.
        if (e == ENODEV || e == ENOENT || e == ENXIO) return std::nullopt;
        return fail_os(e);
    }
    if (auto index = parse_ifindex(text)) return index;
    return fail(Kind::InvalidData, fmt::format("the index file of {} is not an index", name));
}

bool v6_available(std::string_view name) {
    if (!link_name(name)) return false;
    const auto text = linux::read_text(conf_path(name, "disable_ipv6"));
    return text && v6_enabled(*text);
}

Result<Fd> open_tun(std::string_view name) {
    // The kernel's own answer to such a name, given before it could overflow
    // the request or reach a path.
    if (!link_name(name)) return fail_os(EINVAL);
    struct stat info;
    if (::lstat(fmt::format("/sys/class/net/{}", name).c_str(), &info) == 0)
        return fail(Kind::AlreadyExists, fmt::format("a network device named {} exists", name));
    Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) return fail_os(errno);
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, name.data(), name.size());
    // 0x9001 does not fit a short; the kernel reads the field as unsigned.
    request.ifr_flags = static_cast<short>(static_cast<std::uint16_t>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL));
    if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) return fail_os(errno);
    return tun;
}

Result<bool> configure(const DeviceSpec& spec) {
    // Strict reverse-path filtering: the client writes whatever packets it likes
    // into its descriptor, and one whose source the host would not route back
    // through this device (a neighbour's address on another link) is dropped.
    if (auto written = linux::write_text(conf4_path(spec.name, "rp_filter"), "1"); !written)
        return fail(written.error());
    const bool v6 = v6_available(spec.name);
    if (v6) {
        for (const auto entry : {"accept_ra", "autoconf", "dad_transmits"}) {
            if (auto written = linux::write_text(conf_path(spec.name, entry), "0"); !written)
                return fail(written.error());
        }
    }
    std::vector<std::string> lines_;
    lines_.push_back(fmt::format("link set dev {} mtu {}", spec.name, spec.mtu));
    lines_.push_back(fmt::format("addr add {}/32 dev {}", to_string(spec.v4), spec.name));
    if (v6) lines_.push_back(fmt::format("addr add {}/128 dev {} nodad", to_string(spec.v6), spec.name));
    lines_.push_back(fmt::format("link set dev {} up", spec.name));
    if (auto done = linux::batch(lines_); !done) return fail(done.error());
    return v6;
}

Result<std::vector<LocalV4>> local_v4() {
    auto output = linux::run({"-o", "-4", "addr", "show"});
    if (!output) return fail(output.error());
    return parse_local_v4(*output);
}

Result<RouteSet> listed(std::string_view name, std::string_view family) {
    auto output = linux::run({"-o", std::string(family), "route", "show", "dev", std::string(name), "proto", "static"});
    if (!output) return fail(output.error());
    return parse_listed(*output);
}

namespace {

// The device's static host routes of both families; IPv6 is listed only when
// the link has it. The two listings are independent and each mostly waits
// for ip: they run side by side, the IPv6 one on a thread of its own (one
// after the other should the thread not start).
Result<RouteSet> listed_routes(std::string_view name, bool has_v6) {
    std::optional<Result<RouteSet>> v6;
    std::optional<std::thread> beside;
    if (has_v6) {
        auto started = thread::start_thread("route-list", [&v6, name] { v6 = listed(name, "-6"); });
        if (started) beside = std::move(*started);
    }
    auto found = listed(name, "-4");
    if (beside) beside->join();
    if (has_v6 && !v6) v6 = listed(name, "-6");
    if (!found) return fail(found.error());
    if (has_v6) {
        if (!*v6) return fail(v6->error());
        found->v4.merge((*v6)->v4);
        found->v6.merge((*v6)->v6);
    }
    return found;
}

}  // namespace

Result<Addresses> routes(std::string_view name) {
    auto found = listed_routes(name, v6_available(name));
    if (!found) return fail(found.error());
    return Addresses{{found->v4.begin(), found->v4.end()}, {found->v6.begin(), found->v6.end()}};
}

std::vector<std::string> route_changes(std::string_view name, const RouteSet& current, const RouteSet& wanted) {
    std::vector<std::string> changes;
    changes.reserve(current.v4.size() + current.v6.size() + wanted.v4.size() + wanted.v6.size());
    lines_for(changes, "del", current.v4, wanted.v4, name);
    lines_for(changes, "del", current.v6, wanted.v6, name);
    lines_for(changes, "replace", wanted.v4, current.v4, name);
    lines_for(changes, "replace", wanted.v6, current.v6, name);
    return changes;
}

Status set_routes(std::string_view name, std::span<const Ipv4> v4, std::span<const Ipv6> v6) {
    const bool has_v6 = v6_available(name);
    if (!v6.empty() && !has_v6) return fail(Kind::InvalidInput, "the device has no IPv6 address");
    const RouteSet wanted{{v4.begin(), v4.end()}, {v6.begin(), v6.end()}};
    auto current = listed_routes(name, has_v6);
    if (!current) return fail(current.error());
    return linux::batch(route_changes(name, *current, wanted));
}

Status ensure_dummy(std::string_view name, Ipv4 address) {
    std::vector<std::string> changes;
    if (!ifindex(name)) {
        changes.push_back(fmt::format("link add name {} type dummy", name));
    } else {
        auto details = linux::run({"-d", "link", "show", "dev", std::string(name)});
        if (!details) return fail(details.error());
        if (!shows_dummy(*details))
            return fail(
                Kind::Other,
                fmt::format("a link called {} exists and is not a dummy link, and the helper leaves it alone", name));
    }
    auto addresses = local_v4();
    if (!addresses) return fail(addresses.error());
    bool has_address = false;
    for (const auto& pair : *addresses)
        if (pair.link == name && pair.address == address) has_address = true;
    if (!has_address) changes.push_back(fmt::format("addr add {}/32 dev {} scope global", to_string(address), name));
    if (changes.empty() && is_up(name)) return {};
    changes.push_back(fmt::format("link set dev {} up", name));
    return linux::batch(changes);
}

void sweep() {
    DIR* dir = ::opendir("/sys/class/net");
    if (dir == nullptr) return;
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name_ok(name)) doomed.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : doomed) {
        // The responder's link is the helper's only while it is a dummy link:
        // a bridge or veth someone else called so is theirs, as ensure_dummy says.
        if (name == DUMMY_NAME) {
            auto details = linux::run({"-d", "link", "show", "dev", name});
            if (!details || !shows_dummy(*details)) continue;
        }
        (void)linux::run({"link", "del", "dev", name});
    }
}

}  // namespace tunnel::link
