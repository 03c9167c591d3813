#include "dns.hpp"

#include <cstring>

namespace tunnel::dns {

namespace {

constexpr std::uint16_t QR = 0x8000;
constexpr std::uint16_t OPCODE = 0x7800;
constexpr std::uint16_t AA = 0x0400;
constexpr std::uint16_t RD = 0x0100;

constexpr std::uint16_t RCODE_FORMERR = 1;
constexpr std::uint16_t RCODE_NXDOMAIN = 3;
constexpr std::uint16_t RCODE_NOTIMP = 4;
constexpr std::uint16_t RCODE_REFUSED = 5;

using names::DOMAIN;

// corvane. ns.corvane. hostmaster.corvane. written in full, never compressed.
constexpr std::uint8_t APEX[] = {7, 'c', 'o', 'r', 'v', 'a', 'n', 'e', 0};
constexpr std::uint8_t SOA_RDATA[] = {
    2,   'n', 's',  7,    'c', 'o', 'r', 'v', 'a', 'n', 'e', 0,                      // MNAME
    10,  'h', 'o',  's',  't', 'm', 'a', 's', 't', 'e', 'r', 7, 'c', 'o', 'r', 'v',  // RNAME
    'a', 'n', 'e',  0,                                                               //
    0,   0,   0,    1,                                                               // SERIAL 1
    0,   0,   0x0e, 0x10,                                                            // REFRESH 3600
    0,   0,   0x02, 0x58,                                                            // RETRY 600
    0,   1,   0x51, 0x80,                                                            // EXPIRE 86400
    0,   0,   0,    5,                                                               // MINIMUM 5
};
static_assert(sizeof(SOA_RDATA) == 52);

// Whether the name at `at` in `bytes` is DOMAIN alone, as one label and the root.
template <std::size_t N>
constexpr bool spells_domain(const std::uint8_t (&bytes)[N], std::size_t at) {
    if (at + DOMAIN.size() + 2 > N || bytes[at] != DOMAIN.size() || bytes[at + DOMAIN.size() + 1] != 0) return false;
    for (std::size_t i = 0; i < DOMAIN.size(); ++i)
        if (bytes[at + 1 + i] != static_cast<std::uint8_t>(DOMAIN[i])) return false;
    return true;
}
static_assert(spells_domain(APEX, 0) && sizeof(APEX) == DOMAIN.size() + 2);
static_assert(spells_domain(SOA_RDATA, 3));   // after "ns"
static_assert(spells_domain(SOA_RDATA, 23));  // after "hostmaster"

constexpr std::uint8_t fold(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

bool is_domain(ByteView label) {
    if (label.size() != DOMAIN.size()) return false;
    for (std::size_t i = 0; i < label.size(); ++i)
        if (fold(label[i]) != static_cast<std::uint8_t>(DOMAIN[i])) return false;
    return true;
}

// The zone key of a name: its labels folded to lower case and joined with
// dots, in `buffer`. Nothing for a name no zone entry can have: a byte of
// 128 or more, or a dot inside a label (which would pass for a label border).
std::optional<std::string_view> zone_key(const Labels& labels, std::array<char, NAME_WIRE_MAX>& buffer) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < labels.count(); ++i) {
        if (i > 0) buffer[n++] = '.';
        for (std::uint8_t b : labels[i]) {
            if (b >= 128 || b == '.') return std::nullopt;
            buffer[n++] = static_cast<char>(fold(b));
        }
    }
    return std::string_view(buffer.data(), n);
}

// The longest reply: the header, a question of 255 + 4 bytes, an AAAA answer,
// the SOA record and the OPT record. It fits the 512 bytes of a UDP message
// without EDNS (RFC 1035 §4.2.1), so no reply is ever truncated.
constexpr std::size_t REPLY_MAX = HEADER_LEN + NAME_WIRE_MAX + 4 + 28 + 71 + 11;
static_assert(REPLY_MAX <= 512);

// Builds a reply in place and hands it out with one allocation.
class ReplyWriter {
   public:
    void u8(std::uint8_t v) { out_[n_++] = v; }
    void u16be(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32be(std::uint32_t v) {
        u16be(static_cast<std::uint16_t>(v >> 16));
        u16be(static_cast<std::uint16_t>(v));
    }
    void bytes(ByteView b) {
        if (b.empty()) return;
        std::memcpy(out_.data() + n_, b.data(), b.size());
        n_ += b.size();
    }
    [[nodiscard]] Bytes take() const { return Bytes(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n_)); }

   private:
    std::array<std::uint8_t, REPLY_MAX> out_;
    std::size_t n_ = 0;
};

Bytes header_only(std::uint16_t id, std::uint16_t flags) {
    ByteWriter w(HEADER_LEN);
    w.u16be(id);
    w.u16be(flags);
    for (int i = 0; i < 4; ++i) w.u16be(0);
    return w.take();
}

struct Query {
    ByteView question;  // name, QTYPE and QCLASS as received
    Labels labels;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
    std::optional<std::uint8_t> edns_version;
};

// Everything after the header; nothing means FORMERR.
std::optional<Query> parse(ByteView m, std::uint16_t qdcount, std::uint16_t ancount, std::uint16_t nscount,
                           std::uint16_t arcount) {
    if (qdcount != 1 || ancount != 0 || nscount != 0 || arcount > ADDITIONAL_MAX) return std::nullopt;
    Cursor c(m);
    if (!c.seek(HEADER_LEN)) return std::nullopt;
    Query q;
    auto labels = c.name();
    if (!labels) return std::nullopt;
    q.labels = *labels;
    auto qtype = c.u16();
    auto qclass = c.u16();
    if (!qtype || !qclass) return std::nullopt;
    q.qtype = *qtype;
    q.qclass = *qclass;
    q.question = m.subspan(HEADER_LEN, c.pos() - HEADER_LEN);
    for (std::uint16_t i = 0; i < arcount; ++i) {
        if (!c.name()) return std::nullopt;
        auto type = c.u16();
        auto klass = c.u16();
        auto ttl = c.take(4);
        auto rdlength = c.u16();
        if (!type || !klass || !ttl || !rdlength || !c.take(*rdlength)) return std::nullopt;
        if (*type == TYPE_OPT) {
            // One OPT record at most; its version is the TTL's second byte (RFC 6891 §6.1.1, §6.1.3).
            if (q.edns_version) return std::nullopt;
            q.edns_version = (*ttl)[1];
        }
    }
    return q;
}

// What a parsed query gets: the flags of the reply, the address it answers
// with (empty for none), and which of the SOA and OPT records go with it.
struct Answer {
    std::uint16_t flags = 0;
    ByteView address;
    bool nxdomain = false;
    bool badvers = false;
};

// An unknown EDNS version gets BADVERS alone (RFC 6891 §6.1.3); a name outside the domain or a
// class other than IN is refused; inside, a name the zone lacks is NXDOMAIN,
// and a name it has answers A with its IPv4 address, AAAA with its IPv6 one
// if it has one, and any other type with no record.
Answer decide(const Zone& zone, const Query& q, std::uint16_t flags) {
    Answer a{flags, {}, false, q.edns_version && *q.edns_version != 0};
    if (a.badvers) return a;
    if (q.labels.count() == 0 || !is_domain(q.labels[q.labels.count() - 1]) || q.qclass != CLASS_IN) {
        a.flags |= RCODE_REFUSED;
        return a;
    }
    a.flags |= AA;
    std::array<char, NAME_WIRE_MAX> buffer;
    auto key = zone_key(q.labels, buffer);
    auto it = key ? zone.find(*key) : zone.end();
    if (it == zone.end()) {
        a.nxdomain = true;
        a.flags |= RCODE_NXDOMAIN;
        return a;
    }
    const Addrs& found = it->second;
    if (q.qtype == TYPE_A) a.address = found.v4.octets;
    if (q.qtype == TYPE_AAAA && found.v6) a.address = found.v6->octets;
    return a;
}

// The question as received, then the answer, the SOA of an NXDOMAIN and the
// OPT record when the query had one.
Bytes write_reply(std::uint16_t id, const Query& q, const Answer& a) {
    ReplyWriter w;
    w.u16be(id);
    w.u16be(a.flags);
    w.u16be(1);
    w.u16be(a.address.empty() ? 0 : 1);
    w.u16be(a.nxdomain ? 1 : 0);
    w.u16be(q.edns_version ? 1 : 0);
    w.bytes(q.question);
    if (!a.address.empty()) {
        // The answer's name points to the question's, just past the header (RFC 1035 §4.1.4).
        w.u8(0xC0);
        w.u8(0x0C);
        w.u16be(q.qtype);
        w.u16be(CLASS_IN);
        w.u32be(TTL);
        w.u16be(static_cast<std::uint16_t>(a.address.size()));
        w.bytes(a.address);
    }
    if (a.nxdomain) {
        w.bytes(APEX);
        w.u16be(TYPE_SOA);
        w.u16be(CLASS_IN);
        w.u32be(TTL);
        w.u16be(sizeof(SOA_RDATA));
        w.bytes(SOA_RDATA);
    }
    if (q.edns_version) {
        // The OPT record (RFC 6891 §6.1.2, §6.1.3): the root name, then our UDP payload size as its class.
        w.u8(0);
        w.u16be(TYPE_OPT);
        w.u16be(EDNS_PAYLOAD);
        w.u8(a.badvers ? 1 : 0);  // extended RCODE: 16 with the header's 0
        w.u8(0);                  // version
        w.u16be(0);               // flags
        w.u16be(0);               // RDLENGTH
    }
    return w.take();
}

}  // namespace

std::optional<Labels> Cursor::name() {
    Labels labels;
    labels.message_ = bytes_.whole();
    labels.name_ = bytes_.pos();
    std::size_t wire = 1;
    for (;;) {
        auto b = bytes_.u8();
        if (!b) return std::nullopt;
        if (*b == 0) return labels;
        if (*b > LABEL_MAX) return std::nullopt;
        wire += std::size_t{*b} + 1;
        if (wire > NAME_WIRE_MAX || labels.count_ == LABELS_MAX) return std::nullopt;
        const std::size_t start = bytes_.pos() - labels.name_;
        if (!bytes_.take(*b)) return std::nullopt;
        labels.start_[labels.count_] = static_cast<std::uint8_t>(start);
        labels.size_[labels.count_] = *b;
        ++labels.count_;
    }
}

std::optional<Bytes> respond(const Zone& zone, ByteView m) {
    ByteCursor header(m);
    auto id = header.u16be();
    auto flags = header.u16be();
    auto qdcount = header.u16be();
    auto ancount = header.u16be();
    auto nscount = header.u16be();
    auto arcount = header.u16be();
    if (!arcount || (*flags & QR)) return std::nullopt;

    const std::uint16_t rd = *flags & RD;
    if (*flags & OPCODE) return header_only(*id, QR | (*flags & OPCODE) | rd | RCODE_NOTIMP);

    auto parsed = parse(m, *qdcount, *ancount, *nscount, *arcount);
    if (!parsed) return header_only(*id, QR | rd | RCODE_FORMERR);
    const Query& q = *parsed;

    return write_reply(*id, q, decide(zone, q, QR | rd));
}

std::shared_ptr<const dns::Zone> Published::get() const {
    std::lock_guard lock(mutex_);
    return zone_;
}

void Published::set(dns::Zone zone) { set(std::make_shared<const dns::Zone>(std::move(zone))); }

void Published::set(std::shared_ptr<const dns::Zone> fresh) {
    {
        std::lock_guard lock(mutex_);
        zone_.swap(fresh);
    }
    // The old zone goes here, outside the lock, unless a reader still holds it.
}

}  // namespace tunnel::dns
