// The DNS listeners on 127.83.72.1 port 53 of a private loopback, against a
// real client (dig) and raw sockets for the limits and deadlines of TCP.
#include "listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace tunnel::listen {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The address is also spelled out in the ip and dig commands and in expected output, so they must
// change together.
const Ipv4 ADDRESS{{127, 83, 72, 1}};
constexpr std::uint16_t PORT = 53;
const Ipv6 FD00_2{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// The first name has no IPv6 address, so asking for one must give an empty NOERROR and not
// NXDOMAIN; the second has both kinds. Each call builds a new zone that a test may change or
// compare against.
dns::Zone first_zone() {
    return {{"a.b.corvane", {Ipv4{{198, 18, 0, 1}}, std::nullopt}}, {"c.d.corvane", {Ipv4{{198, 18, 0, 2}}, FD00_2}}};
}

// An A query for a name given as dotted text, ID 0x4242, RD set.
Bytes query(std::string_view name, std::uint16_t qtype = dns::TYPE_A) {
    ByteWriter w;
    // Six header fields of two bytes: ID, flags, one question, and no records in the other three
    // sections.
    for (int v : {0x4242, 0x0100, 1, 0, 0, 0}) w.u16be(static_cast<std::uint16_t>(v));
    while (!name.empty()) {
        // Each turn writes one label as a length byte and its text, then cuts it off with its dot:
        // a.b.corvane becomes 1 a, 1 b, 7 corvane, closed by the zero byte after the loop. When no
        // dot is left, the rest is the last label and an empty view ends the loop. Labels must
        // stay within the 63 bytes DNS allows.
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        w.u8(static_cast<std::uint8_t>(label.size()));
        w.text(label);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    w.u8(0);
    w.u16be(qtype);
    w.u16be(dns::CLASS_IN);
    return w.take();
}

// DNS over TCP puts a two-byte big-endian length before each message, not counting itself. The
// query for a.b.corvane has 12 + 13 + 4 = 29 bytes, so 31 go out, beginning with 0, 29.
Bytes framed(const Bytes& message) {
    ByteWriter w;
    w.u16be(static_cast<std::uint16_t>(message.size()));
    w.bytes(message);
    return w.take();
}

// Both fields must be in network order: the port goes through htons, while the octets already are
// in that order and are copied as they stand.
sockaddr_in server() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PORT);
    std::memcpy(&sa.sin_addr, ADDRESS.octets.data(), 4);
    return sa;
}

// A raw TCP client of the listeners.
class Tcp {
   public:
    // An ASSERT cannot be used in a constructor, so the result of connect is stored for the test
    // to check.
    Tcp() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in sa = server();
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        // Taken once connect has returned, so the server's own count may have begun a little
        // earlier. Lower bounds such as 1900 ms for a limit of 2 seconds leave room for that.
        started_ = Clock::now();
    }
    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] Clock::time_point started() const { return started_; }
    [[nodiscard]] int fd() const { return fd_.get(); }

    void send(const Bytes& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A failed ASSERT leaves this function alone; the calling
        // test goes on.
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // One framed reply, or nothing when the connection closes first (or
    // nothing arrives within `wait`).
    std::optional<Bytes> reply(std::chrono::milliseconds wait = 3000ms) {
        std::array<std::uint8_t, 2> prefix;
        if (!read_within(fd_, prefix, Clock::now() + wait)) return std::nullopt;
        // The prefix is big-endian: bytes 1 and 2 announce a body of 258 bytes.
        Bytes body((std::size_t{prefix[0]} << 8) | prefix[1]);
        // The deadline is set anew for the body, so the whole call may take up to twice `wait`.
        if (!read_within(fd_, body, Clock::now() + wait)) return std::nullopt;
        return body;
    }
    // How long after the connection's start the server closed it without
    // sending anything, or nothing if it sent bytes or kept it open.
    std::optional<Clock::duration> closed_after(std::chrono::milliseconds wait) {
        std::array<std::uint8_t, 1> byte;
        auto got = read_within(fd_, byte, Clock::now() + wait);
        // A byte means the server answered, and a time-out means it kept the connection open. A
        // reset counts as a close, because closing a socket with unread input makes the kernel
        // send one instead of a normal end.
        if (got || (got.error().kind != Kind::UnexpectedEof && got.error().kind != Kind::ConnectionReset))
            return std::nullopt;
        // Counted from started_ and not from this call, so sleeps and exchanges made before it are
        // included.
        return Clock::now() - started_;
    }
    // Whether the server closed the connection that way between `earliest`
    // and `latest` after its start.
    testing::AssertionResult closed_between(std::chrono::milliseconds earliest, std::chrono::milliseconds latest) {
        // Time already spent is taken off: with 11000 ms as `latest`, a call 1500 ms in leaves
        // 9500 ms. The extra 500 ms lets a slightly late close be reported with its time rather
        // than as no close.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + latest - Clock::now());
        const auto closed = closed_after(left + 500ms);
        if (!closed) return testing::AssertionFailure() << "not closed by " << latest.count() << " ms";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*closed);
        // The range is half open: a close at `earliest` passes, one at `latest` does not.
        if (ms < earliest || ms >= latest)
            return testing::AssertionFailure() << "closed after " << ms.count() << " ms, not in [" << earliest.count()
                                               << ", " << latest.count() << ") ms";
        return testing::AssertionSuccess();
    }

   private:
    Fd fd_;
    bool connected_ = false;
    Clock::time_point started_;
};

// Starts the listeners afresh for each test with first_zone published. They share published_ with
// the fixture, so a test changes the answers through set() without a restart. A test that releases
// the listeners itself must also reset listeners_, or TearDown would release them a second time.
class Listen : public ::testing::Test {
   protected:
    void SetUp() override {
        // Checked before the address is added and port 53 is bound, so that neither happens in the
        // host's own network.
        ASSERT_TRUE(support::in_private_namespaces());
        support::must("ip addr add 127.83.72.1/32 dev lo");
        published_->set(first_zone());
        auto started = start(published_, ADDRESS, PORT);
        ASSERT_TRUE(started) << started.error().text;
        listeners_.emplace(std::move(*started));
    }
    void TearDown() override {
        // release is called on an rvalue and uses the listeners up. The optional is empty when
        // SetUp stopped early.
        if (listeners_) std::move(*listeners_).release();
    }

    static std::string dig(const std::string& arguments) {
        // A single try with a 2 second limit, so that a lost or late reply is not hidden by a
        // second attempt.
        return support::must("dig @127.83.72.1 -p 53 +time=2 +tries=1 " + arguments);
    }

    std::shared_ptr<dns::Published> published_ = std::make_shared<dns::Published>();
    std::optional<Listeners> listeners_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Listen, DigOverUdpAnswersWithAuthority) {
    const std::string out = dig("a.b.corvane A");
    EXPECT_TRUE(has(out, "status: NOERROR")) << out;
    // aa marks the answer as authoritative, and the absence of ra says that no recursion is
    // offered. The one additional record is the EDNS one, sent because dig asks with EDNS by
    // default.
    EXPECT_TRUE(has(out, "flags: qr aa rd; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1")) << out;
    EXPECT_TRUE(has(out, "; EDNS: version: 0, flags:; udp: 1232")) << out;
    // The 5 is the time to live in seconds, which limits how long a resolver may keep an old
    // address.
    EXPECT_TRUE(has(out, "a.b.corvane.\t\t5\tIN\tA\t198.18.0.1")) << out;
    EXPECT_TRUE(has(out, "SERVER: 127.83.72.1#53(127.83.72.1) (UDP)")) << out;
}

TEST_F(Listen, DigCases) {
    // Each string in `expected` must occur somewhere in what dig prints; their order is not
    // checked.
    struct Case {
        std::string arguments;
        std::vector<std::string> expected;
    };
    // A missing name and a missing type differ: x.y.corvane gives NXDOMAIN with the SOA record,
    // while a.b.corvane AAAA gives NOERROR with no records. A.B.Corvane is found despite its case
    // and comes back spelled as asked. example.com lies outside corvane and is refused without aa.
    // +noedns removes the additional record, and +noednsnegotiation keeps dig from retrying with
    // EDNS version 0 after BADVERS.
    const Case cases[] = {
        {"+noedns c.d.corvane AAAA",
         {"status: NOERROR", "flags: qr aa rd; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0",
          "c.d.corvane.\t\t5\tIN\tAAAA\tfd00::2"}},
        {"+noedns A.B.Corvane A", {"status: NOERROR", "A.B.Corvane.\t\t5\tIN\tA\t198.18.0.1"}},
        {"x.y.corvane A",
         {"status: NXDOMAIN", "flags: qr aa rd; QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: 1",
          "corvane.\t\t5\tIN\tSOA\tns.corvane. hostmaster.corvane. 1 3600 600 86400 5"}},
        {"+noedns a.b.corvane AAAA",
         {"status: NOERROR", "flags: qr aa rd; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"}},
        {"+noedns corvane SOA", {"status: NXDOMAIN", "AUTHORITY: 1"}},
        {"+noedns example.com A",
         {"status: REFUSED", "flags: qr rd; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"}},
        {"+noedns -c CH a.b.corvane A", {"status: REFUSED"}},
        {"+edns=1 +noednsnegotiation a.b.corvane A",
         {"status: BADVERS", "flags: qr rd; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1"}},
        {"+tcp a.b.corvane A", {"status: NOERROR", "a.b.corvane.\t\t5\tIN\tA\t198.18.0.1", "(127.83.72.1) (TCP)"}},
        {"+tcp +noedns x.y.corvane A", {"status: NXDOMAIN", "corvane.\t\t5\tIN\tSOA\tns.corvane."}},
    };
    for (const Case& c : cases) {
        const std::string out = dig(c.arguments);
        for (const std::string& part : c.expected) EXPECT_TRUE(has(out, part)) << c.arguments << "\n" << out;
    }
}

TEST_F(Listen, DigKeepsOneTcpConnectionForSeveralQueries) {
    // +keepopen makes dig reuse the connection for the three queries, and +noall +answer leaves
    // just the answer lines, so the exact comparison also checks their order.
    const std::string out = dig("+tcp +keepopen +noall +answer a.b.corvane A c.d.corvane A c.d.corvane AAAA");
    EXPECT_EQ(out,
              "a.b.corvane.\t\t5\tIN\tA\t198.18.0.1\n"
              "c.d.corvane.\t\t5\tIN\tA\t198.18.0.2\n"
              "c.d.corvane.\t\t5\tIN\tAAAA\tfd00::2\n");
}

TEST_F(Listen, NewZoneIsAnsweredAtOnce) {
    published_->set({{"new.name.corvane", {Ipv4{{198, 19, 1, 2}}, std::nullopt}}});
    EXPECT_EQ(dig("+short new.name.corvane A"), "198.19.1.2\n");
    EXPECT_EQ(dig("+tcp +short new.name.corvane A"), "198.19.1.2\n");
    // set replaces the whole zone rather than adding to it, so a name from the earlier zone is now
    // unknown.
    EXPECT_TRUE(has(dig("a.b.corvane A"), "status: NXDOMAIN"));
}

TEST_F(Listen, UdpRepliesFromPort53AndIgnoresResponses) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The limit of one second turns the silence expected for a response into an error from
    // recvfrom, which exchange reports as nothing.
    const timeval wait{.tv_sec = 1, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    const sockaddr_in sa = server();
    auto exchange = [&](const Bytes& message) -> std::optional<Bytes> {
        EXPECT_EQ(
            ::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(message.size()));
        std::array<std::uint8_t, 2048> buffer;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        // The socket is not connected, so the kernel would hand over a datagram from any sender;
        // the source has to be compared here. A real client drops a reply from another address or
        // port.
        EXPECT_EQ(from.sin_port, htons(PORT));
        EXPECT_EQ(std::memcmp(&from.sin_addr, ADDRESS.octets.data(), 4), 0);
        return Bytes(buffer.begin(), buffer.begin() + n);
    };
    Bytes response = query("a.b.corvane");
    // The top bit of byte 2 is QR, which marks a response. Answering one could set two servers
    // replying to each other without end.
    response[2] |= 0x80;
    EXPECT_FALSE(exchange(response));
    // QDCOUNT 0: FORMERR, header only.
    EXPECT_EQ(exchange(Bytes{0x42, 0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (Bytes{0x42, 0x42, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto answer = exchange(query("a.b.corvane"));
    ASSERT_TRUE(answer);
    // The expected bytes come from dns::respond itself, so this checks that the listener sends
    // them unchanged; the dig tests check what they mean.
    EXPECT_EQ(*answer, *dns::respond(first_zone(), query("a.b.corvane")));
}

TEST_F(Listen, SilentTcpClientIsClosedAfterTwoSeconds) {
    Tcp client;
    ASSERT_TRUE(client.connected());
    // Silence from the start is cut off after about 2 seconds, long before the 10 seconds a
    // connection may last in all.
    EXPECT_TRUE(client.closed_between(1900ms, 3000ms));
}

TEST_F(Listen, StalledTcpClientIsClosedTenSecondsAfterConnecting) {
    Tcp client;
    ASSERT_TRUE(client.connected());
    // Bytes must go out before the 2 second limit for silent clients, so that the 10 second limit
    // is the one that ends this connection.
    std::this_thread::sleep_for(1500ms);
    // The prefix announces 40 bytes, so the server is left waiting for 39 more.
    client.send(Bytes{0, 40, 0x42});  // a prefix and one byte of the message
    EXPECT_TRUE(client.closed_between(9900ms, 11000ms));
}

TEST_F(Listen, TcpAnswersUntilTheWholeConnectionDeadline) {
    // Queries keep coming, yet the connection ends 10 s after it started.
    Tcp client;
    ASSERT_TRUE(client.connected());
    // Each pause is about as long as the limit for a silent new client, yet the next query must be
    // answered, so that limit does not hold between queries. Four rounds take some 8 seconds,
    // which leaves about 2 until the close.
    for (int i = 0; i < 4; ++i) {
        client.send(framed(query("a.b.corvane")));
        ASSERT_TRUE(client.reply()) << i;
        std::this_thread::sleep_for(2000ms);
    }
    EXPECT_TRUE(client.closed_between(9900ms, 11000ms));
}

TEST_F(Listen, TcpLengthPrefixLimits) {
    {
        Tcp zero;
        zero.send(Bytes{0, 0});
        // One second is less than the 2 second limit for silence, so a close within it comes from
        // the length and not from waiting.
        EXPECT_TRUE(zero.closed_after(1000ms));
    }
    // A query followed by zero bytes, which are ignored, up to `size`.
    const auto padded = [](std::size_t size) {
        Bytes message = query("a.b.corvane");
        message.resize(size, 0);
        return message;
    };
    {
        Tcp over;
        // 4097 is one byte past the longest message accepted, which the last block sends.
        over.send(framed(padded(4097)));
        EXPECT_TRUE(over.closed_after(1000ms));
    }
    {
        Tcp longest;  // the longest message
        longest.send(framed(padded(4096)));
        // Equal to the reply for the query without padding, so the zero bytes at the end must
        // leave no trace in it.
        EXPECT_EQ(longest.reply(), dns::respond(first_zone(), query("a.b.corvane")));
    }
}

TEST_F(Listen, SeventeenthQueryOnOneConnectionIsNotAnswered) {
    Tcp client;
    Bytes all;
    for (int i = 0; i < 17; ++i) {
        // The 17 queries go out in one write, so the server must also split the stream by the
        // length prefixes and keep what follows the first message.
        const Bytes one = framed(query("a.b.corvane"));
        all.insert(all.end(), one.begin(), one.end());
    }
    client.send(all);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(client.reply()) << i;
    // reply gives nothing both for a close and for silence, so this does not tell which of the two
    // happened.
    EXPECT_FALSE(client.reply(1000ms));
}

TEST_F(Listen, TcpAnswersNothingForAResponse) {
    Tcp client;
    Bytes response = query("a.b.corvane");
    response[2] |= 0x80;
    client.send(framed(response));
    // Over UDP a response is dropped without a word; over TCP the connection is closed as well,
    // sooner than silence alone would end it.
    EXPECT_TRUE(client.closed_after(1000ms));
}

TEST_F(Listen, ThirtyThirdConnectionIsClosedAtOnceWhileTheOthersAreInTime) {
    // The vector owns the clients, so their sockets stay open, and their slots taken, until the
    // test ends.
    std::vector<std::unique_ptr<Tcp>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Tcp>());
        ASSERT_TRUE(clients.back()->connected());
    }
    // All 32 began just now: none has waited past TCP_IN_TIME for its query.
    Tcp extra;
    // connect succeeds even for the surplus client, because the kernel completes the handshake
    // before the server accepts. The refusal shows as a close right afterwards.
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_between(0ms, 1000ms));
    // The first 32 are served.
    for (auto& client : clients) {
        client->send(framed(query("c.d.corvane")));
        EXPECT_TRUE(client->reply());
    }
}

TEST_F(Listen, ANewConnectionTakesTheSlotOfTheOneThatWaitedLongest) {
    std::vector<std::unique_ptr<Tcp>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Tcp>());
        // Each client gets its answer before the next one connects, so their waits begin in order
        // and the first has the longest.
        clients.back()->send(framed(query("a.b.corvane")));
        ASSERT_TRUE(clients.back()->reply()) << i;
    }
    // The first has waited longest since its answer; then each of the others
    // in turn asks once more, in time, keeping its slot.
    std::this_thread::sleep_for(TCP_IN_TIME + 100ms);
    // The loop starts at 1: after the sleep all 32 are past TCP_IN_TIME, and each but the first
    // renews its wait with a query. The sleep and these exchanges count towards the 10 seconds a
    // connection may last, so a much longer TCP_IN_TIME would break the test.
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->send(framed(query("c.d.corvane")));
        ASSERT_TRUE(clients[i]->reply()) << i;
    }
    Tcp extra;
    extra.send(framed(query("a.b.corvane")));
    EXPECT_TRUE(extra.reply()) << "served in the slot of the first";
    EXPECT_TRUE(clients[0]->closed_after(1000ms)) << "the one that waited longest was closed";
    // The other 31 must still be served, which shows that the new connection cost one slot and no
    // more.
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->send(framed(query("c.d.corvane")));
        EXPECT_TRUE(clients[i]->reply()) << "answered in time, kept: " << i;
    }
}

TEST_F(Listen, FortyDribblersDoNotKeepDigOut) {
    // Each sends its query a byte at a time, one every 300 ms: a whole query
    // would take seconds, so none is ever in time once TCP_IN_TIME has passed.
    std::vector<std::unique_ptr<Tcp>> dribblers;
    // 40 is more than the 32 connections served at once, so the dribblers alone are enough to fill
    // the slots.
    for (int i = 0; i < 40; ++i) dribblers.push_back(std::make_unique<Tcp>());
    const Bytes message = framed(query("a.b.corvane"));
    std::atomic<bool> done{false};
    // This function must reach the join below: destroying a std::thread that is still joinable
    // ends the process, so no ASSERT may stand in between.
    std::thread dribble([&] {
        // The framed query has 31 bytes, so sending all of it would take about 9 seconds; `done`
        // ends the loop sooner.
        for (std::size_t at = 0; at < message.size() && !done.load(); ++at) {
            // Uses the raw call and drops its result, because the server may close these
            // connections while they are sending, and Tcp::send would record that as a failure.
            for (auto& d : dribblers) (void)::send(d->fd(), &message[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(TCP_IN_TIME + 200ms);
    int answered = 0;
    for (int i = 0; i < 8; ++i)
        if (has(dig("+tcp +short a.b.corvane A"), "198.18.0.1")) ++answered;
    // Set before the join, which would otherwise wait for the rest of the message to be sent.
    done = true;
    dribble.join();
    EXPECT_EQ(answered, 8);
}

TEST_F(Listen, ZoneSwapsWhileQueriesRun) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            // Each zone set here is first_zone plus one name from n0 to n49, so both names asked
            // for below have the same answer whichever zone a query meets.
            dns::Zone zone = first_zone();
            zone.emplace("n" + std::to_string(i % 50) + ".x.corvane", dns::Addrs{Ipv4{{198, 18, 9, 9}}, std::nullopt});
            published_->set(std::move(zone));
        }
    });
    // dig is a new process each time, so the 40 queries are spread over many swaps by the writer.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dig("+short a.b.corvane A"), "198.18.0.1\n");
        EXPECT_EQ(dig("+tcp +short c.d.corvane A"), "198.18.0.2\n");
    }
    done = true;
    writer.join();
}

TEST_F(Listen, ReleaseFreesTheAddressAndPort) {
    Tcp open;  // a connection still open does not hold the port
    ASSERT_TRUE(open.connected());
    const auto before = Clock::now();
    std::move(*listeners_).release();
    // release leaves a used-up object in the optional; the reset keeps TearDown from releasing it
    // again.
    listeners_.reset();
    // The open client has sent nothing and could stay for about 2 seconds, so finishing within one
    // shows that release does not wait for clients.
    EXPECT_LT(Clock::now() - before, 1000ms);

    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in sa = server();
    // Without SO_REUSEADDR a bind fails while another socket holds the address and port, so
    // success shows that the UDP socket is gone.
    EXPECT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    // The probe holds the port itself and must go before start binds it.
    udp.reset();
    auto again = start(published_, ADDRESS, PORT);
    ASSERT_TRUE(again) << again.error().text;
    // Handed back to the fixture so that TearDown releases this pair too.
    listeners_.emplace(std::move(*again));
    EXPECT_EQ(dig("+short a.b.corvane A"), "198.18.0.1\n");
}

// The scheduling slice of one of this process's threads, in nanoseconds, as
// /proc shows it; nothing when the kernel does not show one.
std::optional<long> slice_of(pid_t tid) {
    std::ifstream sched(fmt::format("/proc/self/task/{}/sched", tid));
    // A file that cannot be opened, as for a thread that has ended, fails the first getline and
    // ends in the same empty result.
    for (std::string line; std::getline(sched, line);)
        if (line.starts_with("se.slice")) return std::stol(line.substr(line.find(':') + 1));
    return std::nullopt;
}

// The thread of that name, waited for up to a second: a new thread names
// itself once it runs.
std::optional<pid_t> thread_named(std::string_view name) {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(10ms))
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            // A thread may end between the listing and this open; the text then stays empty and
            // does not match.
            std::ifstream comm(entry.path() / "comm");
            std::string text;
            std::getline(comm, text);
            // The directory's name is the thread's ID, the form slice_of needs.
            if (text == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    return std::nullopt;
}

// Whether this kernel keeps a slice asked for by a normal thread: tried on a
// thread of the test's own.
bool custom_slices() {
    std::optional<long> kept;
    std::thread([&] {
        // Laid out like the kernel's sched_attr in its 48-byte form: 4 + 4 + 8 + 4 + 4 and three
        // times 8. The order and widths must stay as they are, since the kernel reads the raw
        // bytes.
        struct {
            std::uint32_t size, policy;
            std::uint64_t flags;
            std::int32_t nice;
            std::uint32_t priority;
            // For a normal thread the runtime field carries the slice asked for, here 200,000 ns
            // or 0.2 ms.
            std::uint64_t runtime, deadline, period;
        } attr{48, SCHED_OTHER, 0, 0, 0, 200'000, 0, 0};
        // Thread ID 0 means the calling thread. A kernel may accept the call and ignore the value,
        // so the slice is read back instead of trusting the return code.
        if (::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0) kept = slice_of(static_cast<pid_t>(::gettid()));
    }).join();
    // An empty optional is unequal to any number, so a refused call and an unreadable slice both
    // give false.
    return kept == 200'000;
}

TEST_F(Listen, UdpThreadAsksForAShortSlice) {
    if (!custom_slices()) GTEST_SKIP() << "this kernel keeps no slice for normal threads";
    // The thread takes its name once it has its slice.
    const auto udp = thread_named("dns-udp");
    ASSERT_TRUE(udp);
    // 100,000 ns is 0.1 ms, unlike the 200,000 that custom_slices tries, so a value left from that
    // trial cannot pass for this one.
    EXPECT_EQ(slice_of(*udp), 100'000);
    const auto tcp = thread_named("dns-tcp");
    ASSERT_TRUE(tcp);
    // The short slice belongs to the UDP thread and must not spread to the TCP one.
    EXPECT_NE(slice_of(*tcp), 100'000);
}

TEST_F(Listen, BusyAddressIsReportedAndLeavesNothingBound) {
    auto second = start(published_, ADDRESS, PORT);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::AddrInUse);
    // 98 is EADDRINUSE on Linux.
    EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
    // Only UDP held elsewhere: the TCP socket bound meanwhile is let go again.
    std::move(*listeners_).release();
    listeners_.reset();
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in sa = server();
    // With UDP taken and TCP free, start can fail on the UDP side while it has a TCP socket in
    // hand.
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    auto busy = start(published_, ADDRESS, PORT);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, Kind::AddrInUse);
    udp.reset();
    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // This plain bind works only if the failed start closed its TCP socket before returning.
    EXPECT_EQ(::bind(tcp.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
}

TEST(ReadWithin, ReportsTimeoutsAndTheEnd) {
    // A socket pair gives both ends of a stream in one process, so read_within is tested without
    // listeners or a network.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    std::array<std::uint8_t, 4> buffer;
    // A deadline already past gives TimedOut, while one that runs out during the wait below gives
    // WouldBlock. A caller that treats both as a time-out has to check for both kinds.
    auto passed = read_within(ours, buffer, Clock::now() - 1ms);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, Kind::TimedOut);
    auto quiet = read_within(ours, buffer, Clock::now() + 50ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, Kind::WouldBlock);
    // Two of the four bytes are there at once and two come 50 ms later, so read_within must go on
    // after a short read until the buffer is full.
    ASSERT_EQ(::write(theirs.get(), "ab", 2), 2);
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(::write(theirs.get(), "cd", 2), 2);
    });
    ASSERT_TRUE(read_within(ours, buffer, Clock::now() + 2000ms));
    late.join();
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcd");
    // One byte and then the close: a stream that ends with the buffer partly filled is
    // UnexpectedEof, not a short success.
    ASSERT_EQ(::write(theirs.get(), "e", 1), 1);
    theirs.reset();
    auto eof = read_within(ours, buffer, Clock::now() + 1000ms);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind, Kind::UnexpectedEof);
}

}  // namespace
}  // namespace tunnel::listen
