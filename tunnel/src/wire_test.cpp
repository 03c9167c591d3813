/*
 * Pins the control protocol to exact bytes and exact error texts. Requests are decoded from
 * messages spelled in hex, and replies are encoded and compared with such messages, so a mistake
 * made alike in encoder and decoder shows up, which a round trip would miss. The ClientDirection
 * tests add the round trips and the client's own limits. Long bodies, or bodies with shared parts,
 * are put together with concat and repeat and get their header from framed. Changing a field's
 * place, a limit or an error's wording in the codec means changing the tables here.
 */
#include "wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::wire {
namespace {

// The result is unwrapped without a check, so both helpers are only for literal addresses that
// parse.
Ipv4 v4(const char* text) { return parse_ipv4(text).value(); }
Ipv6 v6(const char* text) { return parse_ipv6(text).value(); }

// "01 03 00 06" into its bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    // The index moves by one over a space and by two over a digit pair, so spaces may stand
    // between bytes but not inside one.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Base 16 turns "6E" into 110. Text that does not start with a hex digit makes stoi throw,
        // which fails the test instead of yielding a wrong byte.
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A message with a correct header around the body.
Bytes framed(std::uint8_t kind, const Bytes& body) {
    // The length goes high byte first, and each cast keeps the low eight bits: a body of 20010
    // bytes gives 4E 2A. A body over 65535 bytes would wrap, so messages with a wrong length are
    // written out in hex instead.
    Bytes out{1, kind, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(const Bytes& b, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Request decoded(const Bytes& message) {
    // A failure is recorded with EXPECT because ASSERT needs a function returning void. The error
    // text is read only when the check fails, as a success has no error. The caller then gets a
    // default Request, so its own comparison can still run.
    auto r = Request::decode(message);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Request{};
}

TEST(Examples, ByteForByte) {
    // Version 1, kind 3 (Close), a body length of 6, then the name: its length byte 05 and the
    // five letters of "ctun0".
    const Bytes close = hex("01 03 00 06 05 63 74 75 6E 30");
    EXPECT_EQ(decoded(close), Request{Request::Close{"ctun0"}});
    EXPECT_EQ(Request::encode(Request{Request::Close{"ctun0"}}).value(), close);
    EXPECT_EQ(Reply::encode(Reply{Reply::Done{}}), hex("01 82 00 00"));
    EXPECT_EQ(Reply::encode(Reply{Reply::Named{true}}), hex("01 85 00 01 01"));
    // Both address counts come first, as two bytes each: one IPv4 and no IPv6. With the four
    // address bytes C6 12 00 07 the body is 4 + 4 = 8 bytes long.
    EXPECT_EQ(Reply::encode(Reply{Reply::Held{Held{{v4("198.18.0.7")}, {}}}}),
              hex("01 84 00 08 00 01 00 00 C6 12 00 07"));
}

TEST(Decode, EveryKind) {
    const Bytes ctun0 = hex("05 63 74 75 6E 30");
    const Bytes v4_1 = hex("C6 12 00 01");
    const Bytes v6_1 = hex("FD 12 34 56 78 9A 00 00 00 00 00 00 00 00 00 01");
    struct Case {
        const char* what;
        Bytes message;
        Request expected;
    };
    // The second case shows that decoding leaves values alone: an empty name and an MTU of 65535
    // pass. In Routes both counts stand before the addresses, so 00 02 00 01 means two IPv4 and
    // then one IPv6. In Names only the lowest bit of the flags byte says whether an IPv6 address
    // follows: FE has it clear, 01 and FF have it set, and the other bits are ignored.
    const Case cases[] = {
        {"open", framed(1, concat({ctun0, v4_1, v6_1, hex("05 00")})),  // name, v4, v6, mtu 1280
         Request{Request::Open{DeviceSpec{"ctun0", v6("fd12:3456:789a::1"), v4("198.18.0.1"), 1280}}}},
        {"open, values unchecked", framed(1, concat({hex("00"), hex("0A 00 00 01"), Bytes(16, 0), hex("FF FF")})),
         Request{Request::Open{DeviceSpec{"", v6("::"), v4("10.0.0.1"), 65535}}}},
        {"routes, none", framed(2, concat({ctun0, hex("00 00 00 00")})), Request{Request::Routes{"ctun0", {}}}},
        {"routes", framed(2, concat({ctun0, hex("00 02 00 01"), v4_1, hex("C6 13 FF FF"), v6_1})),
         Request{Request::Routes{"ctun0", {{v4("198.18.0.1"), v4("198.19.255.255")}, {v6("fd12:3456:789a::1")}}}}},
        {"close, empty name", framed(3, hex("00")), Request{Request::Close{""}}},
        {"close, non-ASCII name", framed(3, hex("02 C3 A9")), Request{Request::Close{"\xc3\xa9"}}},
        {"names, none", framed(4, hex("00 00")), Request{Request::Names{}}},
        {"names, flags",
         framed(4, concat({hex("00 03"), hex("01 61 01 62 FE"), v4_1,     // a.b, 0xFE: no v6
                           hex("01 63 00 01"), v4_1, v6_1,                // c., 0x01: v6
                           hex("00 00 FF"), hex("C6 12 00 02"), v6_1})),  // 0xFF: v6
         Request{Request::Names{{
             {"a", "b", v4("198.18.0.1"), std::nullopt},
             {"c", "", v4("198.18.0.1"), v6("fd12:3456:789a::1")},
             {"", "", v4("198.18.0.2"), v6("fd12:3456:789a::1")},
         }}}},
        {"list", framed(5, {}), Request{Request::List{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.message), c.expected) << c.what;
}

// The largest counts that must still pass. The error table below holds the nearest counts that
// must not: 2001 routes and 257 names.
TEST(Decode, Limits) {
    const Bytes ctun0 = hex("05 63 74 75 6E 30");
    // 2000 routes in all decode.
    auto routes = decoded(framed(
        2, concat({ctun0, hex("03 E8 03 E8"), repeat(hex("C6 12 00 01"), 1000), repeat(Bytes(16, 0xFD), 1000)})));
    // This refers into the decoded request, which has to stay alive as long as r is used. If
    // decoding failed, the default request holds Open and std::get throws.
    const auto& r = std::get<Request::Routes>(routes.value);
    EXPECT_EQ(r.routes.v4.size(), 1000u);
    EXPECT_EQ(r.routes.v6.size(), 1000u);
    // 256 names decode.
    auto names = decoded(framed(4, concat({hex("01 00"), repeat(hex("01 61 01 62 00 C6 12 00 01"), 256)})));
    EXPECT_EQ(std::get<Request::Names>(names.value).entries.size(), 256u);
}

// Each expected text also fixes the order of the checks, because several messages are wrong in
// more than one way and must report the first fault found.
TEST(Decode, EveryErrorWithItsText) {
    const Bytes ctun0 = hex("05 63 74 75 6E 30");
    const Bytes v4_1 = hex("C6 12 00 01");
    const Bytes v6_1(16, 0xFD);
    constexpr const char* SHORT = "a message is shorter than its header";
    constexpr const char* VERSION_TEXT = "a message has another version";
    constexpr const char* LENGTH = "a message's length is not its header's count";
    constexpr const char* KIND = "a request has an unknown kind";
    constexpr const char* INSIDE = "a message ends inside a field";
    constexpr const char* UTF8 = "a name is not UTF-8";
    constexpr const char* ROUTES = "a request names more than ROUTES_MAX routes";
    constexpr const char* NAMES = "a request names more than NAMES_MAX names";
    constexpr const char* AFTER = "a message has bytes after its last field";
    struct Case {
        const char* what;
        Bytes message;
        const char* expected;
    };
    // Version is judged before length and kind: 02 09 00 05 is wrong in all three and reports the
    // version. The route counts are judged before an address is read: 03 E8 03 E9 asks for 1000 +
    // 1001 = 2001 routes and brings none, yet the limit is reported and not a cut field. The name
    // comes earlier still, so a bad name wins over bad counts. An IPv6 address sent with its flag
    // clear is not skipped but counts as bytes after the last field.
    const Case cases[] = {
        {"empty", {}, SHORT},
        {"three bytes", hex("01 03 00"), SHORT},
        {"version 0", hex("00 03 00 00"), VERSION_TEXT},
        {"version 2, bad kind and length", hex("02 09 00 05"), VERSION_TEXT},
        {"length one more", hex("01 03 00 07 05 63 74 75 6E 30"), LENGTH},
        {"length one less", hex("01 03 00 05 05 63 74 75 6E 30"), LENGTH},
        {"length big-endian", hex("01 03 06 00 05 63 74 75 6E 30"), LENGTH},
        {"kind 0", framed(0, ctun0), KIND},
        {"kind 6", framed(6, ctun0), KIND},
        {"list with a body", framed(5, ctun0), AFTER},
        {"reply kind", framed(0x82, {}), KIND},
        {"close without name", framed(3, {}), INSIDE},
        {"name cut", framed(3, hex("05 63 74 75 6E")), INSIDE},
        {"name not UTF-8", framed(3, hex("02 C3 28")), UTF8},
        {"name overlong NUL", framed(3, hex("02 C0 80")), UTF8},
        {"open, v4 cut", framed(1, concat({ctun0, hex("C6 12 00")})), INSIDE},
        {"open, v6 cut", framed(1, concat({ctun0, v4_1, Bytes(15, 0xFD)})), INSIDE},
        {"open, mtu cut", framed(1, concat({ctun0, v4_1, v6_1, hex("05")})), INSIDE},
        {"open, extra byte", framed(1, concat({ctun0, v4_1, v6_1, hex("05 00 00")})), AFTER},
        {"routes, count cut", framed(2, concat({ctun0, hex("00 01 00")})), INSIDE},
        {"routes over the limit before the addresses", framed(2, concat({ctun0, hex("03 E8 03 E9")})), ROUTES},
        {"routes, one count over the limit", framed(2, concat({ctun0, hex("07 D1 00 00")})), ROUTES},
        {"routes, counts beyond 65535 in sum", framed(2, concat({ctun0, hex("FF FF FF FF")})), ROUTES},
        {"routes, v4 cut", framed(2, concat({ctun0, hex("00 02 00 00"), v4_1})), INSIDE},
        {"routes, v6 cut", framed(2, concat({ctun0, hex("00 00 00 01"), Bytes(15, 0xFD)})), INSIDE},
        {"routes, extra byte", framed(2, concat({ctun0, hex("00 00 00 00 00")})), AFTER},
        {"routes, bad name first", framed(2, concat({hex("01 FF"), hex("FF FF FF FF")})), UTF8},
        {"close, extra byte", framed(3, concat({ctun0, hex("00")})), AFTER},
        {"names, count cut", framed(4, hex("00")), INSIDE},
        {"names, 257", framed(4, hex("01 01")), NAMES},
        {"names, 65535", framed(4, hex("FF FF")), NAMES},
        {"names, fewer entries than counted", framed(4, concat({hex("00 02 01 61 01 62 00"), v4_1})), INSIDE},
        {"names, flagged v6 missing", framed(4, concat({hex("00 01 01 61 01 62 01"), v4_1})), INSIDE},
        {"names, second label not UTF-8", framed(4, concat({hex("00 01 01 61 01 80 00"), v4_1})), UTF8},
        {"names, flags missing", framed(4, hex("00 01 01 61 01 62")), INSIDE},
        {"names, extra byte", framed(4, hex("00 00 00")), AFTER},
        {"names, v6 with flag 0 is extra", framed(4, concat({hex("00 01 01 61 01 62 00"), v4_1, v6_1})), AFTER},
    };
    for (const auto& c : cases) {
        auto r = Request::decode(c.message);
        // The error may be read only after a failure, so this is an ASSERT: one wrongly accepted
        // message ends the whole test, and later cases do not run.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, Kind::InvalidData) << c.what;
        EXPECT_EQ(r.error().text, c.expected) << c.what;
        EXPECT_FALSE(r.error().held) << c.what;
    }
}

// unframe checks the header and splits the message, nothing more. The body here is two bytes, one
// too many for a Named reply, and still comes back whole.
TEST(Unframe, KindAndBody) {
    const Bytes message = hex("01 85 00 02 AA BB");
    auto f = unframe(message);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 0x85);
    EXPECT_EQ(Bytes(f->body.begin(), f->body.end()), hex("AA BB"));
}

TEST(Encode, Replies) {
    struct Case {
        const char* what;
        Reply reply;
        Bytes expected;
    };
    // The two-address-family case adds up to 4 bytes of counts, 2 * 4 of IPv4 and 16 of IPv6, 28
    // in all, hence 00 1C. A refusal's text has no length of its own: with "no" the body is 3
    // bytes, one for the code and two for the text.
    const Case cases[] = {
        {"created with v6", Reply{Reply::Created{true}}, hex("01 81 00 01 01")},
        {"created without", Reply{Reply::Created{false}}, hex("01 81 00 01 00")},
        {"named false", Reply{Reply::Named{false}}, hex("01 85 00 01 00")},
        {"held, empty", Reply{Reply::Held{}}, hex("01 84 00 04 00 00 00 00")},
        {"held, both", Reply{Reply::Held{Held{{v4("198.18.0.7"), v4("198.19.0.1")}, {v6("fd00::1")}}}},
         hex("01 84 00 1C 00 02 00 01 C6 12 00 07 C6 13 00 01 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01")},
        {"refused", Reply{Reply::Refused{Kind::NotFound, "no"}}, hex("01 83 00 03 04 6E 6F")},
        {"refused, empty text", Reply{Reply::Refused{Kind::InvalidData, ""}}, hex("01 83 00 01 00")},
    };
    for (const auto& c : cases) EXPECT_EQ(Reply::encode(c.reply), c.expected) << c.what;
}

TEST(Encode, RefusalCodes) {
    struct Case {
        Kind kind;
        std::uint8_t code;
    };
    // Kinds without a code of their own are all sent as 0, so the client cannot tell them apart
    // and sees Other. A kind that gains a code in refusal_byte needs its row changed here.
    const Case cases[] = {
        {Kind::InvalidInput, 1}, {Kind::AlreadyExists, 2}, {Kind::PermissionDenied, 3}, {Kind::NotFound, 4},
        {Kind::TimedOut, 5},     {Kind::Unsupported, 6},   {Kind::InvalidData, 0},      {Kind::Other, 0},
        {Kind::AddrInUse, 0},    {Kind::WouldBlock, 0},    {Kind::UnexpectedEof, 0},    {Kind::ConnectionRefused, 0},
    };
    for (const auto& c : cases) {
        const Bytes b = Reply::encode(Reply{Reply::Refused{c.kind, "x"}});
        // Four header bytes, the code and the one letter. It is an ASSERT so that the index 4
        // below is within the message.
        ASSERT_EQ(b.size(), 6u);
        EXPECT_EQ(b[4], c.code) << describe(c.kind);
    }
}

TEST(Encode, RefusalTextIsCutOnACharacterBoundary) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t sent;
    };
    // A character that would cross byte 400 is dropped whole. 399 letters and a two-byte character
    // make 401 bytes, and cutting at 400 would split the character, so 399 are sent. With 398
    // letters the same character ends exactly at 400 and stays, and only the "b" is lost.
    const Case cases[] = {
        {"400 ASCII", std::string(400, 'a'), 400},
        {"401 ASCII", std::string(401, 'a'), 400},
        {"two-byte character at 400 and 401", std::string(399, 'a') + "\xc3\xa9", 399},
        {"two-byte character at 399 and 400", std::string(398, 'a') + "\xc3\xa9" + "b", 400},
        {"three-byte character across 400", std::string(398, 'a') + "\xe2\x82\xac", 398},
        {"four-byte character across 400", std::string(397, 'a') + "\xf0\x9f\x98\x80", 397},
        {"long", std::string(5000, 'z'), 400},
    };
    for (const auto& c : cases) {
        const Bytes b = Reply::encode(Reply{Reply::Refused{Kind::InvalidInput, c.text}});
        // The text starts at offset 5, after the four header bytes and the code.
        ASSERT_EQ(b.size(), 5 + c.sent) << c.what;
        EXPECT_EQ(std::string(b.begin() + 5, b.end()), c.text.substr(0, c.sent)) << c.what;
        // The header must count the text as cut, plus the code byte: for 400 bytes sent it holds
        // 401, which is 01 91.
        EXPECT_EQ((std::size_t{b[2]} << 8) | b[3], 1 + c.sent) << c.what;
    }
}

TEST(ClientDirection, RequestsRoundTrip) {
    // The values cover both optional shapes of a name entry, with and without IPv6, and the empty
    // set of names, which has to survive as an empty list.
    const Request requests[] = {
        Request{Request::Open{DeviceSpec{"ctun0", v6("fd00::1"), v4("198.18.0.1"), 1280}}},
        Request{Request::Routes{"ctun1", {{v4("198.18.0.2")}, {v6("fd00::2"), v6("fd00::3")}}}},
        Request{Request::Close{"ctunabc123def45"}},
        Request{
            Request::Names{{{"a", "b", v4("198.18.0.1"), std::nullopt}, {"c", "d", v4("198.18.0.2"), v6("fd00::9")}}}},
        Request{Request::Names{}},
        Request{Request::List{}},
    };
    for (const auto& r : requests) {
        auto bytes = Request::encode(r);
        // The encoded bytes exist only on success, so this has to hold before they are
        // dereferenced.
        ASSERT_TRUE(bytes);
        EXPECT_EQ(decoded(*bytes), r);
    }
}

TEST(ClientDirection, RequestsTheFormatCannotCarry) {
    // 255 is the largest value of the one-byte name length. 256 must fail and not wrap to 0, while
    // 255 itself, checked below, still encodes.
    auto long_name = Request::encode(Request{Request::Close{std::string(256, 'a')}});
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().kind, Kind::InvalidInput);
    EXPECT_EQ(long_name.error().text, "a name is longer than 255 bytes");
    EXPECT_TRUE(Request::encode(Request{Request::Close{std::string(255, 'a')}}));
    // 65536 is one more than the two-byte count can hold. The addresses would also overflow the
    // body, but the list error is the one expected.
    auto long_list = Request::encode(Request{Request::Routes{"ctun0", {std::vector<Ipv4>(65536), {}}}});
    ASSERT_FALSE(long_list);
    EXPECT_EQ(long_list.error().text, "a list is longer than 65535");
    // Here the count fits and the body does not: 4096 IPv6 addresses take 4096 * 16 = 65536 bytes
    // before the name and counts are added. The decoder's limit of 2000 routes plays no part in
    // encoding.
    auto long_body = Request::encode(Request{Request::Routes{"ctun0", {{}, std::vector<Ipv6>(4096)}}});
    ASSERT_FALSE(long_body);
    EXPECT_EQ(long_body.error().text, "a message body is longer than 65535 bytes");
}

TEST(ClientDirection, RepliesRoundTrip) {
    // The refusal uses a kind with its own code, since others come back as Other and would not
    // compare equal. The large uid, connection and name count need the full width of their fields,
    // so a field cut short on the way would show.
    const Reply replies[] = {
        Reply{Reply::Created{true}},
        Reply{Reply::Done{}},
        Reply{Reply::Refused{Kind::PermissionDenied, "Too many devices"}},
        Reply{Reply::Held{Held{{v4("198.18.0.7")}, {v6("fd00::7")}}}},
        Reply{Reply::Named{false}},
        Reply{Reply::Listed{}},
        Reply{Reply::Listed{true,
                            true,
                            3,
                            {{"ctun0", 4000, 7, v4("198.18.0.1"), v6("fd00::1"), 1280, true, Mark::Nft, 2, 1, 1},
                             {"ctunabc123def45", 0xFFFFFFFF, 0x1234567890ABCDEF, v4("198.19.255.254"), v6("fdff::ffff"),
                              1280, false, Mark::Iptables, 2000, 0, 65535}}}},
        Reply{
            Reply::Listed{false,
                          false,
                          0,
                          {{"ctun1", 4001, 1, v4("198.18.0.2"), v6("fd00::2"), 1280, false, Mark::None, 0, 0, 0},
                           {"ctun2", 4001, 1, v4("198.18.0.3"), v6("fd00::3"), 1280, true, Mark::Firewalld, 0, 0, 0}}}},
    };
    for (const auto& r : replies) {
        auto back = Reply::decode(Reply::encode(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
    // Code 0 and codes this side does not know come back as Other.
    EXPECT_EQ(Reply::decode(hex("01 83 00 02 09 61")).value(), (Reply{Reply::Refused{Kind::Other, "a"}}));
    // A body of only the code byte is valid and gives an empty text.
    EXPECT_EQ(Reply::decode(hex("01 83 00 01 00")).value(), (Reply{Reply::Refused{Kind::Other, ""}}));
}

// Every user at their 8 devices over the 64 connections, each name as long as
// a device name gets: one message still holds them all.
TEST(ClientDirection, ListedAtTheTableLimitsFitsOneMessage) {
    Reply::Listed listed{true, true, 65535, {}};
    // The eleven padded digits after "ctun" make every name 15 bytes long. Dividing by 8 gives
    // each run of eight devices one uid and one connection, 64 of each.
    for (std::uint32_t i = 0; i < 512; ++i)
        listed.devices.push_back({fmt::format("ctun{:011}", i), 4000 + i / 8, 1000000 + i / 8, v4("198.18.0.1"),
                                  v6("fd00::1"), 1280, true, Mark::Iptables, 1000, 1000, 256});
    const Bytes bytes = Reply::encode(Reply{listed});
    // Header 4, then 5 bytes ahead of the devices. A device takes 16 for its name with the length
    // byte, 4 uid, 8 connection, 4 IPv4, 16 IPv6, 2 MTU, 1 IPv6 flag, 1 mark and 6 for three
    // counts: 58. The total is 29705. A new field in Device changes this sum.
    EXPECT_EQ(bytes.size(), 4 + 5 + 512 * 58u);
    EXPECT_LE(bytes.size(), 36000u);
    EXPECT_EQ(Reply::decode(bytes).value(), Reply{listed});
}

// A firewall mark of a backend this side does not know decodes as it came.
TEST(ClientDirection, AnUnknownFirewallMarkIsKeptNotRefused) {
    // The first five bytes end in a device count of 1. The 35 zeros are an empty name's length
    // byte and the 34 bytes from uid to MTU. Then come the IPv6 flag 00, the mark 04 and three
    // zero counts.
    auto r = Reply::decode(framed(0x86, concat({hex("00 00 00 00 01"), Bytes(35, 0), hex("00 04"), Bytes(6, 0)})));
    ASSERT_TRUE(r) << r.error().text;
    const auto& listed = std::get<Reply::Listed>(r->value);
    ASSERT_EQ(listed.devices.size(), 1u);
    // 4 is one past Iptables, the last mark with a name, so mark_known must say no while the value
    // itself is kept.
    EXPECT_EQ(static_cast<int>(listed.devices[0].mark), 4);
    EXPECT_FALSE(mark_known(listed.devices[0].mark));
    EXPECT_TRUE(mark_known(Mark::Iptables));
}

TEST(ClientDirection, BadReplies) {
    struct Case {
        Bytes message;
        const char* expected;
    };
    // 87 is one past the last reply kind, and 03 is a request's kind, which the reply decoder must
    // not accept. The first Listed case is one byte short of its fixed five. The Held case counts
    // one IPv4 address and brings none.
    const Case cases[] = {
        {hex("01 82"), "a message is shorter than its header"},
        {hex("01 87 00 00"), "a reply has an unknown kind"},
        {hex("01 86 00 04 00 00 00 00"), "a message ends inside a field"},
        // One device announced, none there.
        {hex("01 86 00 05 00 00 00 00 01"), "a message ends inside a field"},
        {hex("01 03 00 00"), "a reply has an unknown kind"},
        {hex("01 81 00 00"), "a message ends inside a field"},
        {hex("01 83 00 00"), "a message ends inside a field"},
        {hex("01 84 00 04 00 01 00 00"), "a message ends inside a field"},
        {hex("01 82 00 01 00"), "a message has bytes after its last field"},
        {hex("01 85 00 02 01 01"), "a message has bytes after its last field"},
    };
    for (const auto& c : cases) {
        auto r = Reply::decode(c.message);
        // These cases have no label, so the expected text serves as one.
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(r.error().kind, Kind::InvalidData);
        EXPECT_EQ(r.error().text, c.expected);
    }
}

}  // namespace
}  // namespace tunnel::wire
