// The kernel's routing socket (rtnetlink): a pure reader of the link,
// address, route and nexthop messages the kernel sends, and a socket that
// dumps those tables or listens for their changes. No library: the messages
// are plain structs.
#pragma once

#include <linux/filter.h>
#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "fd.hpp"

namespace tunnel::netlink {

// One message of a datagram, with the fields the host snapshot reads.
struct Message {
    std::uint16_t type = 0;  // RTM_* or NLMSG_*
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    int error = 0;  // NLMSG_ERROR and NLMSG_DONE: the negative error number, or 0

    // RTM_NEWLINK, RTM_DELLINK; the link of an address; NHA_ID of a nexthop.
    std::uint32_t index = 0;
    std::string name;  // IFLA_IFNAME

    // Addresses and routes.
    std::uint8_t family = 0;
    std::uint8_t length = 0;  // prefix length
    std::uint8_t kind = 0;    // rtm_type: RTN_UNICAST, RTN_BLACKHOLE, ...
    std::uint32_t table = 0;  // RTA_TABLE, else rtm_table
    bool has_address = false;
    std::array<std::uint8_t, 16> address{};  // IFA_LOCAL else IFA_ADDRESS; RTA_DST (network order)
    // The route's devices: RTA_OIF, then the device of every nexthop of
    // RTA_MULTIPATH, in the kernel's order. A nexthop's NHA_OIF.
    std::vector<std::uint32_t> devices;
    bool nexthop_object = false;  // RTA_NH_ID: the nexthops live elsewhere
    std::uint32_t nexthop = 0;    // the RTA_NH_ID
    // RTM_NEWNEXTHOP of a group: the ids of its members (NHA_GROUP), in the
    // kernel's order.
    std::vector<std::uint32_t> members;

    void clear();
};

// Walks the messages of one datagram. A message or attribute that does not
// fit what is left ends the walk: the rest of the datagram cannot be framed.
class Reader {
   public:
    explicit Reader(ByteView datagram) : cursor_(datagram) {}
    // The next message into `out`; false at the end.
    [[nodiscard]] bool next(Message& out);
    // After `next` returned false: every byte was framed as a message (no
    // message was cut or lied about its length).
    [[nodiscard]] bool whole() const { return cursor_.left() == 0; }

   private:
    ByteCursor cursor_;
};

// A NETLINK_ROUTE socket, close-on-exec and non-blocking, bound to the
// multicast groups given (RTMGRP_* bits; 0 for a socket that only dumps).
class Socket {
   public:
    [[nodiscard]] static Result<Socket> open(std::uint32_t groups, int receive_buffer = 0);

    // Asks for a dump of one table (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE,
    // RTM_GETNEXTHOP) of one family and hands each of its messages to
    // `visit`, until the kernel says it is done. A dump that the kernel
    // reports inconsistent (the table changed while it was read) fails with
    // Interrupted; one whose datagrams cannot be read whole, with InvalidData.
    // An address dump with a `link` other than 0 asks for that link's
    // addresses only, which the kernel heeds on a strict socket.
    template <class Visit>
    [[nodiscard]] Status dump(std::uint16_t type, std::uint8_t family, Visit&& visit, std::uint32_t link = 0);

    // Has the kernel check this socket's requests strictly, and filter
    // dumps as they ask (NETLINK_GET_STRICT_CHK).
    [[nodiscard]] Status strict();

    // One datagram of what the kernel queued, without waiting: its whole
    // size (larger than the buffer when it was cut), 0 when nothing is
    // queued. Lost notifications (the queue overran) are the error ENOBUFS,
    // reported once.
    [[nodiscard]] Result<std::size_t> receive(std::span<std::uint8_t> buffer);

    // Up to `sizes.size()` datagrams at once, without waiting, into slots of
    // `slot` bytes of `buffer`: how many came (0 when nothing is queued),
    // each one's whole size in `sizes`; `truncated` tells that one did not
    // fit its slot. Lost notifications are the error ENOBUFS, as above.
    [[nodiscard]] Result<std::size_t> receive_many(std::span<std::uint8_t> buffer, std::size_t slot,
                                                   std::span<std::size_t> sizes, bool& truncated);

    // Has the kernel run this classic BPF program over every datagram before
    // it is queued, in place of the one before; a datagram it returns 0 for
    // is never queued. An empty program takes the filter off.
    [[nodiscard]] Status filter(std::span<const sock_filter> program);

    [[nodiscard]] int fd() const { return fd_.get(); }

   private:
    explicit Socket(Fd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] Status request(std::uint16_t type, std::uint8_t family, std::uint32_t seq, std::uint32_t link);
    // Waits up to the runner's deadline for the next datagram of a dump.
    [[nodiscard]] Result<std::size_t> receive_waiting(std::span<std::uint8_t> buffer);

    Fd fd_;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// Sizes: a dump datagram is at most 32 KB; notifications are one message each.
inline constexpr std::size_t DATAGRAM_MAX = 64 * 1024;

template <class Visit>
Status Socket::dump(std::uint16_t type, std::uint8_t family, Visit&& visit, std::uint32_t link) {
    const std::uint32_t seq = ++seq_;
    if (auto sent = request(type, family, seq, link); !sent) return sent;
    buffer_.resize(DATAGRAM_MAX);
    Message message;
    bool interrupted = false;
    for (;;) {
        auto got = receive_waiting(buffer_);
        if (!got) return fail(got.error());
        if (*got > buffer_.size()) return fail(Kind::InvalidData, "a routing table dump did not fit its buffer");
        Reader reader(ByteView(buffer_.data(), *got));
        while (reader.next(message)) {
            if (message.seq != seq) continue;
            if (message.flags & NLM_F_DUMP_INTR) interrupted = true;
            if (message.type == NLMSG_DONE) {
                if (message.error != 0) return fail_os(-message.error);
                if (interrupted) return fail(Kind::Interrupted, "the kernel's table changed while it was read");
                return {};
            }
            if (message.type == NLMSG_ERROR) {
                if (message.error != 0) return fail_os(-message.error);
                continue;
            }
            visit(message);
        }
        if (!reader.whole()) return fail(Kind::InvalidData, "the kernel sent a routing message that cannot be read");
    }
}

}  // namespace tunnel::netlink
