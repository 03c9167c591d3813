/*
 * Turns requests and replies into framed messages and back. A header holds the version, the kind
 * and the big-endian length of the body that follows. Encoding picks the kind from the active
 * alternative, lets a visitor append the fields to an Outgoing, and fills in the length last.
 * Decoding checks the frame, then reads the fields through a Reader in the order they were
 * written, and refuses bytes left over. Nothing on the wire names a field, so the encoder and the
 * decoder of a message must change together.
 */
#include "wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text.hpp"

namespace tunnel::wire {

namespace {

constexpr std::size_t NAME_LONGEST = NAME_FIELD_MAX;
constexpr std::size_t FIELD_MAX = std::numeric_limits<std::uint16_t>::max();
// The header's length field has 16 bits, so the largest body allowed must be the largest number it
// can hold.
static_assert(BODY_MAX == FIELD_MAX);
// The smallest Names entry on the wire: two empty names, flags, an IPv4 address.
constexpr std::size_t ENTRY_LEAST = 1 + 1 + 1 + 4;
// Set when an IPv6 address follows the IPv4 one in a Names entry; without it those 16 bytes are
// absent.
constexpr std::uint8_t FLAG_V6 = 0x01;
// The flags of a Listed reply and of each of its devices.
constexpr std::uint8_t LISTED_ANSWERING = 0x01;
constexpr std::uint8_t LISTED_EVERYONE = 0x02;
constexpr std::uint8_t DEVICE_IPV6 = 0x01;
// The smallest listed device: an empty name and the fixed fields.
constexpr std::size_t DEVICE_LEAST = 1 + 4 + 8 + 4 + 16 + 2 + 1 + 1 + 2 + 2 + 2;

// Reader::ipv4s and Reader::ipv6s copy blocks of wire bytes straight over arrays of these types;
// padding or another member would shift every address after the first.
static_assert(sizeof(Ipv4) == 4 && sizeof(Ipv6) == 16, "addresses are their octets and nothing else");

Error ends_inside() { return protocol("a message ends inside a field"); }

// `b` must hold at least N bytes, as the copy checks nothing. Callers pass what Reader::take
// returned for the same N.
template <std::size_t N>
std::array<std::uint8_t, N> octets(ByteView b) {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), b.data(), N);
    return out;
}

Result<Request> decode_open(Reader& in) {
    Request::Open open;
    auto name = in.name();
    if (!name) return fail(name.error());
    auto v4 = in.ipv4();
    if (!v4) return fail(v4.error());
    auto v6 = in.ipv6();
    if (!v6) return fail(v6.error());
    auto mtu = in.u16();
    if (!mtu) return fail(mtu.error());
    // The wire carries IPv4 before IPv6, but DeviceSpec declares v6 first, so the two change
    // places here.
    open.spec = DeviceSpec{std::move(*name), *v6, *v4, *mtu};
    return Request{std::move(open)};
}

Result<Request> decode_routes(Reader& in) {
    Request::Routes routes;
    auto name = in.name();
    if (!name) return fail(name.error());
    auto n4 = in.u16();
    if (!n4) return fail(n4.error());
    auto n6 = in.u16();
    if (!n6) return fail(n6.error());
    // Two 16-bit counts can add up to 131070; the sum is made in size_t so that it cannot wrap. It
    // is checked before any address is read.
    if (std::size_t{*n4} + *n6 > ROUTES_MAX) return fail(protocol("a request names more than ROUTES_MAX routes"));
    auto v4 = in.ipv4s(*n4);
    if (!v4) return fail(v4.error());
    auto v6 = in.ipv6s(*n6);
    if (!v6) return fail(v6.error());
    routes.name = std::move(*name);
    routes.routes = {std::move(*v4), std::move(*v6)};
    return Request{std::move(routes)};
}

Result<Request> decode_close(Reader& in) {
    auto name = in.name();
    if (!name) return fail(name.error());
    return Request{Request::Close{std::move(*name)}};
}

Result<names::NameEntry> decode_entry(Reader& in) {
    names::NameEntry entry;
    auto first = in.name();
    if (!first) return fail(first.error());
    entry.first = std::move(*first);
    auto second = in.name();
    if (!second) return fail(second.error());
    entry.second = std::move(*second);
    auto flags = in.byte();
    if (!flags) return fail(flags.error());
    auto v4 = in.ipv4();
    if (!v4) return fail(v4.error());
    entry.v4 = *v4;
    // Without the flag no address bytes are there, so reading them would eat into the next entry;
    // entry.v6 then stays empty.
    if (*flags & FLAG_V6) {
        auto v6 = in.ipv6();
        if (!v6) return fail(v6.error());
        entry.v6 = *v6;
    }
    return entry;
}

Result<Request> decode_names(Reader& in) {
    auto count = in.u16();
    if (!count) return fail(count.error());
    // Refused on the count alone, before room is made or an entry is read.
    if (*count > names::NAMES_MAX) return fail(protocol("a request names more than NAMES_MAX names"));
    Request::Names names;
    // Room only for entries whose bytes can be there.
    names.entries.reserve(std::min<std::size_t>(*count, in.left() / ENTRY_LEAST));
    for (std::size_t i = 0; i < *count; ++i) {
        auto entry = decode_entry(in);
        if (!entry) return fail(entry.error());
        names.entries.push_back(std::move(*entry));
    }
    return Request{std::move(names)};
}

// A message under construction: the header is patched with the length at the end.
class Outgoing {
   public:
    // `body_hint` is an estimate of the body's size. The length in the header comes from what was
    // really written.
    Outgoing(std::uint8_t kind, std::size_t body_hint) : out_(HEADER_SIZE + body_hint) {
        out_.u8(VERSION);
        out_.u8(kind);
        // Holds the place of the length until finish() knows it.
        out_.u16be(0);
    }
    ByteWriter& body() { return out_; }
    [[nodiscard]] std::size_t body_size() { return out_.size() - HEADER_SIZE; }
    // Call it once, after the last field: it writes the length at offset 2, behind version and
    // kind, and gives the buffer away. The cast keeps just 16 bits, so Request::encode measures
    // the body first.
    Bytes finish() {
        out_.put_u16be_at(2, static_cast<std::uint16_t>(body_size()));
        return out_.take();
    }

   private:
    ByteWriter out_;
};

// The length goes out as one byte, so a longer name cannot be expressed. It is refused before
// anything of it is written.
Status put_name(ByteWriter& out, std::string_view name) {
    if (name.size() > NAME_LONGEST) return fail(Kind::InvalidInput, "a name is longer than 255 bytes");
    out.u8(static_cast<std::uint8_t>(name.size()));
    out.text(name);
    return {};
}

void put(ByteWriter& out, const Ipv4& a) { out.bytes(a.octets); }
void put(ByteWriter& out, const Ipv6& a) { out.bytes(a.octets); }

Status put_count(ByteWriter& out, std::size_t count) {
    if (count > FIELD_MAX) return fail(Kind::InvalidInput, "a list is longer than 65535");
    out.u16be(static_cast<std::uint16_t>(count));
    return {};
}

// Appends the fields of one request. The first failure ends the visit and leaves a half-written
// message in `m`, which Request::encode then drops. std::visit needs an overload here for every
// alternative, so a new request kind does not compile until it has one.
struct RequestEncoder {
    Outgoing& m;

    Status operator()(const Request::Open& r) {
        if (auto s = put_name(m.body(), r.spec.name); !s) return s;
        put(m.body(), r.spec.v4);
        put(m.body(), r.spec.v6);
        m.body().u16be(r.spec.mtu);
        return {};
    }
    Status operator()(const Request::Routes& r) {
        if (auto s = put_name(m.body(), r.name); !s) return s;
        // Both counts go ahead of the first address, because decode_routes checks their sum before
        // it takes either block.
        if (auto s = put_count(m.body(), r.routes.v4.size()); !s) return s;
        if (auto s = put_count(m.body(), r.routes.v6.size()); !s) return s;
        for (const auto& a : r.routes.v4) put(m.body(), a);
        for (const auto& a : r.routes.v6) put(m.body(), a);
        return {};
    }
    Status operator()(const Request::Close& r) { return put_name(m.body(), r.name); }
    Status operator()(const Request::List&) { return {}; }
    Status operator()(const Request::Names& r) {
        if (auto s = put_count(m.body(), r.entries.size()); !s) return s;
        for (const auto& e : r.entries) {
            if (auto s = put_name(m.body(), e.first); !s) return s;
            if (auto s = put_name(m.body(), e.second); !s) return s;
            // The flag and the optional address below must agree, since decode_entry relies on the
            // flag alone to know whether 16 more bytes follow.
            m.body().u8(e.v6 ? FLAG_V6 : 0);
            put(m.body(), e.v4);
            if (e.v6) put(m.body(), *e.v6);
        }
        return {};
    }
};

// The table is indexed by the variant's position, so its order must follow the alternatives of
// Request::value. Swapping two alternatives there would still compile, but would send the wrong
// kind.
std::uint8_t request_kind(const Request& r) {
    static constexpr RequestKind kinds[] = {RequestKind::Open, RequestKind::Routes, RequestKind::Close,
                                            RequestKind::Names, RequestKind::List};
    return static_cast<std::uint8_t>(kinds[r.value.index()]);
}

// As with request_kind, the rows must stay in the order of the alternatives of Reply::value, and a
// new alternative needs a row, or the index would run past the table.
std::uint8_t reply_kind(const Reply& r) {
    static constexpr ReplyKind kinds[] = {ReplyKind::Created, ReplyKind::Done,  ReplyKind::Refused,
                                          ReplyKind::Held,    ReplyKind::Named, ReplyKind::Listed};
    return static_cast<std::uint8_t>(kinds[r.value.index()]);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[limit] exists because the text is longer than `limit`. With a limit of 4, "abc" and a
    // three-byte character make 6 bytes; byte 4 is a continuation, so the end steps back to 3 and
    // "abc" remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Appends the fields of one reply. These overloads have no error to return, so a list or text too
// long for its place is cut where RequestEncoder would refuse.
struct ReplyEncoder {
    Outgoing& m;

    void operator()(const Reply::Created& r) { m.body().u8(r.ipv6 ? 1 : 0); }
    void operator()(const Reply::Done&) {}
    void operator()(const Reply::Refused& r) {
        m.body().u8(refusal_byte(r.kind));
        // The text has no length of its own and runs to the end of the body, so it must stay the
        // last field.
        m.body().text(cut_text(r.message, REFUSED_TEXT_MAX));
    }
    void operator()(const Reply::Held& r) {
        // The table withholds at most ROUTES_MAX addresses, so the counts
        // always fit; the cut keeps a larger record self-consistent anyway.
        const std::size_t n4 = std::min(r.held.v4.size(), FIELD_MAX);
        const std::size_t n6 = std::min(r.held.v6.size(), FIELD_MAX);
        m.body().u16be(static_cast<std::uint16_t>(n4));
        m.body().u16be(static_cast<std::uint16_t>(n6));
        for (std::size_t i = 0; i < n4; ++i) put(m.body(), r.held.v4[i]);
        for (std::size_t i = 0; i < n6; ++i) put(m.body(), r.held.v6[i]);
    }
    void operator()(const Reply::Named& r) { m.body().u8(r.answering ? 1 : 0); }
    void operator()(const Reply::Listed& r) {
        ByteWriter& out = m.body();
        out.u8(static_cast<std::uint8_t>((r.answering ? LISTED_ANSWERING : 0) | (r.everyone ? LISTED_EVERYONE : 0)));
        out.u16be(r.pending);
        const std::size_t count = std::min(r.devices.size(), FIELD_MAX);
        // The count written is the cut one, so it matches the number of devices the loop writes.
        out.u16be(static_cast<std::uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            const auto& d = r.devices[i];
            const std::string_view name = std::string_view(d.name).substr(0, NAME_LONGEST);
            out.u8(static_cast<std::uint8_t>(name.size()));
            out.text(name);
            out.u32be(d.uid);
            // The high half goes first, as Reader::u64 expects: 0x0000000100000002 is sent as 1,
            // then 2.
            out.u32be(static_cast<std::uint32_t>(d.connection >> 32));
            out.u32be(static_cast<std::uint32_t>(d.connection));
            put(out, d.v4);
            put(out, d.v6);
            out.u16be(d.mtu);
            out.u8(d.ipv6 ? DEVICE_IPV6 : 0);
            out.u8(static_cast<std::uint8_t>(d.mark));
            out.u16be(d.routes4);
            out.u16be(d.routes6);
            out.u16be(d.names);
        }
    }
};

Result<Reply> decode_listed(Reader& in) {
    auto flags = in.byte();
    if (!flags) return fail(flags.error());
    auto pending = in.u16();
    if (!pending) return fail(pending.error());
    auto count = in.u16();
    if (!count) return fail(count.error());
    // Filled by position: answering, everyone, pending, and an empty device list for the loop
    // below.
    Reply::Listed listed{(*flags & LISTED_ANSWERING) != 0, (*flags & LISTED_EVERYONE) != 0, *pending, {}};
    // The count is merely the sender's claim. DEVICE_LEAST is 43, so with 430 bytes left room is
    // made for at most 10 devices, whatever the count says.
    listed.devices.reserve(std::min<std::size_t>(*count, in.left() / DEVICE_LEAST));
    for (std::size_t i = 0; i < *count; ++i) {
        // The device is filled in place. The reference stays good for the whole pass, since
        // nothing else is added to the vector before the next one. A failed read returns and
        // discards the list with its partial last device.
        auto& d = listed.devices.emplace_back();
        auto name = in.name();
        if (!name) return fail(name.error());
        d.name = std::move(*name);
        auto uid = in.u32();
        if (!uid) return fail(uid.error());
        d.uid = *uid;
        auto connection = in.u64();
        if (!connection) return fail(connection.error());
        d.connection = *connection;
        auto v4 = in.ipv4();
        if (!v4) return fail(v4.error());
        d.v4 = *v4;
        auto v6 = in.ipv6();
        if (!v6) return fail(v6.error());
        d.v6 = *v6;
        auto mtu = in.u16();
        if (!mtu) return fail(mtu.error());
        d.mtu = *mtu;
        auto device_flags = in.byte();
        if (!device_flags) return fail(device_flags.error());
        d.ipv6 = (*device_flags & DEVICE_IPV6) != 0;
        auto mark = in.byte();
        if (!mark) return fail(mark.error());
        d.mark = static_cast<Mark>(*mark);
        auto routes4 = in.u16();
        if (!routes4) return fail(routes4.error());
        auto routes6 = in.u16();
        if (!routes6) return fail(routes6.error());
        auto names = in.u16();
        if (!names) return fail(names.error());
        d.routes4 = *routes4;
        d.routes6 = *routes6;
        d.names = *names;
    }
    return Reply{std::move(listed)};
}

// Estimates the body so that the buffer can be sized in advance; a wrong guess does not change the
// message.
std::size_t reply_body_hint(const Reply& r) {
    // The 5 bytes are the flags, the pending number and the count. DEVICE_LEAST counts an empty
    // name, so 15 more are added for each device's name: two devices give 5 + 2 * 58 = 121.
    if (const auto* l = std::get_if<Reply::Listed>(&r.value)) return 5 + l->devices.size() * (DEVICE_LEAST + 15);
    // Two counts of 2 bytes, then the addresses: three IPv4 and one IPv6 give 4 + 12 + 16 = 32.
    if (const auto* h = std::get_if<Reply::Held>(&r.value)) return 4 + h->held.v4.size() * 4 + h->held.v6.size() * 16;
    if (const auto* f = std::get_if<Reply::Refused>(&r.value)) return 1 + std::min(f->message.size(), REFUSED_TEXT_MAX);
    return 1;
}

}  // namespace

Error protocol(std::string_view text) { return make_error(Kind::InvalidData, std::string(text)); }

// These numbers are part of the wire format and must keep their meaning. An unknown code becomes
// Kind::Other instead of an error, so the refusal and its text still reach the caller.
Kind refusal_kind(std::uint8_t code) {
    switch (code) {
        case 1: return Kind::InvalidInput;
        case 2: return Kind::AlreadyExists;
        case 3: return Kind::PermissionDenied;
        case 4: return Kind::NotFound;
        case 5: return Kind::TimedOut;
        case 6: return Kind::Unsupported;
        default: return Kind::Other;
    }
}

// The body in the returned Frame is a view into `bytes`, which must outlive the Frame and any
// Reader made from it.
Result<Frame> unframe(ByteView bytes) {
    // Must come first: the lines below index the header's bytes without a check.
    if (bytes.size() < HEADER_SIZE) return fail(protocol("a message is shorter than its header"));
    if (bytes[0] != VERSION) return fail(protocol("a message has another version"));
    // Big-endian: the bytes 01 2C make 300.
    const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
    // Exact equality refuses a message cut short as well as one with extra bytes behind it.
    if (length != bytes.size() - HEADER_SIZE) return fail(protocol("a message's length is not its header's count"));
    return Frame{bytes[1], bytes.subspan(HEADER_SIZE)};
}

Result<std::uint32_t> Reader::u32() {
    auto v = cursor_.u32be();
    if (!v) return fail(ends_inside());
    return *v;
}

Result<std::uint64_t> Reader::u64() {
    auto high = u32();
    if (!high) return fail(high.error());
    auto low = u32();
    if (!low) return fail(low.error());
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t{*high} << 32) | *low;
}

// Hands out a view of the next `n` bytes, not a copy, or the error when fewer remain. Names and
// addresses are read through it, so their bounds check is here.
Result<ByteView> Reader::take(std::size_t n) {
    auto b = cursor_.take(n);
    if (!b) return fail(ends_inside());
    return *b;
}

Result<std::uint8_t> Reader::byte() {
    auto b = cursor_.u8();
    if (!b) return fail(ends_inside());
    return *b;
}

Result<std::uint16_t> Reader::u16() {
    auto v = cursor_.u16be();
    if (!v) return fail(ends_inside());
    return *v;
}

Result<Ipv4> Reader::ipv4() {
    auto b = take(4);
    if (!b) return fail(b.error());
    return Ipv4{octets<4>(*b)};
}

Result<Ipv6> Reader::ipv6() {
    auto b = take(16);
    if (!b) return fail(b.error());
    return Ipv6{octets<16>(*b)};
}

Result<std::string> Reader::name() {
    auto length = byte();
    if (!length) return fail(length.error());
    // The length came from one byte, so at most 255 bytes are asked for. Zero is valid and gives
    // an empty name.
    auto b = take(*length);
    if (!b) return fail(b.error());
    const std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
    // Pure ASCII is valid UTF-8 already, so the full check runs just for names with a byte of 0x80
    // or more.
    const bool ascii = std::ranges::all_of(*b, [](std::uint8_t c) { return c < 0x80; });
    if (!ascii && !valid_utf8(text)) return fail(protocol("a name is not UTF-8"));
    return std::string(text);
}

// The whole block is taken before anything is allocated for it.
Result<std::vector<Ipv4>> Reader::ipv4s(std::size_t count) {
    auto block = take(count * 4);
    if (!block) return fail(block.error());
    std::vector<Ipv4> out(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(out.data(), block->data(), block->size());
    return out;
}

Result<std::vector<Ipv6>> Reader::ipv6s(std::size_t count) {
    // The callers here pass 16-bit counts, so the product is at most 65535 * 16 = 1048560 and
    // cannot overflow.
    auto block = take(count * 16);
    if (!block) return fail(block.error());
    std::vector<Ipv6> out(count);
    if (count > 0) std::memcpy(out.data(), block->data(), block->size());
    return out;
}

// Call it after the last field. Leftover bytes mean that the sender and this decoder disagree
// about the layout.
Status Reader::finish() const {
    if (cursor_.left() != 0) return fail(protocol("a message has bytes after its last field"));
    return {};
}

Result<Request> Request::decode(ByteView bytes) {
    auto frame = unframe(bytes);
    if (!frame) return fail(frame.error());
    Reader in(frame->body);
    // Starts out as the error for an unknown kind, which the default case returns unchanged.
    Result<Request> request = fail(protocol("a request has an unknown kind"));
    switch (frame->kind) {
        case static_cast<std::uint8_t>(RequestKind::Open): request = decode_open(in); break;
        case static_cast<std::uint8_t>(RequestKind::Routes): request = decode_routes(in); break;
        case static_cast<std::uint8_t>(RequestKind::Close): request = decode_close(in); break;
        case static_cast<std::uint8_t>(RequestKind::Names): request = decode_names(in); break;
        // A List request has no fields, so nothing is read; finish() below refuses one that
        // carries a body.
        case static_cast<std::uint8_t>(RequestKind::List): request = Request{Request::List{}}; break;
        default: return request;
    }
    // Comes before finish(): a decoder that failed midway leaves bytes unread, and its own error
    // is the more exact one.
    if (!request) return request;
    if (auto done = in.finish(); !done) return fail(done.error());
    return request;
}

Result<Bytes> Request::encode(const Request& request) {
    Outgoing m(request_kind(request), 64);
    if (auto s = std::visit(RequestEncoder{m}, request.value); !s) return fail(s.error());
    // Counts can fit their fields while the body does not: 5000 IPv6 routes pass put_count but
    // take 80000 bytes. Without this check finish() would write a truncated length.
    if (m.body_size() > FIELD_MAX) return fail(Kind::InvalidInput, "a message body is longer than 65535 bytes");
    return m.finish();
}

Bytes Reply::encode(const Reply& reply) {
    Outgoing m(reply_kind(reply), reply_body_hint(reply));
    std::visit(ReplyEncoder{m}, reply.value);
    return m.finish();
}

Result<Reply> Reply::decode(ByteView bytes) {
    auto frame = unframe(bytes);
    if (!frame) return fail(frame.error());
    Reader in(frame->body);
    Reply reply;
    switch (frame->kind) {
        case static_cast<std::uint8_t>(ReplyKind::Created): {
            auto b = in.byte();
            if (!b) return fail(b.error());
            // Any byte other than 0 counts as true; the encoder writes 1.
            reply.value = Created{*b != 0};
            break;
        }
        case static_cast<std::uint8_t>(ReplyKind::Done): reply.value = Done{}; break;
        case static_cast<std::uint8_t>(ReplyKind::Refused): {
            auto code = in.byte();
            if (!code) return fail(code.error());
            // Takes everything that is left as the message text, possibly nothing, so finish()
            // finds no leftovers for this kind.
            auto text = in.take(in.left());
            if (!text) return fail(text.error());
            reply.value =
                Refused{refusal_kind(*code), std::string(reinterpret_cast<const char*>(text->data()), text->size())};
            break;
        }
        case static_cast<std::uint8_t>(ReplyKind::Held): {
            auto n4 = in.u16();
            if (!n4) return fail(n4.error());
            auto n6 = in.u16();
            if (!n6) return fail(n6.error());
            // A count larger than the bytes that remain fails inside ipv4s before memory is set
            // aside for it.
            auto v4 = in.ipv4s(*n4);
            if (!v4) return fail(v4.error());
            auto v6 = in.ipv6s(*n6);
            if (!v6) return fail(v6.error());
            // Inside Reply, plain Held is the reply alternative, so the record it wraps needs its
            // namespace.
            reply.value = Held{tunnel::Held{std::move(*v4), std::move(*v6)}};
            break;
        }
        case static_cast<std::uint8_t>(ReplyKind::Named): {
            auto b = in.byte();
            if (!b) return fail(b.error());
            reply.value = Named{*b != 0};
            break;
        }
        case static_cast<std::uint8_t>(ReplyKind::Listed): {
            auto listed = decode_listed(in);
            if (!listed) return fail(listed.error());
            // decode_listed returns a whole Reply, so it replaces `reply` itself and not just its
            // value.
            reply = std::move(*listed);
            break;
        }
        default: return fail(protocol("a reply has an unknown kind"));
    }
    // Reached by every known kind, so a Done with a body, or bytes after the last listed device,
    // is refused here.
    if (auto done = in.finish(); !done) return fail(done.error());
    return reply;
}

}  // namespace tunnel::wire
