#include "dbus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunnel::dbus {
namespace {

// polkit's return of CheckAuthorization, little-endian: authorized, no
// challenge, no details.
// clang-format off
const Bytes RETURN_YES = {
    'l', 2, 1, 1,                      // little-endian, method return, no reply expected, version 1
    16, 0, 0, 0,                       // body: 16 bytes
    7, 0, 0, 0,                        // serial 7
    37, 0, 0, 0,                       // header fields: 37 bytes
    5, 1, 'u', 0, 2, 0, 0, 0,          // REPLY_SERIAL u 2
    8, 1, 'g', 0,                      // SIGNATURE g
    9, '(', 'b', 'b', 'a', '{', 's', 's', '}', ')', 0,  // "(bba{ss})"
    0,                                 // to 8
    7, 1, 's', 0, 4, 0, 0, 0,          // SENDER s, 4 bytes
    ':', '1', '.', '5', 0,             // ":1.5"
    0, 0, 0,                           // header padded to 56
    1, 0, 0, 0,                        // authorized: true
    0, 0, 0, 0,                        // challenge: false
    0, 0, 0, 0,                        // details: an empty array of dict entries
    0, 0, 0, 0,                        // padded to the entries' alignment of 8
};
// clang-format on

TEST(DbusDecode, ReadsTheHeaderFieldsAndTheBody) {
    ASSERT_EQ(RETURN_YES.size(), 72u);
    const auto size = frame_size(RETURN_YES);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::optional<std::size_t>(72));
    auto m = decode(RETURN_YES);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->type, RETURN);
    EXPECT_EQ(m->serial, 7u);
    EXPECT_EQ(m->reply_serial, 2u);
    EXPECT_EQ(m->signature, "(bba{ss})");
    EXPECT_EQ(m->body, Bytes(RETURN_YES.begin() + 56, RETURN_YES.end()));
}

TEST(DbusDecode, RefusesWhatIsNoWholeMessage) {
    const std::string text = "the bus sent a message this helper does not read";
    auto with = [](std::size_t at, std::uint8_t value) {
        Bytes b = RETURN_YES;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"no endianness", with(0, 'x')},
        {"version 2", with(3, 2)},
        {"serial 0", with(8, 0)},
        {"a header field cut short", with(12, 36)},
        {"padding that is not zero", with(39, 1)},
        {"a header field of no complete type", with(26, 'a')},
        {"one byte short", Bytes(RETURN_YES.begin(), RETURN_YES.end() - 1)},
        {"longer than the largest message", with(6, 1)},
    };
    for (const auto& c : cases) {
        auto m = decode(c.bytes);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().text, text) << c.what;
    }
    const auto short_size = frame_size(Bytes(RETURN_YES.begin(), RETURN_YES.begin() + 15));
    ASSERT_TRUE(short_size);
    EXPECT_EQ(*short_size, std::optional<std::size_t>{});
}

TEST(DbusEncode, ACallDecodesBackWithItsFieldsAligned) {
    Writer body;
    body.string("x");
    const Call call{"org.freedesktop.PolicyKit1",
                    "/org/freedesktop/PolicyKit1/Authority",
                    "org.freedesktop.PolicyKit1.Authority",
                    "CheckAuthorization",
                    "s",
                    body.bytes()};
    const Bytes bytes = encode(call, 2);
    EXPECT_EQ(bytes[0], 'l');
    EXPECT_EQ(bytes[1], CALL);
    EXPECT_EQ((bytes.size() - body.bytes().size()) % 8, 0u);  // the body starts aligned to 8
    auto m = decode(bytes);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->serial, 2u);
    EXPECT_EQ(m->signature, "s");
    EXPECT_EQ(m->body, body.bytes());
    Reader r(m->body, false);
    EXPECT_EQ(r.string(), "x");
    EXPECT_TRUE(r.at_end());
}

TEST(DbusCompleteType, MeasuresTheFirstType) {
    struct Case {
        std::string_view signature;
        std::size_t length;
    };
    const Case cases[] = {
        {"s", 1},     {"ss", 1},
        {"a{sv}", 5}, {"(bba{ss})", 9},
        {"aai", 3},   {"v", 1},
        {"a{vs}", 0},  // a key must be basic
        {"a{s}", 0},  {"a{sss}", 0},
        {"()", 0},    {"(s", 0},
        {"a", 0},     {"", 0},
        {"z", 0},     {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"), 0},  // nested too deep
    };
    for (const auto& c : cases) EXPECT_EQ(complete_type(c.signature), c.length) << c.signature;
}

TEST(DbusReader, SkipsNestedValuesAndStopsAtTheirEnd) {
    Writer w;
    const auto entries = w.begin_array(8);
    w.align(8);
    w.string("pid");
    w.signature("u");
    w.u32(731);
    w.align(8);
    w.string("start-time");
    w.signature("t");
    w.u64(57383);
    w.end_array(entries);
    w.string("after");
    Reader r(w.bytes(), false);
    ASSERT_TRUE(r.skip("a{sv}"));
    EXPECT_EQ(r.string(), "after");
    EXPECT_TRUE(r.at_end());

    // An array whose length runs past the data.
    Bytes broken = w.bytes();
    broken[0] = 200;
    Reader b(broken, false);
    EXPECT_FALSE(b.skip("a{sv}"));
}

TEST(DbusReader, ReadsBigEndian) {
    const Bytes data = {0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 2};
    Reader r(data, true);
    EXPECT_EQ(r.boolean(), true);
    EXPECT_EQ(r.string(), "hi");
    EXPECT_EQ(r.boolean(), std::nullopt);  // 2 is no boolean
}

}  // namespace
}  // namespace tunnel::dbus
