// The host snapshot over rtnetlink: one read of the kernel's tables, and the
// watch that keeps such a read current from the kernel's notifications.
#include <linux/filter.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>

#include "host.hpp"

namespace tunnel::host {

namespace {

using Links = std::unordered_map<std::uint32_t, std::string>;

bool tunnel_index(const Links& links, std::uint32_t index) {
    auto it = links.find(index);
    return it != links.end() && tunnel_link(it->second);
}

// Every link's name and index, by one dump.
Result<Links> read_links(netlink::Socket& socket) {
    Links links;
    if (auto done = socket.dump(RTM_GETLINK, AF_UNSPEC,
                                [&](const netlink::Message& m) {
                                    if (m.type == RTM_NEWLINK) links[m.index] = m.name;
                                });
        !done)
        return fail(done.error());
    return links;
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

// A nexthop object: its device, or the ids of a group's members.
struct Nexthop {
    std::optional<std::uint32_t> device;
    std::vector<std::uint32_t> members;
};
using Nexthops = std::unordered_map<std::uint32_t, Nexthop>;

// Every nexthop object, by one dump; none on a kernel without them.
Result<Nexthops> read_nexthops(netlink::Socket& socket) {
    Nexthops nexthops;
    auto done = socket.dump(RTM_GETNEXTHOP, AF_UNSPEC, [&](const netlink::Message& m) {
        if (m.type != RTM_NEWNEXTHOP || m.index == 0) return;
        Nexthop& nexthop = nexthops[m.index];
        if (!m.devices.empty()) nexthop.device = m.devices.front();
        nexthop.members = m.members;
    });
    if (!done && done.error() != os_error(EOPNOTSUPP) && done.error() != os_error(EINVAL)) return fail(done.error());
    return nexthops;
}

// The device the kernel's tables under /proc show for a route over nexthop
// `id`: its own, or a group's first member's; none for one without a device
// (a blackhole), shown as the loopback or no device, outside either way.
std::optional<std::uint32_t> device_of(const Nexthops& nexthops, std::uint32_t id, bool& unknown) {
    auto it = nexthops.find(id);
    if (it != nexthops.end() && !it->second.members.empty()) it = nexthops.find(it->second.members.front());
    if (it == nexthops.end()) {
        unknown = true;
        return std::nullopt;
    }
    return it->second.device;
}

// The same choices as the /proc reading: IPv4 routes of the main table
// without broadcast and multicast entries, judged by the device of their
// first nexthop; IPv6 routes of every table, one /proc line per nexthop of
// a multipath route, so such a route counts when any of its nexthops is
// outside the tunnel devices, and one line for a route over a nexthop
// object, judged by its device (a group's first member's). The nexthops of
// routes over nexthop objects and multipath routes change with their links
// without a notification of the route (a group loses a member whose link
// goes down): the tunnel links among them are noted, whether or not the
// route counts.
Status read_into(HostNet& net, FullRead& read) {
    auto socket = netlink::Socket::open(0);
    if (!socket) return fail(socket.error());
    auto links = read_links(*socket);
    if (!links) return fail(links.error());
    read.links = std::move(*links);
    auto nexthops = read_nexthops(*socket);
    if (!nexthops) return fail(nexthops.error());
    const auto outside = [&](std::uint32_t index) {
        auto it = read.links.find(index);
        if (it == read.links.end()) {
            read.unknown = true;
            return true;
        }
        return !tunnel_link(it->second);
    };
    const auto note_fragile = [&](const netlink::Message& m) {
        const auto tunnel = [&](std::uint32_t index) {
            if (!outside(index)) read.fragile.insert(index);
        };
        if (m.nexthop_object) {
            auto it = nexthops->find(m.nexthop);
            if (it == nexthops->end()) return;
            if (it->second.device) tunnel(*it->second.device);
            for (const auto member : it->second.members) {
                auto found = nexthops->find(member);
                if (found != nexthops->end() && found->second.device) tunnel(*found->second.device);
            }
        } else if (m.devices.size() > 1) {
            for (const auto index : m.devices) tunnel(index);
        }
    };
    // The device a route is shown with first, if any.
    const auto first_device = [&](const netlink::Message& m) -> std::optional<std::uint32_t> {
        if (m.nexthop_object) return device_of(*nexthops, m.nexthop, read.unknown);
        if (m.devices.empty()) return std::nullopt;
        return m.devices.front();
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
                                     note_fragile(m);
                                     if (const auto device = first_device(m); device && !outside(*device)) return;
                                     net.v4_routes.push_back({number(v4_of(m.address)), m.length});
                                 });
        !done)
        return done;
    if (auto done = socket->dump(RTM_GETROUTE, AF_INET6,
                                 [&](const netlink::Message& m) {
                                     if (m.type != RTM_NEWROUTE || m.family != AF_INET6) return;
                                     if (m.length == 0 || m.length > 128) return;
                                     note_fragile(m);
                                     // In compatibility mode a route over a nexthop
                                     // object lists its nexthops too: they do not count.
                                     bool counts = m.devices.empty() || m.nexthop_object;
                                     if (counts) {
                                         const auto device = first_device(m);
                                         counts = !device || outside(*device);
                                     } else {
                                         for (const auto index : m.devices) counts = counts || outside(index);
                                     }
                                     if (!counts) return;
                                     net.v6_routes.push_back({number_of(m.address), m.length});
                                 });
        !done)
        return done;
    return {};
}

constexpr std::uint32_t GROUPS =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Room for the notifications of several route requests between two
// decisions (each one a datagram of about 1 KB in the kernel's accounting);
// an overrun only costs a full read.
constexpr int EVENTS_BUFFER = 32 * 1024 * 1024;

// Notifications are taken in batches of up to this many, each one datagram
// in a slot of at first SLOT bytes (a link's is the largest, about 1.5 KB).
// A datagram cut by its slot is lost; the slots grow to hold it next time.
constexpr std::size_t SLOTS = 64;
constexpr std::size_t SLOT = 8192;
constexpr std::size_t BATCH_BYTES = SLOTS * SLOT;

// The kernel-side filter of the watch's socket: it drops the notifications
// that `Watch::note` ignores, those of an address on a tunnel link and of a
// route whose one device (RTA_OIF) is a tunnel link and that has neither
// multipath nor a nexthop object, before they are ever queued. Everything
// else passes, and so does whatever the program cannot read with certainty
// (a datagram of more than one message, attributes it cannot walk in
// ATTRIBUTE_STEPS). A classic BPF program reads the packet's words in
// network order: the netlink headers, in the host's, are read byte by byte.
constexpr std::size_t ATTRIBUTE_STEPS = 10;
// What the program may take beside the walk: room for this many links, in
// runs of RUN comparisons (a short jump reaches 255 instructions on).
constexpr std::size_t FILTERED_MAX = 1500;
constexpr std::size_t RUN = 200;
// Notifications of tunnel links the filter does not hold yet that have it
// made again.
constexpr std::uint64_t UNFILTERED_MAX = 64;

class Program {
   public:
    using Label = std::size_t;
    Label label() {
        targets_.push_back(SIZE_MAX);
        return targets_.size() - 1;
    }
    void bind(Label label) { targets_[label] = code_.size(); }
    void op(std::uint16_t code, std::uint32_t k = 0) { code_.push_back(BPF_STMT(code, k)); }
    void ja(Label label) {
        jumps_.push_back({code_.size(), label});
        op(BPF_JMP | BPF_JA);
    }
    // Goes to `label` when A compares so with k (or X), on otherwise.
    void when(std::uint16_t test, std::uint32_t k, Label label) {
        code_.push_back(BPF_JUMP(BPF_JMP | test, k, 0, 1));
        ja(label);
    }
    // A comparison with its own short jumps.
    void test(std::uint16_t test, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
        code_.push_back(BPF_JUMP(BPF_JMP | test, k, yes, no));
    }
    // Goes to `label` unless A compares so, on otherwise.
    void unless(std::uint16_t test, std::uint32_t k, Label label) {
        code_.push_back(BPF_JUMP(BPF_JMP | test, k, 1, 0));
        ja(label);
    }
    std::vector<sock_filter> done() && {
        for (const auto& [at, label] : jumps_) code_[at].k = static_cast<std::uint32_t>(targets_[label] - at - 1);
        return std::move(code_);
    }

   private:
    std::vector<sock_filter> code_;
    std::vector<std::size_t> targets_;
    std::vector<std::pair<std::size_t, Label>> jumps_;
};

constexpr bool LITTLE = std::endian::native == std::endian::little;
// Where the low and high bytes of a 16-bit field of the host's order lie.
constexpr std::uint32_t LOW = LITTLE ? 0 : 1;
constexpr std::uint32_t HIGH = LITTLE ? 1 : 0;

// A word of the host's order as the program reads it.
std::uint32_t as_read(std::uint32_t value) { return LITTLE ? std::byteswap(value) : value; }

// M[0] the attribute's offset, M[1] its length, M[2] the datagram's length,
// M[3] the route's device as read, M[4] whether it had one.
// While `blind`, every route notification is dropped.
std::vector<sock_filter> tunnel_filter(std::span<const std::uint32_t> tunnels, bool blind) {
    Program p;
    const auto pass = p.label(), drop = p.label(), address = p.label(), route = p.label(), decide = p.label(),
               check = p.label();
    // A 16-bit field of the host's order at `at` (+ X when indexed) into A.
    const auto load16 = [&](std::uint16_t mode, std::uint32_t at) {
        p.op(BPF_LD | BPF_B | mode, at + HIGH);
        p.op(BPF_ALU | BPF_LSH | BPF_K, 8);
        p.op(BPF_ST, 1);
        p.op(BPF_LD | BPF_B | mode, at + LOW);
        p.op(BPF_LDX | BPF_MEM, 1);
        p.op(BPF_ALU | BPF_OR | BPF_X);
    };
    p.op(BPF_LD | BPF_W | BPF_LEN);
    p.op(BPF_ST, 2);
    p.unless(BPF_JGE | BPF_K, sizeof(nlmsghdr), pass);
    // One message, the whole datagram: its length's upper half is 0 and
    // its lower half the datagram's length.
    load16(BPF_ABS, LITTLE ? 2 : 0);
    p.unless(BPF_JEQ | BPF_K, 0, pass);
    load16(BPF_ABS, LITTLE ? 0 : 2);
    p.op(BPF_LDX | BPF_MEM, 2);
    p.unless(BPF_JEQ | BPF_X, 0, pass);
    load16(BPF_ABS, offsetof(nlmsghdr, nlmsg_type));
    p.when(BPF_JEQ | BPF_K, RTM_NEWADDR, address);
    p.when(BPF_JEQ | BPF_K, RTM_DELADDR, address);
    p.when(BPF_JEQ | BPF_K, RTM_NEWROUTE, route);
    p.when(BPF_JEQ | BPF_K, RTM_DELROUTE, route);
    p.ja(pass);

    p.bind(address);
    p.op(BPF_LD | BPF_MEM, 2);
    p.unless(BPF_JGE | BPF_K, sizeof(nlmsghdr) + sizeof(ifaddrmsg), pass);
    p.op(BPF_LD | BPF_W | BPF_ABS, sizeof(nlmsghdr) + offsetof(ifaddrmsg, ifa_index));
    p.ja(check);

    p.bind(route);
    if (blind) p.ja(drop);
    constexpr std::uint32_t first = sizeof(nlmsghdr) + sizeof(rtmsg);
    p.op(BPF_LD | BPF_MEM, 2);
    p.unless(BPF_JGE | BPF_K, first, pass);
    p.op(BPF_LD | BPF_IMM, 0);
    p.op(BPF_ST, 3);
    p.op(BPF_ST, 4);
    p.op(BPF_LD | BPF_IMM, first);
    p.op(BPF_ST, 0);
    for (std::size_t step = 0; step < ATTRIBUTE_STEPS; ++step) {
        const auto next = p.label();
        p.op(BPF_LD | BPF_MEM, 0);
        p.op(BPF_LDX | BPF_MEM, 2);
        p.when(BPF_JGE | BPF_X, 0, decide);
        p.op(BPF_ALU | BPF_ADD | BPF_K, sizeof(rtattr));
        p.when(BPF_JGT | BPF_X, 0, pass);
        p.op(BPF_LDX | BPF_MEM, 0);
        load16(BPF_IND, offsetof(rtattr, rta_len));
        p.unless(BPF_JGE | BPF_K, sizeof(rtattr), pass);
        p.op(BPF_ST, 1);
        p.op(BPF_LDX | BPF_MEM, 0);
        p.op(BPF_ALU | BPF_ADD | BPF_X);
        p.op(BPF_LDX | BPF_MEM, 2);
        p.when(BPF_JGT | BPF_X, 0, pass);
        p.op(BPF_LDX | BPF_MEM, 0);
        // The type without the nested and byte-order flags.
        p.op(BPF_LD | BPF_B | BPF_IND, offsetof(rtattr, rta_type) + HIGH);
        p.op(BPF_ALU | BPF_AND | BPF_K, NLA_TYPE_MASK >> 8);
        p.unless(BPF_JEQ | BPF_K, 0, next);
        p.op(BPF_LD | BPF_B | BPF_IND, offsetof(rtattr, rta_type) + LOW);
        p.when(BPF_JEQ | BPF_K, RTA_MULTIPATH, pass);
        p.when(BPF_JEQ | BPF_K, RTA_NH_ID, pass);
        p.unless(BPF_JEQ | BPF_K, RTA_OIF, next);
        p.op(BPF_LD | BPF_MEM, 4);
        p.when(BPF_JEQ | BPF_K, 1, pass);
        p.op(BPF_LD | BPF_MEM, 1);
        p.unless(BPF_JGE | BPF_K, sizeof(rtattr) + 4, pass);
        p.op(BPF_LD | BPF_W | BPF_IND, sizeof(rtattr));
        p.op(BPF_ST, 3);
        p.op(BPF_LD | BPF_IMM, 1);
        p.op(BPF_ST, 4);
        p.bind(next);
        p.op(BPF_LD | BPF_MEM, 1);
        p.op(BPF_ALU | BPF_ADD | BPF_K, 3);
        p.op(BPF_ALU | BPF_AND | BPF_K, ~std::uint32_t{3});
        p.op(BPF_LDX | BPF_MEM, 0);
        p.op(BPF_ALU | BPF_ADD | BPF_X);
        p.op(BPF_ST, 0);
    }
    p.ja(pass);
    p.bind(decide);
    p.op(BPF_LD | BPF_MEM, 4);
    p.unless(BPF_JEQ | BPF_K, 1, pass);
    p.op(BPF_LD | BPF_MEM, 3);

    p.bind(check);
    // One comparison a link, each jumping straight to a drop after its run.
    const auto listed = tunnels.first(std::min(tunnels.size(), FILTERED_MAX));
    for (std::size_t from = 0; from < listed.size(); from += RUN) {
        const std::size_t run = std::min(RUN, listed.size() - from);
        for (std::size_t i = 0; i < run; ++i)
            p.test(BPF_JEQ | BPF_K, as_read(listed[from + i]), static_cast<std::uint8_t>(run - i), 0);
        const auto on = p.label();
        p.ja(on);
        p.op(BPF_RET | BPF_K, 0);
        p.bind(on);
    }
    p.bind(pass);
    p.op(BPF_RET | BPF_K, 0xffffffffu);
    p.bind(drop);
    p.op(BPF_RET | BPF_K, 0);
    return std::move(p).done();
}

}  // namespace

// A table that changed while it was dumped may have been read with entries
// missing: read again.
Result<FullRead> read_full(HostNet& net) {
    for (int attempt = 0;; ++attempt) {
        net = HostNet{};
        FullRead read;
        auto done = read_into(net, read);
        if (done) return read;
        if (done.error().kind != Kind::Interrupted || attempt == 4) return fail(done.error());
    }
}

namespace {

// A socket in every group the watch follows, with room for many notifications.
Result<netlink::Socket> events_socket() {
    auto events = netlink::Socket::open(GROUPS, EVENTS_BUFFER);
    if (!events) return fail(events.error());
    // Nexthop objects have a group above the bitmask's reach.
    const int nexthops = RTNLGRP_NEXTHOP;
    if (::setsockopt(events->fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &nexthops, sizeof nexthops) != 0)
        return fail_os(errno);
    return events;
}

}  // namespace

Result<std::unique_ptr<Watch>> Watch::start(std::chrono::milliseconds settle) {
    auto events = events_socket();
    if (!events) return fail(events.error());
    std::unique_ptr<Watch> watch(new Watch(std::move(*events), settle));
    if (auto addresses = netlink::Socket::open(0); addresses && addresses->strict())
        watch->addresses_ = std::move(*addresses);
    watch->slot_ = SLOT;
    watch->buffer_.resize(BATCH_BYTES);
    return watch;
}

void Watch::changed() {
    stale_ = true;
    settle_until_ = std::chrono::steady_clock::now() + settle_;
}

void Watch::note(const netlink::Message& m) {
    switch (m.type) {
        case RTM_NEWLINK: {
            ++link_changes_;
            auto it = links_.find(m.index);
            const bool tunnel = tunnel_link(m.name);
            // A link outside the tunnel devices, or one renamed into or out
            // of them, changes what the snapshot shows; a tunnel link going
            // down changes it only through nexthops of routes that lie on it.
            if (!tunnel || (it != links_.end() && !tunnel_link(it->second)) || fragile_.contains(m.index)) changed();
            if (it != links_.end() && it->second != m.name) {
                if (auto named = by_name_.find(it->second); named != by_name_.end() && named->second == m.index)
                    by_name_.erase(named);
            }
            links_[m.index] = m.name;
            by_name_[m.name] = m.index;
            if (tunnel)
                outside_.erase(m.index);
            else
                outside_.insert(m.index);
            return;
        }
        case RTM_DELLINK: {
            ++link_changes_;
            if (!tunnel_index(links_, m.index) || fragile_.contains(m.index)) changed();
            if (auto named = by_name_.find(m.name); named != by_name_.end() && named->second == m.index)
                by_name_.erase(named);
            links_.erase(m.index);
            outside_.erase(m.index);
            return;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (!tunnel_index(links_, m.index))
                changed();
            else if (!std::binary_search(filtered_.begin(), filtered_.end(), m.index))
                ++unfiltered_;
            return;
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            bool tunnel = !m.devices.empty() && !m.nexthop_object;
            for (const auto index : m.devices) tunnel = tunnel && tunnel_index(links_, index);
            if (!tunnel) {
                changed();
                // Every decision within SETTLE reads in full: the socket need
                // not carry routes until then.
                blind_until_ = settle_until_;
            } else if (!std::binary_search(filtered_.begin(), filtered_.end(), m.devices.front())) {
                ++unfiltered_;
            }
            return;
        }
        case NLMSG_NOOP:
        case NLMSG_DONE:
        case NLMSG_ERROR: return;
        default: changed(); return;
    }
}

void Watch::lost() {
    changed();
    links_lost_ = true;
    // What the filter drops was chosen by links that may have changed unseen.
    refilter();
}

void Watch::refilter() {
    // Blind while links are not known would not matter: every decision
    // reads in full then anyway.
    const bool blind = !links_lost_ && std::chrono::steady_clock::now() < blind_until_;
    const bool read = links_read_;
    links_read_ = false;
    const auto tunnels_now = [&] {
        std::vector<std::uint32_t> tunnels;
        if (!links_lost_) {
            for (const auto& [index, name] : links_)
                if (tunnel_link(name)) tunnels.push_back(index);
            std::sort(tunnels.begin(), tunnels.end());
        }
        return tunnels;
    };
    // A new program costs the kernel about a microsecond an instruction to
    // check and compile: it is made when what it drops must change (an index
    // it holds is no tunnel link's now, links were lost, blindness comes or
    // goes) or pays off (the tunnel links that changed a lot unfiltered,
    // and after a full read); a tunnel link that went stays in it meanwhile,
    // which drops nothing that matters.
    bool needed = !filtered_at_ || blind != blind_ || unfiltered_ >= UNFILTERED_MAX ||
                  (links_lost_ && (!filtered_.empty() || blind_));
    if (!needed && filtered_at_ != link_changes_) {
        for (const auto index : filtered_) {
            auto it = links_.find(index);
            if (it != links_.end() && !tunnel_link(it->second)) needed = true;
        }
        if (!needed && read && tunnels_now() != filtered_) needed = true;
        if (!needed) filtered_at_ = link_changes_;
    }
    if (!needed) return;
    std::vector<std::uint32_t> tunnels = tunnels_now();
    unfiltered_ = 0;
    if (filtered_at_ && tunnels == filtered_ && blind == blind_) {
        filtered_at_ = link_changes_;
        return;
    }
    // Without tunnel links nothing is dropped: no program at all.
    const auto program = tunnels.empty() && !blind ? std::vector<sock_filter>{} : tunnel_filter(tunnels, blind);
    if (!events_.filter(program)) {
        // The program before may drop what matters now: take it off, and
        // try again at the next drain.
        filtered_at_.reset();
        if (!events_.filter({})) {
            changed();
            links_lost_ = true;
        } else {
            filtered_.clear();
            blind_ = false;
        }
        return;
    }
    filtered_ = std::move(tunnels);
    filtered_at_ = link_changes_;
    blind_ = blind;
    blinded_ = blinded_ || blind;
}

void Watch::drain() {
    netlink::Message message;
    std::size_t sizes[SLOTS];
    for (;;) {
        bool truncated = false;
        const std::size_t slots = buffer_.size() / slot_;
        auto got = events_.receive_many(buffer_, slot_, std::span(sizes, std::min(slots, SLOTS)), truncated);
        if (!got) {
            // ENOBUFS: notifications were lost. Anything else: the socket
            // cannot be trusted to report changes; read on every decision.
            lost();
            if (got.error() == os_error(ENOBUFS)) continue;
            break;
        }
        std::size_t largest = 0;
        for (std::size_t i = 0; i < *got; ++i) {
            largest = std::max(largest, sizes[i]);
            netlink::Reader reader(ByteView(buffer_.data() + i * slot_, std::min(sizes[i], slot_)));
            while (reader.next(message)) {
                ++notes_;
                note(message);
            }
            // What was cut or cannot be framed may have been about anything.
            if (sizes[i] > slot_ || !reader.whole()) lost();
        }
        if (truncated || largest > slot_) {
            slot_ = std::bit_ceil(std::max(largest, slot_ + 1));
            buffer_.resize(std::max(BATCH_BYTES, slot_));
        }
        if (*got < std::min(slots, SLOTS)) break;
        // More is queued, and the host is read in full before the next
        // decision whatever it says: a fresh socket in place of reading it.
        if (stale_ && replace()) break;
    }
    refilter();
}

bool Watch::replace() {
    // The new socket is in the groups before the old one goes: what changes
    // from now on is queued there, and what changed before is in the reads
    // that follow, of the links (whose notifications go with the old
    // socket) and of the host.
    auto events = events_socket();
    if (!events) return false;
    events_ = std::move(*events);
    filtered_at_.reset();
    blind_ = false;
    lost();
    // Route changes may have been among what went unread.
    blind_until_ = settle_until_;
    ++replaced_;
    return true;
}

void Watch::set_links(std::unordered_map<std::uint32_t, std::string> links) {
    ++link_changes_;
    links_ = std::move(links);
    by_name_.clear();
    outside_.clear();
    for (const auto& [index, name] : links_) {
        by_name_[name] = index;
        if (!tunnel_link(name)) outside_.insert(index);
    }
    links_lost_ = false;
    links_read_ = true;
}

Status Watch::fresh_links() {
    drain();
    if (links_lost_) {
        auto socket = netlink::Socket::open(0);
        if (!socket) return fail(socket.error());
        auto links = read_links(*socket);
        if (!links) return fail(links.error());
        set_links(std::move(*links));
        // Changes during the dump are in the queue.
        drain();
    }
    return {};
}

std::optional<std::uint32_t> Watch::known_index(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

Result<std::optional<std::uint32_t>> Watch::index_of(const std::string& name) {
    if (auto fresh = fresh_links(); !fresh) return fail(std::move(fresh.error()));
    return known_index(name);
}

Result<std::vector<std::optional<std::uint32_t>>> Watch::indexes_of(std::span<const std::string> names) {
    if (auto fresh = fresh_links(); !fresh) return fail(std::move(fresh.error()));
    std::vector<std::optional<std::uint32_t>> indexes;
    indexes.reserve(names.size());
    for (const std::string& name : names) indexes.push_back(known_index(name));
    return indexes;
}

Result<std::uint64_t> Watch::link_changes() {
    if (auto fresh = fresh_links(); !fresh) return fail(std::move(fresh.error()));
    return link_changes_;
}

Result<const HostNet*> Watch::current() {
    drain();
    // Route changes the filter dropped may have come until now: a read
    // shows them. (A route change sets off no kernel work of its own
    // without a notification; the settling time after the last one seen
    // already covers what the seen ones set off.)
    if (blinded_) stale_ = true;
    if (stale_ || std::chrono::steady_clock::now() < settle_until_) {
        stale_ = false;
        auto read = read_full(net_);
        ++reads_;
        if (!read) {
            stale_ = true;
            return fail(read.error());
        }
        set_links(std::move(read->links));
        fragile_ = std::move(read->fragile);
        // A link that came between the link dump and the others is learnt
        // from its notification; read again next time in case it mattered.
        if (read->unknown) stale_ = true;
        // Changes made during the read are in the queue: they are applied
        // to the links and judged at the next decision.
        drain();
        stale_ = stale_ || read->unknown;
        // Whatever the filter drops from now on is read at the next decision.
        blinded_ = blind_;
    }
    if (auto read = read_v6_addrs(); !read) return fail(std::move(read.error()));
    return &net_;
}

// The kernel lists an address it made itself (autoconfiguration, temporary
// addresses) at once but announces it only once duplicate address detection
// is over, seconds later: no drain of the queue can learn of it. Asked of the
// kernel link by link, the links outside the tunnel devices only, a decision
// does not pay for the tunnel devices' addresses either.
Status Watch::read_v6_addrs() {
    if (!addresses_) {
        auto if_inet6 = proc_lines("/proc/net/if_inet6");
        if (!if_inet6) return fail(if_inet6.error());
        net_.v6_addrs = parse_if_inet6(*if_inet6);
        return {};
    }
    net_.v6_addrs.clear();
    for (const std::uint32_t index : outside_) {
        const std::size_t before = net_.v6_addrs.size();
        for (int attempt = 0;; ++attempt) {
            auto done = addresses_->dump(
                RTM_GETADDR, AF_INET6,
                [&](const netlink::Message& m) {
                    if (m.type == RTM_NEWADDR && m.family == AF_INET6 && m.has_address && m.index == index)
                        net_.v6_addrs.push_back(v6_of(m.address));
                },
                index);
            // A link that went meanwhile has no addresses; its removal is queued.
            if (done || done.error() == os_error(ENODEV)) break;
            net_.v6_addrs.resize(before);
            if (done.error().kind != Kind::Interrupted || attempt == 4) {
                stale_ = true;
                return done;
            }
        }
    }
    return {};
}

}  // namespace tunnel::host
