// The reader of the kernel's routing messages, on messages built the way the
// kernel frames them: headers, padded attributes, nexthop lists, and cut or
// lying lengths that end the walk and tell that the datagram was not whole,
// nexthop objects and routes over them.
#include "netlink.hpp"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string_view>

namespace {

using namespace tunnel;
using tunnel::netlink::Message;
using tunnel::netlink::Reader;

// Appends the value's bytes in host order, as the kernel lays out its structs. Copying with memcpy
// lets it land at an unaligned offset.
template <class T>
void put(Bytes& out, const T& value) {
    const std::size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// The length leaves out the padding: a 6-byte name gets length 10 and is padded to 12. Padding is
// counted from the start of `out`, which works because the fixed headers put before the attributes
// are multiples of 4 bytes.
void attribute(Bytes& out, std::uint16_t type, const Bytes& payload) {
    put(out, rtattr{static_cast<unsigned short>(sizeof(rtattr) + payload.size()), type});
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

Bytes u32(std::uint32_t value) {
    Bytes out;
    put(out, value);
    return out;
}

// One message: header, fixed body, attributes.
Bytes message(std::uint16_t type, const Bytes& body) {
    Bytes out;
    // The sequence number 9 is what the first test expects back. The length is that of the body
    // unpadded; the bodies built here are multiples of 4, so messages can be joined end to end.
    put(out, nlmsghdr{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), type, NLM_F_MULTI, 9, 0});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A route of 76 bytes: 16 of message header, 12 of rtmsg, then attributes of 20, 8 and 20. The
// damaged datagrams of the last test are made from it, so its layout and order matter there.
Bytes route() {
    Bytes body;
    // The table in the header is unset, so the 100 the test reads can only come from RTA_TABLE.
    put(body, rtmsg{AF_INET6, 48, 0, 0, RT_TABLE_UNSPEC, RTPROT_STATIC, RT_SCOPE_UNIVERSE, RTN_UNICAST, 0});
    Bytes dst(16, 0);
    dst[0] = 0xfd;
    dst[5] = 7;
    attribute(body, RTA_DST, dst);
    attribute(body, RTA_TABLE, u32(100));
    Bytes hops;
    // Hops without attributes of their own, so each length is exactly the 8-byte header. The last
    // numbers, 3 and 4, are the devices.
    put(hops, rtnexthop{sizeof(rtnexthop), 0, 0, 3});
    put(hops, rtnexthop{sizeof(rtnexthop), 0, 0, 4});
    attribute(body, RTA_MULTIPATH, hops);
    return message(RTM_NEWROUTE, body);
}

// Four kinds of message in one datagram, read through one Message, so framing and the switch
// between body readers are tested together.
TEST(NetlinkReader, ReadsRoutesLinksAddressesAndTheEnd) {
    Bytes datagram = route();
    Bytes link;
    put(link, ifinfomsg{AF_UNSPEC, 0, 0, 7, 0, 0});
    attribute(link, IFLA_IFNAME, {'c', 't', 'u', 'n', '0', 0});
    const Bytes link_message = message(RTM_NEWLINK, link);
    datagram.insert(datagram.end(), link_message.begin(), link_message.end());
    Bytes addr;
    put(addr, ifaddrmsg{AF_INET, 32, 0, 0, 5});
    // The peer comes first, so the local address has to replace one already copied.
    attribute(addr, IFA_ADDRESS, {10, 1, 0, 2});
    attribute(addr, IFA_LOCAL, {10, 1, 0, 1});
    const Bytes addr_message = message(RTM_NEWADDR, addr);
    datagram.insert(datagram.end(), addr_message.begin(), addr_message.end());
    const Bytes done = message(NLMSG_DONE, u32(0));
    datagram.insert(datagram.end(), done.begin(), done.end());

    Reader reader(datagram);
    Message m;
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, RTM_NEWROUTE);
    EXPECT_EQ(m.seq, 9u);
    EXPECT_EQ(m.family, AF_INET6);
    EXPECT_EQ(m.length, 48);
    EXPECT_EQ(m.table, 100u);  // RTA_TABLE over rtm_table
    EXPECT_TRUE(m.has_address);
    EXPECT_EQ(m.address[0], 0xfd);
    EXPECT_EQ(m.address[5], 7);
    EXPECT_EQ(m.devices, (std::vector<std::uint32_t>{3, 4}));
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, RTM_NEWLINK);
    EXPECT_EQ(m.index, 7u);
    EXPECT_EQ(m.name, "ctun0");
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, RTM_NEWADDR);
    EXPECT_EQ(m.index, 5u);
    EXPECT_EQ(m.length, 32);
    EXPECT_EQ(m.address[0], 10);
    EXPECT_EQ(m.address[3], 1);  // the local address, not the peer
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, NLMSG_DONE);
    EXPECT_EQ(m.error, 0);
    EXPECT_FALSE(reader.next(m));
    EXPECT_TRUE(reader.whole());
}

// A group 13 of nexthops 11 and 12, nexthop 11 on device 7, and a route that names only id 13.
TEST(NetlinkReader, ReadsNexthopsAndRoutesOverThem) {
    Bytes group;
    put(group, nhmsg{AF_UNSPEC, 0, 0, 0, 0});
    attribute(group, NHA_ID, u32(13));
    Bytes members;
    put(members, nexthop_grp{11, 0, 0, 0});
    put(members, nexthop_grp{12, 0, 0, 0});
    attribute(group, NHA_GROUP, members);
    Bytes single;
    put(single, nhmsg{AF_INET6, 0, 0, 0, 0});
    attribute(single, NHA_ID, u32(11));
    attribute(single, NHA_OIF, u32(7));
    Bytes over;
    put(over, rtmsg{AF_INET, 24, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, RT_SCOPE_LINK, RTN_UNICAST, 0});
    attribute(over, RTA_DST, {198, 18, 56, 0});
    attribute(over, RTA_NH_ID, u32(13));
    Bytes datagram = message(RTM_NEWNEXTHOP, group);
    for (const Bytes& next : {message(RTM_NEWNEXTHOP, single), message(RTM_NEWROUTE, over)})
        datagram.insert(datagram.end(), next.begin(), next.end());

    Reader reader(datagram);
    Message m;
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, RTM_NEWNEXTHOP);
    EXPECT_EQ(m.index, 13u);
    EXPECT_EQ(m.members, (std::vector<std::uint32_t>{11, 12}));
    EXPECT_TRUE(m.devices.empty());
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.index, 11u);
    EXPECT_EQ(m.family, AF_INET6);
    EXPECT_EQ(m.devices, (std::vector<std::uint32_t>{7}));
    // The group's members must not linger in the reused Message.
    EXPECT_TRUE(m.members.empty());
    ASSERT_TRUE(reader.next(m));
    EXPECT_EQ(m.type, RTM_NEWROUTE);
    EXPECT_TRUE(m.nexthop_object);
    EXPECT_EQ(m.nexthop, 13u);
    // The reader does not look up nexthop 13, so the route has no devices, and device 7 of the
    // message before is gone.
    EXPECT_TRUE(m.devices.empty());
    EXPECT_FALSE(reader.next(m));
    EXPECT_TRUE(reader.whole());
}

TEST(NetlinkReader, CutOrLyingLengthsEndTheWalk) {
    const Bytes whole = route();
    struct Case {
        const char* what;
        Bytes bytes;
        bool first;  // whether a first message comes out
    };
    // 10 bytes, where a message header needs 16.
    Bytes short_header(whole.begin(), whole.begin() + 10);
    // The header still says 76 bytes, but 72 are there.
    Bytes cut(whole.begin(), whole.end() - 4);
    Bytes too_long = whole;
    // Byte 0 is the low byte of the length on a little-endian host: 76 becomes 116.
    too_long[0] = static_cast<std::uint8_t>(whole.size() + 40);
    Bytes too_short = whole;
    std::memset(too_short.data(), 0, 4);
    too_short[0] = 8;  // shorter than its own header
    Bytes bad_attribute = whole;
    // Offset 28 holds the length of RTA_DST, the first attribute, so the walk stops before it
    // visits one.
    bad_attribute[sizeof(nlmsghdr) + sizeof(rtmsg)] = 2;  // an attribute shorter than its header
    const Case cases[] = {
        {"a header cut short", short_header, false},     {"a body cut short", cut, false},
        {"a length past the end", too_long, false},      {"a length inside the header", too_short, false},
        {"an attribute too short", bad_attribute, true},
    };
    // A bad attribute ends the attributes of its message, not the datagram.
    const std::set<std::string_view> whole_after = {"an attribute too short"};
    for (const auto& c : cases) {
        Reader reader(c.bytes);
        Message m;
        EXPECT_EQ(reader.next(m), c.first) << c.what;
        if (c.first) {
            // RTA_MULTIPATH comes after the broken attribute, so devices 3 and 4 are not reached
            // although the message itself comes out.
            EXPECT_TRUE(m.devices.empty()) << c.what;
        }
        EXPECT_FALSE(reader.next(m)) << c.what;
        EXPECT_EQ(reader.whole(), whole_after.contains(c.what)) << c.what;
    }
}

}  // namespace
