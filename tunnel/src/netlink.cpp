/*
 * Turns the bytes of NETLINK_ROUTE datagrams into Message values and drives the socket they arrive
 * on. Reader::next frames one message at a time, clears the caller's Message and passes the body
 * to the function for that message type, which copies a fixed header and then walks the attributes
 * behind it. On the socket side, request sends a dump request and receive_waiting fetches its
 * datagrams, while receive and receive_many take what is queued without waiting. Values are copied
 * out with memcpy, so a buffer needs no alignment for the structs read from it.
 */
#include "netlink.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "linux.hpp"

namespace tunnel::netlink {

namespace {

// Takes sizeof(T) bytes off the cursor and copies them into a T, which must be a plain struct or
// number. With fewer bytes left it gives nullopt.
template <class T>
std::optional<T> load(ByteCursor& cursor) {
    auto bytes = cursor.take(sizeof(T));
    if (!bytes) return std::nullopt;
    T value;
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
}

// A number in host byte order from the front of an attribute. A payload under 4 bytes reads as 0;
// bytes past the fourth are ignored.
std::uint32_t u32(ByteView bytes) {
    std::uint32_t value = 0;
    if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Netlink pads every message and attribute to 4 bytes.
constexpr std::size_t aligned(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The attributes after a fixed header: (type, payload) in order. A
// malformed attribute ends the list.
template <class Visit>
void attributes(ByteView bytes, Visit&& visit) {
    ByteCursor cursor(bytes);
    while (cursor.left() >= sizeof(rtattr)) {
        const auto header = load<rtattr>(cursor);
        // A length below the 4-byte header would make the subtraction below wrap around to a huge
        // size.
        if (!header || header->rta_len < sizeof(rtattr)) return;
        // rta_len counts header and payload but not padding. The name "ctun0" with its NUL has
        // rta_len 10: 6 bytes are payload, then 2 of padding reach 12. The last attribute may lack
        // its padding, so the skip is capped at what is left.
        auto payload = cursor.take(header->rta_len - sizeof(rtattr));
        if (!payload) return;
        // The mask strips the flag bits kept in the top of the type, so that visitors can compare
        // with plain attribute numbers.
        visit(static_cast<std::uint16_t>(header->rta_type & NLA_TYPE_MASK), *payload);
        (void)cursor.take(std::min(cursor.left(), aligned(header->rta_len) - header->rta_len));
    }
}

// An IPv4 address fills the first 4 bytes and the other 12 stay zero; the message's family tells
// how many count. Clearing first matters when a second address replaces one already copied.
void copy_address(Message& out, ByteView payload) {
    out.has_address = true;
    out.address = {};
    std::memcpy(out.address.data(), payload.data(), std::min(payload.size(), out.address.size()));
}

// As in the other body readers, a body too short for its fixed header leaves the cleared fields as
// they are, and Reader::next still returns the message.
void read_link(ByteCursor body, Message& out) {
    const auto info = load<ifinfomsg>(body);
    if (!info) return;
    out.family = info->ifi_family;
    out.index = static_cast<std::uint32_t>(info->ifi_index);
    attributes(body.take(body.left()).value_or(ByteView{}), [&](std::uint16_t type, ByteView payload) {
        if (type != IFLA_IFNAME) return;
        // The name ends at its NUL or at the end of the payload, whichever comes first, so one
        // without a NUL is not read past its bytes.
        std::size_t n = 0;
        while (n < payload.size() && payload[n] != 0) ++n;
        out.name.assign(reinterpret_cast<const char*>(payload.data()), n);
    });
}

void read_addr(ByteCursor body, Message& out) {
    const auto info = load<ifaddrmsg>(body);
    if (!info) return;
    out.family = info->ifa_family;
    out.length = info->ifa_prefixlen;
    out.index = info->ifa_index;
    // Makes the result independent of attribute order: IFA_LOCAL overwrites an IFA_ADDRESS seen
    // before it, and this flag stops a later IFA_ADDRESS from undoing that.
    bool local = false;
    attributes(body.take(body.left()).value_or(ByteView{}), [&](std::uint16_t type, ByteView payload) {
        // The address of the host is IFA_LOCAL when there is one (IFA_ADDRESS
        // is then the peer), as ip and /proc/net/if_inet6 show it.
        if (type == IFA_LOCAL) {
            copy_address(out, payload);
            local = true;
        } else if (type == IFA_ADDRESS && !local) {
            copy_address(out, payload);
        }
    });
}

void read_route(ByteCursor body, Message& out) {
    const auto info = load<rtmsg>(body);
    if (!info) return;
    out.family = info->rtm_family;
    out.length = info->rtm_dst_len;
    out.kind = info->rtm_type;
    // rtm_table has only 8 bits. A table number above 255 comes in RTA_TABLE, which replaces this
    // value below.
    out.table = info->rtm_table;
    attributes(body.take(body.left()).value_or(ByteView{}), [&](std::uint16_t type, ByteView payload) {
        switch (type) {
            case RTA_DST: copy_address(out, payload); break;
            case RTA_TABLE: out.table = u32(payload); break;
            case RTA_NH_ID:
                out.nexthop_object = true;
                out.nexthop = u32(payload);
                break;
            // Inserted at the front so that it stays ahead of the multipath devices even when
            // RTA_MULTIPATH came first.
            case RTA_OIF: out.devices.insert(out.devices.begin(), u32(payload)); break;
            case RTA_MULTIPATH: {
                ByteCursor hops(payload);
                while (hops.left() >= sizeof(rtnexthop)) {
                    const auto hop = load<rtnexthop>(hops);
                    if (!hop || hop->rtnh_len < sizeof(rtnexthop)) break;
                    out.devices.push_back(static_cast<std::uint32_t>(hop->rtnh_ifindex));
                    // rtnh_len also covers the hop's own attributes, such as its gateway, which
                    // are skipped here. With a length of 16, the 8-byte header is already taken
                    // and 8 more bytes go. The check on rtnh_len above keeps this subtraction from
                    // wrapping.
                    if (!hops.take(std::min(hops.left(), aligned(hop->rtnh_len) - sizeof(rtnexthop)))) break;
                }
                break;
            }
            default: break;
        }
    });
}

void read_nexthop(ByteCursor body, Message& out) {
    const auto info = load<nhmsg>(body);
    if (!info) return;
    out.family = info->nh_family;
    attributes(body.take(body.left()).value_or(ByteView{}), [&](std::uint16_t type, ByteView payload) {
        switch (type) {
            case NHA_ID: out.index = u32(payload); break;
            case NHA_OIF: out.devices.push_back(u32(payload)); break;
            case NHA_GROUP: {
                // The loop ends when less than one whole entry is left, so an incomplete entry at
                // the end adds no member.
                ByteCursor members(payload);
                while (const auto member = load<nexthop_grp>(members)) out.members.push_back(member->id);
                break;
            }
            default: break;
        }
    });
}

}  // namespace

// One Message is reused for a whole walk, so a field added to the struct must be reset here or its
// value carries over into the next message. Clearing the vectors keeps their capacity for the
// messages to come.
void Message::clear() {
    type = flags = 0;
    seq = 0;
    error = 0;
    index = 0;
    name.clear();
    family = length = kind = 0;
    table = 0;
    has_address = false;
    address = {};
    devices.clear();
    nexthop_object = false;
    nexthop = 0;
    members.clear();
}

bool Reader::next(Message& out) {
    out.clear();
    // Fewer than 16 bytes cannot hold a header. They stay in the cursor, which is how whole()
    // tells a clean end from a leftover.
    if (cursor_.left() < sizeof(nlmsghdr)) return false;
    const auto header = load<nlmsghdr>(cursor_);
    if (!header || header->nlmsg_len < sizeof(nlmsghdr)) return false;
    auto body = cursor_.take(header->nlmsg_len - sizeof(nlmsghdr));
    if (!body) return false;
    (void)cursor_.take(std::min(cursor_.left(), aligned(header->nlmsg_len) - header->nlmsg_len));
    out.type = header->nlmsg_type;
    out.flags = header->nlmsg_flags;
    out.seq = header->nlmsg_seq;
    // The cursor covers this message's body alone, so a bad attribute cannot lead the walk into
    // the next message.
    ByteCursor payload(*body);
    switch (out.type) {
        case NLMSG_ERROR:
        // Both types begin with an int. An NLMSG_ERROR carrying 0 is an acknowledgement, not a
        // failure.
        case NLMSG_DONE: {
            ByteCursor number(*body);
            if (const auto code = load<int>(number)) out.error = *code;
            break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK: read_link(payload, out); break;
        case RTM_NEWADDR:
        case RTM_DELADDR: read_addr(payload, out); break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE: read_route(payload, out); break;
        case RTM_NEWNEXTHOP:
        case RTM_DELNEXTHOP: read_nexthop(payload, out); break;
        // Other types come out with only their header fields set, and the walk goes on.
        default: break;
    }
    return true;
}

Result<Socket> Socket::open(std::uint32_t groups, int receive_buffer) {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return fail_os(errno);
    // SO_RCVBUFFORCE may exceed the system's limit but needs CAP_NET_ADMIN. Without it SO_RCVBUF
    // is tried, which the kernel caps at that limit, so the buffer can end up smaller than asked.
    if (receive_buffer > 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
        return fail_os(errno);
    // nl_pid stays 0, which lets the kernel choose the socket's port id at bind.
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail_os(errno);
    return Socket(std::move(fd));
}

namespace {

// The fixed header the kernel reads after a dump request of each table; a
// request longer than it would be read as attributes that are not there.
std::size_t request_header(std::uint16_t type) {
    switch (type) {
        case RTM_GETLINK: return sizeof(ifinfomsg);
        case RTM_GETADDR: return sizeof(ifaddrmsg);
        case RTM_GETNEXTHOP: return sizeof(nhmsg);
        default: return sizeof(rtmsg);
    }
}

}  // namespace

// Affects requests sent after it, so it belongs before a dump that names a link.
Status Socket::strict() {
    const int on = 1;
    if (::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) != 0) return fail_os(errno);
    return {};
}

Status Socket::filter(std::span<const sock_filter> program) {
    if (program.empty()) {
        const int unused = 0;
        // ENOENT means no filter was attached, which is already the state asked for.
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 && errno != ENOENT)
            return fail_os(errno);
        return {};
    }
    // The kernel copies the program during the call, so the span need not outlive it. The cast is
    // there because sock_fprog holds a non-const pointer.
    sock_fprog whole{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_ATTACH_FILTER, &whole, sizeof whole) != 0) return fail_os(errno);
    return {};
}

Status Socket::request(std::uint16_t type, std::uint8_t family, std::uint32_t seq, std::uint32_t link) {
    // The family is the first byte of every one of them; an address dump
    // may name its link.
    std::array<std::uint8_t, NLMSG_LENGTH(sizeof(ifinfomsg))> message{};
    // 32 bytes for links, 24 for addresses and nexthops, 28 for routes. The array has room for the
    // largest, and only this many bytes are sent.
    const std::size_t length = NLMSG_LENGTH(request_header(type));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(length);
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = seq;
    std::memcpy(message.data(), &header, sizeof header);
    message[NLMSG_HDRLEN] = family;
    if (type == RTM_GETADDR) std::memcpy(message.data() + NLMSG_HDRLEN + offsetof(ifaddrmsg, ifa_index), &link, 4);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const auto sent =
            ::sendto(fd_.get(), message.data(), length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(length)) return {};
        if (sent < 0 && errno == EINTR) continue;
        return fail_os(sent < 0 ? errno : EIO);
    }
}

Result<std::size_t> Socket::receive(std::span<std::uint8_t> buffer) {
    for (;;) {
        // MSG_TRUNC makes recv return the datagram's real length, so a caller sees a cut by
        // comparing: 70000 for a 65536-byte buffer.
        const auto got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return fail_os(errno);
    }
}

Result<std::size_t> Socket::receive_many(std::span<std::uint8_t> buffer, std::size_t slot, std::span<std::size_t> sizes,
                                         bool& truncated) {
    // The slot size must not be 0. A 65536-byte buffer with slots of 8192 holds 8 datagrams, even
    // if `sizes` has room for 16.
    const std::size_t count = std::min(sizes.size(), buffer.size() / slot);
    // Both vectors get their full size up front because each header keeps a pointer to its iovec,
    // which growth would leave dangling.
    std::vector<iovec> vectors(count);
    std::vector<mmsghdr> headers(count);
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {buffer.data() + i * slot, slot};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int got =
            ::recvmmsg(fd_.get(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got >= 0) {
            // Written only after a successful call; when nothing is queued or the call fails, the
            // caller's value stands.
            truncated = false;
            for (int i = 0; i < got; ++i) {
                sizes[static_cast<std::size_t>(i)] = headers[static_cast<std::size_t>(i)].msg_len;
                if (headers[static_cast<std::size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) truncated = true;
            }
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return fail_os(errno);
    }
}

Result<std::size_t> Socket::receive_waiting(std::span<std::uint8_t> buffer) {
    // Fixed once, so interrupted waits do not extend it. Each call sets a new one, so the limit
    // applies to each datagram and not to the dump as a whole.
    const auto deadline = std::chrono::steady_clock::now() + linux::DEADLINE;
    for (;;) {
        auto got = receive(buffer);
        if (!got || *got > 0) return got;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(Kind::TimedOut, "the kernel did not finish a routing table dump");
        pollfd one{fd_.get(), POLLIN, 0};
        // The cast to milliseconds rounds down, so 12.7 ms left waits 13 and does not wake just
        // short of the deadline. Readable, timed out or interrupted, the loop goes back to
        // receive, which decides.
        if (::poll(&one, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return fail_os(errno);
    }
}

}  // namespace tunnel::netlink
