// Any bytes against the responder, with a small zone read from the front of
// the input: a count (0 to 3), then per name a length, the name, 4 address
// bytes and a flag byte followed by 16 more when odd. The rest is the query.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns.hpp"

using namespace tunnel;

namespace {

dns::Zone read_zone(ByteCursor& in) {
    dns::Zone zone;
    auto count = in.u8();
    if (!count) return zone;
    for (int i = 0; i < *count % 4; ++i) {
        auto length = in.u8();
        if (!length) break;
        auto name = in.take(*length % 80);
        auto v4 = in.take(4);
        auto flag = in.u8();
        if (!name || !v4 || !flag) break;
        dns::Addrs addrs;
        std::copy(v4->begin(), v4->end(), addrs.v4.octets.begin());
        if (*flag & 1) {
            auto v6 = in.take(16);
            if (!v6) break;
            addrs.v6.emplace();
            std::copy(v6->begin(), v6->end(), addrs.v6->octets.begin());
        }
        zone.emplace(std::string(name->begin(), name->end()), addrs);
    }
    return zone;
}

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteCursor in(ByteView(data, size));
    const dns::Zone zone = read_zone(in);
    const ByteView query = in.whole().subspan(in.pos());
    const auto reply = dns::respond(zone, query);
    if (!reply) return 0;
    // Every reply answers this query's ID, is a response, is never truncated
    // and fits a 512-byte datagram even for the longest question.
    require(query.size() >= dns::HEADER_LEN && reply->size() >= dns::HEADER_LEN);
    require((*reply)[0] == query[0] && (*reply)[1] == query[1]);
    require(((*reply)[2] & 0x80) && !((*reply)[2] & 0x02));
    require(reply->size() <= 512);
    // A reply is itself a message that gets no reply.
    require(!dns::respond(zone, *reply));
    return 0;
}
