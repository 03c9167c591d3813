// The host snapshot over rtnetlink: one read of the kernel's tables, and the
// watch that keeps such a read current from the kernel's notifications.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "host.hpp"

namespace tunnel::host {

namespace {

using Links = std::unordered_map<std::uint32_t, bool>;

bool tunnel_name(std::string_view name) { return name.starts_with("ctun"); }

bool tunnel_index(const Links& links, std::uint32_t index) {
    auto it = links.find(index);
    return it != links.end() && it->second;
}

u128 number_of(const std::array<std::uint8_t, 16>& bytes) {
    u128 n = 0;
    for (const auto byte : bytes) n = (n << 8) | byte;
    return n;
}

Ipv6 v6_of(const std::array<std::uint8_t, 16>& bytes) {
    Ipv6 a;
    for (std::size_t i = 0; i < 16; ++i) a.octets[i] = bytes[i];
    return a;
}

Ipv4 v4_of(const std::array<std::uint8_t, 16>& bytes) { return Ipv4{{bytes[0], bytes[1], bytes[2], bytes[3]}}; }

// What one full read found besides the snapshot.
struct Read {
    Links links;
    bool fragile = false;
    bool unknown = false;  // a route or address on a link the link dump did not list
};

// The same choices as the /proc reading: IPv4 routes of the main table
// without broadcast and multicast entries, judged by the device of their
// first nexthop; IPv6 routes of every table, one /proc line per nexthop, so
// a route counts when any of its nexthops is outside the tunnel devices.
Status read_into(HostNet& net, Read& read) {
    auto socket = netlink::Socket::open(0);
    if (!socket) return fail(socket.error());
    if (auto done = socket->dump(RTM_GETLINK, AF_UNSPEC,
                                 [&](const netlink::Message& m) {
                                     if (m.type == RTM_NEWLINK) read.links[m.index] = tunnel_name(m.name);
                                 });
        !done)
        return done;
    const auto outside = [&](std::uint32_t index) {
        auto it = read.links.find(index);
        if (it == read.links.end()) {
            read.unknown = true;
            return true;
        }
        return !it->second;
    };
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (auto done = socket->dump(RTM_GETADDR, family,
                                     [&](const netlink::Message& m) {
                                         if (m.type != RTM_NEWADDR || !m.has_address || !outside(m.index)) return;
                                         if (m.family == AF_INET)
                                             net.v4_addrs.push_back(v4_of(m.address));
                                         else if (m.family == AF_INET6)
                                             net.v6_addrs.push_back(v6_of(m.address));
                                     });
            !done)
            return done;
    }
    if (auto done = socket->dump(RTM_GETROUTE, AF_INET,
                                 [&](const netlink::Message& m) {
                                     if (m.type != RTM_NEWROUTE || m.family != AF_INET) return;
                                     if (m.table != RT_TABLE_MAIN || m.kind == RTN_BROADCAST ||
                                         m.kind == RTN_MULTICAST || m.length == 0 || m.length > 32)
                                         return;
                                     if (!m.devices.empty() && !outside(m.devices.front())) return;
                                     if (m.devices.size() > 1 || m.nexthop_object) read.fragile = true;
                                     net.v4_routes.push_back({number(v4_of(m.address)), m.length});
                                 });
        !done)
        return done;
    if (auto done = socket->dump(RTM_GETROUTE, AF_INET6,
                                 [&](const netlink::Message& m) {
                                     if (m.type != RTM_NEWROUTE || m.family != AF_INET6) return;
                                     if (m.length == 0 || m.length > 128) return;
                                     bool counts = m.devices.empty();
                                     for (const auto index : m.devices) counts = counts || outside(index);
                                     if (!counts) return;
                                     if (m.devices.size() > 1 || m.nexthop_object) read.fragile = true;
                                     net.v6_routes.push_back({number_of(m.address), m.length});
                                 });
        !done)
        return done;
    return {};
}

// A table that changed while it was dumped may have been read with entries
// missing: read again.
Result<Read> read_consistent(HostNet& net) {
    for (int attempt = 0;; ++attempt) {
        net = HostNet{};
        Read read;
        auto done = read_into(net, read);
        if (done) return read;
        if (done.error().kind != Kind::Interrupted || attempt == 4) return fail(done.error());
    }
}

constexpr std::uint32_t GROUPS =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Room for the notifications of several route requests between two
// decisions (each one a datagram of about 1 KB in the kernel's accounting);
// an overrun only costs a full read.
constexpr int EVENTS_BUFFER = 32 * 1024 * 1024;

}  // namespace

Result<HostNet> read_netlink() {
    HostNet net;
    auto read = read_consistent(net);
    if (!read) return fail(read.error());
    return net;
}

Result<std::unique_ptr<Watch>> Watch::start(std::chrono::milliseconds settle) {
    auto events = netlink::Socket::open(GROUPS, EVENTS_BUFFER);
    if (!events) return fail(events.error());
    // Nexthop objects have a group above the bitmask's reach.
    const int nexthops = RTNLGRP_NEXTHOP;
    if (::setsockopt(events->fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &nexthops, sizeof nexthops) != 0)
        return fail_os(errno);
    std::unique_ptr<Watch> watch(new Watch(std::move(*events), settle));
    watch->buffer_.resize(netlink::DATAGRAM_MAX);
    return watch;
}

void Watch::changed() {
    stale_ = true;
    settle_until_ = std::chrono::steady_clock::now() + settle_;
}

void Watch::note(const netlink::Message& m) {
    switch (m.type) {
        case RTM_NEWLINK: {
            auto it = links_.find(m.index);
            const bool tunnel = tunnel_name(m.name);
            // A link outside the tunnel devices, or one renamed into or out
            // of them, changes what the snapshot shows; a tunnel link going
            // down changes it only through nexthops of kept routes.
            if (!tunnel || (it != links_.end() && !it->second) || fragile_) changed();
            links_[m.index] = tunnel;
            return;
        }
        case RTM_DELLINK: {
            if (!tunnel_index(links_, m.index) || fragile_) changed();
            links_.erase(m.index);
            return;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (!tunnel_index(links_, m.index)) changed();
            return;
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            bool tunnel = !m.devices.empty() && !m.nexthop_object;
            for (const auto index : m.devices) tunnel = tunnel && tunnel_index(links_, index);
            if (!tunnel) changed();
            return;
        }
        case NLMSG_NOOP:
        case NLMSG_DONE:
        case NLMSG_ERROR: return;
        default: changed(); return;
    }
}

void Watch::drain() {
    netlink::Message message;
    for (;;) {
        auto got = events_.receive(buffer_);
        if (!got) {
            // ENOBUFS: notifications were lost. Anything else: the socket
            // cannot be trusted to report changes; read on every decision.
            changed();
            if (got.error() == os_error(ENOBUFS)) continue;
            return;
        }
        if (*got == 0) return;
        netlink::Reader reader(ByteView(buffer_.data(), *got));
        while (reader.next(message)) note(message);
    }
}

Result<const HostNet*> Watch::current() {
    drain();
    if (stale_ || std::chrono::steady_clock::now() < settle_until_) {
        stale_ = false;
        auto read = read_consistent(net_);
        ++reads_;
        if (!read) {
            stale_ = true;
            return fail(read.error());
        }
        links_ = std::move(read->links);
        fragile_ = read->fragile;
        // A link that came between the link dump and the others is learnt
        // from its notification; read again next time in case it mattered.
        if (read->unknown) stale_ = true;
        // Changes made during the read are in the queue: they are applied
        // to the links and judged at the next decision.
        drain();
        stale_ = stale_ || read->unknown;
    }
    return &net_;
}

}  // namespace tunnel::host
