/*
 * Feeds hand-built netlink datagrams to parse_generation and compares both fields of the reply, so
 * neither a socket nor privileges are needed. The Datagram helper appends headers and attributes
 * in wire order; `begin` leaves a hole for the message length and `end` fills it once the body is
 * written. The cases cover an answer, an error, and datagrams that hold neither.
 */
#include "firewall_generation.hpp"

#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tunnel::firewall {
namespace {

// Netlink datagrams as the kernel writes them: headers in the host's byte
// order, the generation itself big-endian.
class Datagram {
   public:
    // Appends the value's bytes as they lie in memory, which is the host's order whatever the
    // machine.
    template <class T>
    void host(T value) {
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out_.insert(out_.end(), bytes, bytes + sizeof(T));
    }
    void be32(std::uint32_t v) {
        // Highest byte first: 0x01020304 becomes 01 02 03 04, so a reader using the wrong order on
        // a little-endian host would get 0x04030201.
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // A message header whose length is filled in by `end`.
    std::size_t begin(std::uint16_t type) {
        // The offset is handed to `end`. The five fields below add up to the 16 bytes of nlmsghdr.
        const std::size_t at = out_.size();
        host<std::uint32_t>(0);
        host<std::uint16_t>(type);
        host<std::uint16_t>(0);  // flags
        host<std::uint32_t>(1);  // seq
        host<std::uint32_t>(0);  // port id
        return at;
    }
    void end(std::size_t at) {
        // A netlink length includes its own header, so it is measured from the message's start,
        // not from its body.
        const auto length = static_cast<std::uint32_t>(out_.size() - at);
        std::memcpy(out_.data() + at, &length, 4);
    }
    void nfgen() {
        out_.push_back(AF_UNSPEC);
        out_.push_back(NFNETLINK_V0);
        out_.push_back(0);
        out_.push_back(0);  // res_id
    }
    void u32_attribute(std::uint16_t type, std::uint32_t value) {
        // 4 bytes of header and 4 of value; 8 is a multiple of 4 already, so no padding follows.
        host<std::uint16_t>(8);
        host<std::uint16_t>(type);
        be32(value);
    }
    std::vector<std::uint8_t>& bytes() { return out_; }

   private:
    std::vector<std::uint8_t> out_;
};

constexpr std::uint16_t NEWGEN = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN;

TEST(ParseGeneration, TheKernelsAnswersAndWhatIsNotOne) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::optional<std::uint32_t> generation;
        int error;
    };
    std::vector<Case> cases;
    {
        // The answer: NFTA_GEN_ID among the process attributes.
        Datagram d;
        const auto m = d.begin(NEWGEN);
        d.nfgen();
        // Placed first so that the walk has to step over an attribute it does not want before it
        // reaches the generation.
        d.u32_attribute(NFTA_GEN_PROC_PID, 77);
        d.u32_attribute(NFTA_GEN_ID, 0x01020304);
        d.end(m);
        cases.push_back({"answer", d.bytes(), 0x01020304, 0});
    }
    {
        Datagram d;
        const auto m = d.begin(NLMSG_ERROR);
        d.host<std::int32_t>(-EPERM);
        d.end(m);
        cases.push_back({"error", d.bytes(), std::nullopt, -EPERM});
    }
    {
        // An answer without the generation, and one cut off inside it.
        Datagram d;
        const auto m = d.begin(NEWGEN);
        d.nfgen();
        d.u32_attribute(NFTA_GEN_PROC_PID, 77);
        d.end(m);
        cases.push_back({"no generation", d.bytes(), std::nullopt, 0});
        Datagram cut;
        const auto n = cut.begin(NEWGEN);
        cut.nfgen();
        cut.u32_attribute(NFTA_GEN_ID, 5);
        cut.end(n);
        const auto& whole = cut.bytes();
        // The header still says 28 bytes (16 + 4 + 8) while only 26 remain, so the message is
        // refused before its attributes are looked at.
        cases.push_back({"cut", {whole.begin(), whole.end() - 2}, std::nullopt, 0});
    }
    {
        // An attribute whose length is too short to be one ends the walk.
        Datagram d;
        const auto m = d.begin(NEWGEN);
        d.nfgen();
        // 2 is less than the 4 bytes of an attribute header, so the valid type and value after it
        // must not be read.
        d.host<std::uint16_t>(2);
        d.host<std::uint16_t>(NFTA_GEN_ID);
        d.be32(5);
        d.end(m);
        cases.push_back({"short attribute", d.bytes(), std::nullopt, 0});
    }
    cases.push_back({"empty", {}, std::nullopt, 0});
    for (const auto& c : cases) {
        const GenerationReply reply = parse_generation(c.datagram);
        EXPECT_EQ(reply.generation, c.generation) << c.what;
        EXPECT_EQ(reply.error, c.error) << c.what;
    }
}

}  // namespace
}  // namespace tunnel::firewall
