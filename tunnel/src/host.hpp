// The host's own addresses and routes outside the tunnel devices, read fresh
// for each decision that hands an address to a tunnel device: ip's address
// listing and the kernel's route tables under /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "netlink.hpp"
#include "tunnel.hpp"

namespace tunnel::host {

__extension__ using u128 = unsigned __int128;

// A network as a number in network order and its prefix length.
struct V4Route {
    std::uint32_t network = 0;
    std::uint8_t length = 0;  // 1 to 32

    friend bool operator==(const V4Route&, const V4Route&) = default;
};

struct V6Route {
    u128 network = 0;
    std::uint8_t length = 0;  // 1 to 128

    friend bool operator==(const V6Route&, const V6Route&) = default;
};

[[nodiscard]] constexpr std::uint32_t number(const Ipv4& a) { return a.value(); }
[[nodiscard]] constexpr u128 number(const Ipv6& a) {
    u128 n = 0;
    for (const auto byte : a.octets) n = (n << 8) | byte;
    return n;
}

// The address's first `length` bits are the network's.
[[nodiscard]] constexpr bool inside(const Ipv4& a, const V4Route& route) {
    if (route.length == 0) return true;
    if (route.length > 32) return false;
    return ((number(a) ^ route.network) >> (32 - route.length)) == 0;
}
[[nodiscard]] constexpr bool inside(const Ipv6& a, const V6Route& route) {
    if (route.length == 0) return true;
    if (route.length > 128) return false;
    return ((number(a) ^ route.network) >> (128 - route.length)) == 0;
}

// Whether a link's name begins as a tunnel device's does ("ctun"), whatever follows.
[[nodiscard]] constexpr bool tunnel_link(std::string_view name) { return name.starts_with(NAME_PREFIX); }

// Links whose names begin with "ctun" are left out entirely, and so are
// default routes: the snapshot never claims the whole address space.
struct HostNet {
    std::vector<Ipv4> v4_addrs;
    std::vector<V4Route> v4_routes;
    std::vector<Ipv6> v6_addrs;
    std::vector<V6Route> v6_routes;

    [[nodiscard]] static Result<HostNet> read();

    // Assigned to a host link or inside one of the host's routes.
    [[nodiscard]] bool holds(const Ipv4& a) const;
    [[nodiscard]] bool holds(const Ipv6& a) const;

    friend bool operator==(const HostNet&, const HostNet&) = default;
};

// What one full read over the kernel's routing socket found besides the
// snapshot.
struct FullRead {
    std::unordered_map<std::uint32_t, std::string> links;
    // The tunnel links that nexthops of routes over nexthop objects or
    // multipath lie on, counted or not.
    std::set<std::uint32_t> fragile;
    bool unknown = false;  // a route or address on a link or nexthop the dumps did not list
};

// The snapshot asked of the kernel over its routing socket instead of ip and
// /proc (the tunnel devices' routes are skipped as they arrive), into `net`:
// what the watch reads in full. A table that changed while it was dumped is
// read again.
[[nodiscard]] Result<FullRead> read_full(HostNet& net);

// The snapshot kept in memory and brought up to date before each decision
// from the kernel's routing notifications. The kernel queues a notification
// as it makes a change, so draining the queue first makes the kept routes
// and IPv4 addresses as fresh as a read; the IPv6 addresses, which the kernel
// also makes by itself and announces late, are asked for at each decision,
// of each link outside the tunnel devices.
// Notifications about the tunnel devices' own addresses and routes are
// dropped by the kernel before they are queued (a filter on the socket), and
// their links' are noted for the names; any other change, or notifications
// lost to an overrun or cut short, has the snapshot read again in full, and
// so does every decision within SETTLE of such a change, for the kernel work
// that follows a notification without one of its own (IPv4 routes flushed
// when a link goes down). A tunnel link that some route's nexthops lie on
// (nexthop objects and groups, multipath), which change with the link
// without a notification of the route, counts as a link outside. What a
// decision costs therefore does not grow with the tunnel devices' routes.
// Nor does it grow with the changes of others: within SETTLE of a route
// change outside, when every decision reads in full, the filter drops route
// notifications altogether, and a long queue found while a read is due
// anyway is left unread with its socket for a new one.
class Watch {
   public:
    static constexpr std::chrono::milliseconds SETTLE{1000};

    // `settle` other than SETTLE is for tests.
    [[nodiscard]] static Result<std::unique_ptr<Watch>> start(std::chrono::milliseconds settle = SETTLE);

    // The snapshot as of now.
    [[nodiscard]] Result<const HostNet*> current();

    // The interface index of the link of that name, or nothing when there
    // is none, as fresh as a read of sysfs.
    [[nodiscard]] Result<std::optional<std::uint32_t>> index_of(const std::string& name);
    // The same for several links, all as of one moment: the queue is drained
    // once for all of them.
    [[nodiscard]] Result<std::vector<std::optional<std::uint32_t>>> indexes_of(std::span<const std::string> names);

    // A count that moves whenever a link may have come, gone or been
    // renamed, as of now (the queue is drained first): while it stays the
    // same, `index_of` answers for every name as it did.
    [[nodiscard]] Result<std::uint64_t> link_changes();

   private:
    // Tests count the full reads.
    friend struct WatchAccess;
    Watch(netlink::Socket events, std::chrono::milliseconds settle) : events_(std::move(events)), settle_(settle) {}
    // The IPv6 addresses of the links outside the tunnel devices, as of now.
    [[nodiscard]] Status read_v6_addrs();
    void drain();
    // Takes a new socket in place of one whose queue need not be read:
    // false when none could be had.
    [[nodiscard]] bool replace();
    // Drains, and lists the links again if notifications of them were lost.
    [[nodiscard]] Status fresh_links();
    [[nodiscard]] std::optional<std::uint32_t> known_index(const std::string& name) const;
    void note(const netlink::Message& message);
    void changed();
    // Notifications were lost: the links and the snapshot are read again.
    void lost();
    void set_links(std::unordered_map<std::uint32_t, std::string> links);
    // Has the socket's filter drop the notifications of the tunnel links
    // known, or none while the links are not known, when that must change
    // or pays off.
    void refilter();

    netlink::Socket events_;
    std::vector<std::uint8_t> buffer_;
    std::size_t slot_ = 0;
    // Every link by interface index and by name; complete unless
    // notifications were lost since the last dump.
    std::unordered_map<std::uint32_t, std::string> links_;
    std::unordered_map<std::string, std::uint32_t> by_name_;
    // The links whose names do not begin as a tunnel device's.
    std::set<std::uint32_t> outside_;
    // Asks for their addresses; none when the kernel cannot filter address
    // dumps by link (/proc/net/if_inet6 is read instead).
    std::optional<netlink::Socket> addresses_;
    bool links_lost_ = true;
    std::uint64_t link_changes_ = 0;
    HostNet net_;
    bool stale_ = true;
    // The tunnel links whose change alters some route's nexthops silently.
    std::set<std::uint32_t> fragile_;
    std::chrono::milliseconds settle_;
    std::chrono::steady_clock::time_point settle_until_{};
    // The tunnel links the socket's filter drops notifications of, as of
    // that count of link changes; none before the first.
    std::vector<std::uint32_t> filtered_;
    std::optional<std::uint64_t> filtered_at_;
    // Notifications of tunnel links the filter does not hold, since it was
    // made; the links were read in full since then.
    std::uint64_t unfiltered_ = 0;
    bool links_read_ = false;
    // Within SETTLE of a route change outside the tunnel devices every
    // decision reads in full: until `blind_until_` the filter drops every
    // route notification (`blind_`), and the next decision after it did
    // reads the host in full (`blinded_`). Another process that keeps
    // changing routes costs each decision a read, not its notifications.
    std::chrono::steady_clock::time_point blind_until_{};
    bool blind_ = false;
    bool blinded_ = false;
    // Full reads so far (the first included), and notifications taken.
    std::uint64_t reads_ = 0;
    std::uint64_t notes_ = 0;
    std::uint64_t replaced_ = 0;
};

// The lines of a /proc file; a file that does not exist has none.
[[nodiscard]] Result<std::vector<std::string>> proc_lines(const std::string& path);

// Parsers of the /proc tables, each given all lines of its file.

// /proc/net/route: the header line first; addresses in host byte order.
[[nodiscard]] std::vector<V4Route> parse_route(std::span<const std::string> lines);
// /proc/net/if_inet6.
[[nodiscard]] std::vector<Ipv6> parse_if_inet6(std::span<const std::string> lines);
// /proc/net/ipv6_route.
[[nodiscard]] std::vector<V6Route> parse_ipv6_route(std::span<const std::string> lines);

}  // namespace tunnel::host
