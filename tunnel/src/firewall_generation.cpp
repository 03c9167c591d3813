/*
 * Asks the kernel over a raw netlink socket for the nftables generation number and decodes the
 * answer. nft_generation sends one request and reads one datagram; parse_generation walks the
 * messages in it and hands the attributes of a generation answer to generation_in. The parsing
 * needs nothing but bytes, so it works without a socket, and a length found in the datagram is
 * checked before the bytes it covers are used.
 */
#include "firewall_generation.hpp"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "fd.hpp"

namespace tunnel::firewall {

namespace {

// A netfilter message type carries the subsystem in its high byte and that subsystem's own message
// number in the low byte.
constexpr std::uint16_t GEN_REQUEST = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
constexpr std::uint16_t GEN_ANSWER = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN;

// Netlink headers are in the host's byte order.
template <class T>
std::optional<T> host_order(ByteCursor& cursor) {
    // The bytes in a datagram need not be aligned for T, hence the memcpy; a cursor with too few
    // bytes left gives nothing.
    const auto bytes = cursor.take(sizeof(T));
    if (!bytes) return std::nullopt;
    T value;
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The NFTA_GEN_ID attribute among the attributes after the nfgenmsg header.
std::optional<std::uint32_t> generation_in(ByteView attributes) {
    ByteCursor cursor(attributes);
    while (cursor.left() >= sizeof(nlattr)) {
        const std::size_t start = cursor.pos();
        const auto length = host_order<std::uint16_t>(cursor);
        const auto type = host_order<std::uint16_t>(cursor);
        // The length counts the 4-byte attribute header too. A smaller one would make the
        // subtraction below wrap around.
        if (!length || !type || *length < sizeof(nlattr)) return std::nullopt;
        const auto value = cursor.take(*length - sizeof(nlattr));
        if (!value) return std::nullopt;
        // The mask takes off the flag bits that share the type field with the attribute's number.
        if ((*type & NLA_TYPE_MASK) == NFTA_GEN_ID && value->size() == 4) {
            ByteCursor v(*value);
            return v.u32be();
        }
        // The next attribute starts at a multiple of 4; the last may lack its padding.
        if (!cursor.seek(std::min(start + align4(*length), attributes.size()))) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

GenerationReply parse_generation(ByteView datagram) {
    GenerationReply reply;
    ByteCursor cursor(datagram);
    while (cursor.left() >= sizeof(nlmsghdr)) {
        const std::size_t start = cursor.pos();
        const auto length = host_order<std::uint32_t>(cursor);
        const auto type = host_order<std::uint16_t>(cursor);
        if (!length || !type || *length < sizeof(nlmsghdr) || !cursor.take(sizeof(nlmsghdr) - 6)) return reply;
        const auto body = cursor.take(*length - sizeof(nlmsghdr));
        if (!body) return reply;
        // An acknowledgement is an NLMSG_ERROR with code 0: it ends the walk too, but leaves both
        // fields of the reply unset.
        if (*type == NLMSG_ERROR) {
            ByteCursor b(*body);
            if (const auto error = host_order<std::int32_t>(b); error && *error < 0) reply.error = *error;
            return reply;
        }
        if (*type == GEN_ANSWER && body->size() >= sizeof(nfgenmsg)) {
            reply.generation = generation_in(body->subspan(sizeof(nfgenmsg)));
            return reply;
        }
        if (!cursor.seek(std::min(start + align4(*length), datagram.size()))) return reply;
    }
    return reply;
}

Result<std::uint32_t> nft_generation() {
    Fd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!socket) return fail(os_error(errno));
    // The kernel answers at once; a second is far more than it takes.
    const timeval wait{1, 0};
    // Without a limit a missing answer would block the caller in recv; with it, recv fails and the
    // error is returned.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return fail(os_error(errno));

    struct {
        nlmsghdr header;
        nfgenmsg gen;
    } request{};
    // 20 bytes: 16 for the netlink header and 4 for nfgenmsg, with no attributes after them.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = GEN_REQUEST;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.gen.nfgen_family = AF_UNSPEC;
    request.gen.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
        0)
        return fail(os_error(errno));

    // An answer longer than this would arrive cut, its stated length would exceed the bytes
    // received, and the parser would report neither field.
    std::uint8_t buffer[512];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got < 0) return fail(os_error(errno));
    const GenerationReply reply = parse_generation(ByteView(buffer, static_cast<std::size_t>(got)));
    // The parser keeps the kernel's negative sign, so EPERM arrives as -EPERM and is turned round
    // here.
    if (reply.error != 0) return fail(os_error(-reply.error));
    if (!reply.generation)
        return fail(Kind::InvalidData, "the kernel answered a ruleset generation this helper does not read");
    return *reply.generation;
}

}  // namespace tunnel::firewall
