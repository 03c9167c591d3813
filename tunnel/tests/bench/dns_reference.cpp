// A reference for the helper's DNS responder in scripts/perf-report: the
// least a UDP server can do, one thread in a loop of recvmmsg and sendmmsg on
// one socket, answering A queries for a fixed list of names with the bytes
// the helper sends for them (the question as received, one A record whose
// name points to the question, TTL 5, an OPT record when the query had one).
// Anything else gets REFUSED. No zone, no lock, no publication: what is left
// is the kernel's cost of a UDP message and a table look-up.
//
//     dns_reference ADDRESS PORT NAMES
//
// NAMES holds one "name address" line per name (host7.load.corvane 198.19.0.7).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint16_t QR = 0x8000, AA = 0x0400, RD = 0x0100, REFUSED = 5;
constexpr std::uint16_t TYPE_A = 1, TYPE_OPT = 41, CLASS_IN = 1;
constexpr std::uint32_t TTL = 5;
constexpr std::uint16_t EDNS_PAYLOAD = 1232;
constexpr unsigned BATCH = 64;
constexpr std::size_t MESSAGE = 512;

// The name in wire form, lower case: the key of the table.
std::string wire_name(const std::string& dotted) {
    std::string out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        auto dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out += static_cast<char>(dot - start);
        for (std::size_t i = start; i < dot; ++i) out += static_cast<char>(std::tolower(dotted[i]));
        start = dot + 1;
    }
    return out + '\0';
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Looked up by a view of the name read into a buffer: no allocation per query.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::array<std::uint8_t, 4>, Hash, std::equal_to<>>;

// The reply to one query into out; its length, 0 to send nothing.
std::size_t answer(const Table& table, const std::uint8_t* q, std::size_t n, std::uint8_t* out) {
    if (n < 12 || (get16(q + 2) & QR) || get16(q + 4) != 1) return 0;
    std::size_t end = 12;
    std::array<char, 256> key;
    std::size_t k = 0;
    while (end < n && q[end] != 0 && q[end] < 64 && end + 1 + q[end] < n && k + 1 + q[end] < key.size() - 1) {
        key[k++] = static_cast<char>(q[end]);
        for (unsigned i = 1; i <= q[end]; ++i) key[k++] = static_cast<char>(std::tolower(q[end + i]));
        end += 1 + q[end];
    }
    if (end + 5 > n || q[end] != 0) return 0;
    key[k++] = '\0';
    end += 5;  // the root label, type and class
    const std::uint16_t qtype = get16(q + end - 4);
    const bool edns = get16(q + 10) == 1 && end + 11 <= n && q[end] == 0 && get16(q + end + 1) == TYPE_OPT;
    std::memcpy(out, q, end);
    auto found = table.find(std::string_view(key.data(), k));
    const bool ok = found != table.end() && qtype == TYPE_A && get16(q + end - 2) == CLASS_IN;
    put16(out + 2, static_cast<std::uint16_t>(QR | (get16(q + 2) & RD) | (ok ? AA : REFUSED)));
    put16(out + 6, ok ? 1 : 0);
    put16(out + 8, 0);
    put16(out + 10, edns ? 1 : 0);
    std::size_t len = end;
    if (ok) {
        const std::uint8_t record[] = {0xC0, 0x0C, 0, TYPE_A, 0, CLASS_IN, 0, 0, 0, TTL, 0, 4};
        std::memcpy(out + len, record, sizeof record);
        std::memcpy(out + len + sizeof record, found->second.data(), 4);
        len += sizeof record + 4;
    }
    if (edns) {
        const std::uint8_t opt[] = {0, 0, TYPE_OPT, EDNS_PAYLOAD >> 8, EDNS_PAYLOAD & 0xff, 0, 0, 0, 0, 0, 0};
        std::memcpy(out + len, opt, sizeof opt);
        len += sizeof opt;
    }
    return len;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dns_reference ADDRESS PORT NAMES\n");
        return 2;
    }
    Table table;
    std::ifstream names(argv[3]);
    std::string name, address;
    while (names >> name >> address) {
        std::array<std::uint8_t, 4> a{};
        if (inet_pton(AF_INET, address.c_str(), a.data()) != 1) {
            std::fprintf(stderr, "dns_reference: %s is not an IPv4 address\n", address.c_str());
            return 2;
        }
        table[wire_name(name)] = a;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (fd < 0 || inet_pton(AF_INET, argv[1], &at.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::perror("dns_reference: bind");
        return 1;
    }
    std::fprintf(stderr, "dns_reference: answering %zu names on %s\n", table.size(), argv[1]);

    static std::uint8_t in[BATCH][MESSAGE], out[BATCH][MESSAGE];
    std::array<sockaddr_in, BATCH> from{};
    std::array<iovec, BATCH> in_iov{}, out_iov{};
    std::array<mmsghdr, BATCH> in_msg{}, out_msg{};
    for (unsigned i = 0; i < BATCH; ++i) {
        in_iov[i] = {in[i], MESSAGE};
        in_msg[i].msg_hdr.msg_iov = &in_iov[i];
        in_msg[i].msg_hdr.msg_iovlen = 1;
        in_msg[i].msg_hdr.msg_name = &from[i];
    }
    for (;;) {
        for (auto& m : in_msg) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        // Block for the first message, then take what else is queued.
        const int got = recvmmsg(fd, in_msg.data(), BATCH, MSG_WAITFORONE, nullptr);
        if (got < 0) continue;
        unsigned ready = 0;
        for (int i = 0; i < got; ++i) {
            const std::size_t len = answer(table, in[i], in_msg[i].msg_len, out[ready]);
            if (len == 0) continue;
            out_iov[ready] = {out[ready], len};
            out_msg[ready].msg_hdr = {};
            out_msg[ready].msg_hdr.msg_iov = &out_iov[ready];
            out_msg[ready].msg_hdr.msg_iovlen = 1;
            out_msg[ready].msg_hdr.msg_name = &from[i];
            out_msg[ready].msg_hdr.msg_namelen = in_msg[i].msg_hdr.msg_namelen;
            ++ready;
        }
        for (unsigned sent = 0; sent < ready;) {
            const int n = sendmmsg(fd, out_msg.data() + sent, ready - sent, 0);
            if (n <= 0) break;
            sent += static_cast<unsigned>(n);
        }
    }
}
