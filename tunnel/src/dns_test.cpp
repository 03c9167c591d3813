/*
 * Compares respond with hand-written wire messages: each table row holds a query and the exact
 * bytes due back, or nothing where silence is expected. Rows are joined from shared pieces
 * (headers, names, question tails, records), so a reply row repeats its query's question bytes and
 * thereby checks the echo. The pieces are namespace-scope constants initialised from top to
 * bottom, so each must stand above whatever is built from it. The same table supplies the seeds of
 * the fuzz target, and one more test checks that Cursor hands out labels as views into the
 * message.
 */
#include "dns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace tunnel::dns {
namespace {

// The parts are typed as Bytes, so a row can mix named constants with bare brace lists; {0} as a
// part is a single zero byte, which is the root name.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A label of n bytes 'x', with its length byte.
Bytes label(std::size_t n) {
    // The length is not limited to the 63 bytes a DNS label may have: label(64) starts with 0x40,
    // which is how the table builds a name that must be rejected. The cast is needed because a
    // size_t does not narrow to a byte inside braces.
    Bytes out{static_cast<std::uint8_t>(n)};
    out.insert(out.end(), n, 'x');
    return out;
}

// Used for names with many labels and for runs of records; the header counts are not adjusted, so
// a row has to write the matching number itself.
Bytes repeat(const Bytes& part, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The two entries differ on purpose: the first has no IPv6 address, so an AAAA query for it finds
// the name but no record, while the second can answer both types. Keys are lower case, dotted and
// without a final dot, unlike the length-prefixed names in the messages.
const Zone ZONE = {
    {"a.b.corvane", Addrs{Ipv4{{198, 18, 0, 1}}, std::nullopt}},
    {"c.d.corvane", Addrs{Ipv4{{198, 18, 0, 2}}, Ipv6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}},
};

// Headers: ID 0x1234, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT.
const Bytes QUERY = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};       // RD, one question
// The last count only promises one additional record. The row must append it after the question,
// and it need not be an OPT; leaving it out is a FORMERR case of its own.
const Bytes QUERY_OPT = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};   // RD, one question, one additional
// 0x85 is 0x80 (QR) plus 0x04 (AA) plus 0x01 (RD). RD comes from the query: the row that clears it
// expects 0x84.
const Bytes ANSWER = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};      // QR AA RD, one answer
const Bytes ANSWER_OPT = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 1, 0, 0, 0, 1};  // the same with the OPT record
// A known name without a record of the asked type gets no SOA either, so all three record counts
// stay 0.
const Bytes EMPTY = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};       // QR AA RD, NOERROR, no records
// The low four bits of the fourth byte are the RCODE, here 3. The authority count of 1 stands for
// the SOA that each row appends.
const Bytes NXDOMAIN = {0x12, 0x34, 0x85, 0x03, 0, 1, 0, 0, 0, 1, 0, 0};    // QR AA RD NXDOMAIN, one authority
const Bytes NXDOMAIN_OPT = {0x12, 0x34, 0x85, 0x03, 0, 1, 0, 0, 0, 1, 0, 1};
// 0x81 instead of 0x85: AA stays clear because the question lies outside what this responder
// speaks for. The question is still echoed, so QDCOUNT is 1.
const Bytes REFUSED = {0x12, 0x34, 0x81, 0x05, 0, 1, 0, 0, 0, 0, 0, 0};  // QR RD REFUSED, no AA
// QDCOUNT is 0 even if the query announced a question, since a malformed question cannot be echoed
// reliably.
const Bytes FORMERR = {0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};  // QR RD FORMERR, header only

// Names.
const Bytes AB = {1, 'a', 1, 'b', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
// The lookup must ignore case while the echo keeps it, so this name appears unchanged in the
// expected reply.
const Bytes AB_UPPER = {1, 'A', 1, 'B', 7, 'C', 'O', 'R', 'V', 'A', 'N', 'E', 0};
const Bytes CD = {1, 'c', 1, 'd', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
const Bytes XY = {1, 'x', 1, 'y', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
const Bytes B = {1, 'b', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
const Bytes ABC = {1, 'a', 1, 'b', 1, 'c', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
const Bytes CORVANE = {7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
// Has no closing zero byte, so another label can follow; with "com" behind it, it shows that
// corvane counts only as the last label.
const Bytes CORVANE_LABEL = {7, 'c', 'o', 'r', 'v', 'a', 'n', 'e'};
const Bytes EXAMPLE_COM = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

// QTYPE, QCLASS.
const Bytes A_IN = {0, 1, 0, 1};
const Bytes AAAA_IN = {0, 28, 0, 1};
const Bytes MX_IN = {0, 15, 0, 1};
const Bytes ANY_IN = {0, 255, 0, 1};
const Bytes SOA_IN = {0, 6, 0, 1};
const Bytes A_CH = {0, 1, 0, 3};

// Answers: pointer to the question name, TYPE, CLASS IN, TTL 5, RDLENGTH, address.
const Bytes A_198_18_0_1 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 198, 18, 0, 1};
// The pointer 0xc00c means offset 12, directly after the 12-byte header, where the question name
// begins. The answer records therefore fit behind a question name of any length.
const Bytes A_198_18_0_2 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 198, 18, 0, 2};
const Bytes AAAA_FD00_2 = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 5, 0, 16,  //
                           0xfd, 0,    0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 2};

// RDLENGTH 52 is 12 bytes for ns.corvane., 11 + 9 for hostmaster.corvane. and 20 for five 32-bit
// numbers. Names are written out in full, so the 71-byte record is the same behind any question.
// With the longest name and an OPT the reply is 12 + 255 + 4 + 71 + 11 = 353 bytes.
const Bytes SOA = {
    7,  'c', 'o',  'r',  'v', 'a', 'n',  'e',  0,                     // owner corvane.
    0,  6,   0,    1,                                                 // SOA, IN
    0,  0,   0,    5,    0,   52,                                     // TTL 5, RDLENGTH 52
    2,  'n', 's',  7,    'c', 'o', 'r',  'v',  'a', 'n', 'e',  0,     // ns.corvane.
    10, 'h', 'o',  's',  't', 'm', 'a',  's',  't', 'e', 'r',         // hostmaster
    7,  'c', 'o',  'r',  'v', 'a', 'n',  'e',  0,                     // .corvane.
    0,  0,   0,    1,    0,   0,   0x0e, 0x10, 0,   0,   0x02, 0x58,  // SERIAL 1, REFRESH 3600, RETRY 600
    0,  1,   0x51, 0x80, 0,   0,   0,    5,                           // EXPIRE 86400, MINIMUM 5
};

// Additional records: root owner, OPT, payload size, extended RCODE, version, flags, RDLENGTH.
const Bytes OPT_V0 = {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};  // 4096 bytes, DO set
// Differs from version 0 in the seventh byte, which alone must turn an otherwise good query into
// BADVERS.
const Bytes OPT_V1 = {0, 0, 41, 0x10, 0x00, 0, 1, 0, 0, 0, 0};
// RDLENGTH 8 is the option code (2 bytes), its length (2) and 4 data bytes. The reader has to step
// over them, and the reply does not repeat them.
const Bytes OPT_V0_OPTION = {0, 0,  41, 0x04, 0xd0, 0, 0, 0, 0, 0, 8,  // one cookie-like option
                             0, 10, 0,  4,    1,    2, 3, 4};
// Expected whatever payload size, DO bit or options the query's OPT carried: the reply states its
// own values.
const Bytes OPT_REPLY = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};    // 1232 bytes, version 0
// The extended RCODE is the upper part of a 12-bit code: 1 * 16 + 0 from the header gives 16,
// BADVERS. This is why the header of those replies shows RCODE 0.
const Bytes OPT_BADVERS = {0, 0, 41, 0x04, 0xd0, 1, 0, 0, 0, 0, 0};  // extended RCODE 1
// A non-OPT record (a.b.corvane TXT IN, TTL 0) with 3 bytes of data.
const Bytes TXT = cat({AB, {0, 16, 0, 1, 0, 0, 0, 0, 0, 3, 2, 'h', 'i'}});

// A reply of nullopt means that nothing may be sent, which is not the same as an empty message.
// The text in what is printed on a mismatch to identify the row.
struct Case {
    const char* what;
    Bytes query;
    std::optional<Bytes> reply;
};

// Limits come in pairs, one row at the limit and one just past it: labels of 63 and 64 bytes, 32
// and 33 labels, 8 and 9 additional records, names of 255 and 256 bytes (3 * 64 + 54 + 9 = 255).
// Other rows fix which check wins: QR silences even a bare header, an unknown opcode beats a bad
// QDCOUNT, a second OPT beats a wrong version, and a wrong version beats REFUSED.
const Case CASES[] = {
    // No reply.
    {"empty message", {}, std::nullopt},
    {"11-byte message", {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0}, std::nullopt},
    {"QR set", cat({{0x12, 0x34, 0x81, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, AB, A_IN}), std::nullopt},
    {"QR set on a bare header", {0x12, 0x34, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},

    // NOTIMP keeps the opcode and RD.
    {"opcode 2 with RD", cat({{0x12, 0x34, 0x11, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, AB, A_IN}),
     Bytes{0x12, 0x34, 0x91, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"opcode 15 without RD, bare header", Bytes{0xab, 0xcd, 0x78, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
     Bytes{0xab, 0xcd, 0xf8, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}},

    // FORMERR: header only, RD kept.
    {"QDCOUNT 2", cat({{0x12, 0x34, 0x01, 0x00, 0, 2, 0, 0, 0, 0, 0, 0}, AB, A_IN, AB, A_IN}), FORMERR},
    {"QDCOUNT 0", Bytes{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, FORMERR},
    {"ANCOUNT 1", cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 1, 0, 0, 0, 0}, AB, A_IN, TXT}), FORMERR},
    {"NSCOUNT 1", cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 1, 0, 0}, AB, A_IN, TXT}), FORMERR},
    {"ARCOUNT 9", cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 9}, AB, A_IN, repeat(TXT, 9)}), FORMERR},
    {"FORMERR without RD", Bytes{0x12, 0x34, 0x00, 0x00, 0, 2, 0, 0, 0, 0, 0, 0},
     Bytes{0x12, 0x34, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"header only", QUERY, FORMERR},
    {"compression pointer as the question name", cat({QUERY, {0xc0, 0x0c}, A_IN}), FORMERR},
    {"compression pointer after a label", cat({QUERY, {1, 'a', 0xc0, 0x0c}, A_IN}), FORMERR},
    {"label of 64 bytes", cat({QUERY, label(64), CORVANE, A_IN}), FORMERR},
    {"33 labels", cat({QUERY, repeat({1, 'a'}, 32), CORVANE, A_IN}), FORMERR},
    {"name of 256 bytes on the wire", cat({QUERY, label(63), label(63), label(63), label(54), CORVANE, A_IN}), FORMERR},
    {"name without its zero byte", cat({QUERY, {1, 'a', 1, 'b', 7, 'c', 'o', 'r', 'v', 'a', 'n', 'e'}}), FORMERR},
    {"label longer than the message", cat({QUERY, {9, 'a', 'b'}}), FORMERR},
    {"QCLASS cut short", cat({QUERY, AB, {0, 1, 0}}), FORMERR},
    {"two OPT records", cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 2}, AB, A_IN, OPT_V0, OPT_V0}), FORMERR},
    {"two OPT records, the second of version 1",
     cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 2}, AB, A_IN, OPT_V0, OPT_V1}), FORMERR},
    {"ARCOUNT 1 and no record", cat({QUERY_OPT, AB, A_IN}), FORMERR},
    {"additional record data cut short", cat({QUERY_OPT, AB, A_IN, {0, 0, 41, 4, 0xd0, 0, 0, 0, 0, 0, 4, 1, 2}}),
     FORMERR},
    {"additional record with a compressed owner",
     cat({QUERY_OPT, AB, A_IN, {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}), FORMERR},

    // BADVERS, whatever the name, with the question echoed.
    {"OPT version 1", cat({QUERY_OPT, EXAMPLE_COM, A_IN, OPT_V1}),
     cat({{0x12, 0x34, 0x81, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}, EXAMPLE_COM, A_IN, OPT_BADVERS})},
    {"OPT version 1 for a name in the zone", cat({QUERY_OPT, AB, A_IN, OPT_V1}),
     cat({{0x12, 0x34, 0x81, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}, AB, A_IN, OPT_BADVERS})},

    // REFUSED: outside the domain or the class.
    {"example.com", cat({QUERY, EXAMPLE_COM, A_IN}), cat({REFUSED, EXAMPLE_COM, A_IN})},
    {"class CH", cat({QUERY, AB, A_CH}), cat({REFUSED, AB, A_CH})},
    {"the root", cat({QUERY, {0}, A_IN}), cat({REFUSED, {0}, A_IN})},
    {"last label corvanex", cat({QUERY, {8, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 'x', 0}, A_IN}),
     cat({REFUSED, {8, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 'x', 0}, A_IN})},
    {"corvane not last", cat({QUERY, CORVANE_LABEL, {3, 'c', 'o', 'm', 0}, A_IN}),
     cat({REFUSED, CORVANE_LABEL, {3, 'c', 'o', 'm', 0}, A_IN})},
    {"example.com with OPT", cat({QUERY_OPT, EXAMPLE_COM, A_IN, OPT_V0}),
     cat({{0x12, 0x34, 0x81, 0x05, 0, 1, 0, 0, 0, 0, 0, 1}, EXAMPLE_COM, A_IN, OPT_REPLY})},

    // Answers.
    {"a.b.corvane A", cat({QUERY, AB, A_IN}), cat({ANSWER, AB, A_IN, A_198_18_0_1})},
    {"A.B.CORVANE A echoed as sent", cat({QUERY, AB_UPPER, A_IN}), cat({ANSWER, AB_UPPER, A_IN, A_198_18_0_1})},
    {"c.d.corvane A", cat({QUERY, CD, A_IN}), cat({ANSWER, CD, A_IN, A_198_18_0_2})},
    {"c.d.corvane AAAA", cat({QUERY, CD, AAAA_IN}), cat({ANSWER, CD, AAAA_IN, AAAA_FD00_2})},
    {"RD clear", cat({{0x12, 0x34, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, AB, A_IN}),
     cat({{0x12, 0x34, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0}, AB, A_IN, A_198_18_0_1})},
    {"TC, RA, Z, AD and CD of the query dropped", cat({{0x12, 0x34, 0x03, 0xf0, 0, 1, 0, 0, 0, 0, 0, 0}, AB, A_IN}),
     cat({ANSWER, AB, A_IN, A_198_18_0_1})},
    {"OPT version 0", cat({QUERY_OPT, AB, A_IN, OPT_V0}), cat({ANSWER_OPT, AB, A_IN, A_198_18_0_1, OPT_REPLY})},
    {"OPT with an option", cat({QUERY_OPT, AB, A_IN, OPT_V0_OPTION}),
     cat({ANSWER_OPT, AB, A_IN, A_198_18_0_1, OPT_REPLY})},
    {"other additional record skipped", cat({QUERY_OPT, AB, A_IN, TXT}), cat({ANSWER, AB, A_IN, A_198_18_0_1})},
    {"eight additional records",
     cat({{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 8}, AB, A_IN, repeat(TXT, 7), OPT_V0}),
     cat({ANSWER_OPT, AB, A_IN, A_198_18_0_1, OPT_REPLY})},
    {"bytes after the last record ignored", cat({QUERY, AB, A_IN, {1, 2, 3}}), cat({ANSWER, AB, A_IN, A_198_18_0_1})},

    // Empty NOERROR: in the zone, nothing of that type.
    {"a.b.corvane AAAA without v6", cat({QUERY, AB, AAAA_IN}), cat({EMPTY, AB, AAAA_IN})},
    {"a.b.corvane MX", cat({QUERY, AB, MX_IN}), cat({EMPTY, AB, MX_IN})},
    {"a.b.corvane ANY", cat({QUERY, AB, ANY_IN}), cat({EMPTY, AB, ANY_IN})},

    // NXDOMAIN with the SOA.
    {"x.y.corvane", cat({QUERY, XY, A_IN}), cat({NXDOMAIN, XY, A_IN, SOA})},
    {"x.y.corvane with OPT", cat({QUERY_OPT, XY, A_IN, OPT_V0}), cat({NXDOMAIN_OPT, XY, A_IN, SOA, OPT_REPLY})},
    {"corvane last of 2 labels", cat({QUERY, B, A_IN}), cat({NXDOMAIN, B, A_IN, SOA})},
    {"corvane last of 4 labels", cat({QUERY, ABC, A_IN}), cat({NXDOMAIN, ABC, A_IN, SOA})},
    {"the apex, SOA", cat({QUERY, CORVANE, SOA_IN}), cat({NXDOMAIN, CORVANE, SOA_IN, SOA})},
    {"label of 63 bytes", cat({QUERY, label(63), CORVANE, A_IN}), cat({NXDOMAIN, label(63), CORVANE, A_IN, SOA})},
    {"32 labels", cat({QUERY, repeat({1, 'a'}, 31), CORVANE, A_IN}),
     cat({NXDOMAIN, repeat({1, 'a'}, 31), CORVANE, A_IN, SOA})},
    {"name of 255 bytes on the wire", cat({QUERY, label(63), label(63), label(63), label(53), CORVANE, A_IN}),
     cat({NXDOMAIN, label(63), label(63), label(63), label(53), CORVANE, A_IN, SOA})},
    {"byte 0xe1 in a label", cat({QUERY, {1, 0xe1, 1, 'b'}, CORVANE, A_IN}),
     cat({NXDOMAIN, {1, 0xe1, 1, 'b'}, CORVANE, A_IN, SOA})},
    // One label "a.b" is not the two labels a and b.
    {"dot inside a label", cat({QUERY, {3, 'a', '.', 'b'}, CORVANE, A_IN}),
     cat({NXDOMAIN, {3, 'a', '.', 'b'}, CORVANE, A_IN, SOA})},
};

TEST(Respond, RepliesByteForByte) {
    for (const Case& c : CASES) {
        auto reply = respond(ZONE, c.query);
        // Must be an ASSERT: once both sides agree on having a value, the two dereferences below
        // are valid. It ends the test at the first disagreement, whereas differing bytes are
        // reported and the loop goes on to the next row.
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.what;
        if (reply) {
            EXPECT_EQ(*reply, *c.reply) << c.what;
        }
    }
}

// The domain does not depend on the zone's entries: with none at all, a name under corvane still
// gets NXDOMAIN and the SOA, not REFUSED.
TEST(Respond, EmptyZoneAnswersNothingFound) {
    EXPECT_EQ(respond(Zone{}, cat({QUERY, AB, A_IN})), cat({NXDOMAIN, AB, A_IN, SOA}));
}

TEST(Cursor, NameYieldsLabelsAsSlicesOfTheMessage) {
    // The stray byte in front exposes offsets counted from the start of the name instead of the
    // message, and the one behind exposes reading past the closing zero.
    const Bytes m = cat({{0xff}, AB, {0xee}});
    Cursor c(m);
    ASSERT_TRUE(c.take(1));
    auto labels = c.name();
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->count(), 3u);
    // Comparing addresses proves that the label is a view and not a copy. Offset 2 is the stray
    // byte plus the label's length byte. The message must therefore outlive the labels.
    EXPECT_EQ((*labels)[0].data(), m.data() + 2);
    EXPECT_EQ((*labels)[0].size(), 1u);
    EXPECT_EQ(std::string((*labels)[2].begin(), (*labels)[2].end()), "corvane");
    // 1 + 13 = 14, the position of the 0xee byte: the closing zero is consumed although it is not
    // counted as a label.
    EXPECT_EQ(c.pos(), 1 + AB.size());
}

// Writes every query of the table as a seed of the fuzz target, behind the
// zone prefix that the target reads first (one name of the zone above):
//   CORVANE_SEEDS=dir unit_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteFuzzSeeds'
TEST(Respond, DISABLED_WriteFuzzSeeds) {
    // Null when the variable is unset; the assertion then stops the test before a path is built
    // from it.
    const char* dir = std::getenv("CORVANE_SEEDS");
    ASSERT_TRUE(dir);
    // One name, 11 characters long, its 4 address bytes, and a flag of 0, so no IPv6 bytes follow.
    // The target stops reading the zone after these 18 bytes and takes the rest as the query; a
    // change to its input format needs the same change here.
    const Bytes zone = {1, 11, 'a', '.', 'b', '.', 'c', 'o', 'r', 'v', 'a', 'n', 'e', 198, 18, 0, 1, 0};
    int n = 0;
    for (const Case& c : CASES) {
        // Files are numbered from 1 in table order, so inserting a row shifts the names after it.
        // Binary mode keeps newline bytes in a message unchanged on every platform.
        std::ofstream out(std::filesystem::path(dir) / ("seed-" + std::to_string(++n)), std::ios::binary);
        // The first row has an empty query, so its seed is just the zone prefix.
        const Bytes seed = cat({zone, c.query});
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
}

}  // namespace
}  // namespace tunnel::dns
