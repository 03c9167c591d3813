// DNS answered over UDP and TCP while a client keeps replacing its names as
// fast as its rate limit lets it. Every generation of names gives each name
// an address that says which generation and which name it is, and leaves one
// name out, so every answer names the zone it came from: an answer from a
// zone that was being built (a name of a newer generation, then one of an
// older) or from a zone that never was (a wrong name, a missing name that
// should be there) is seen by the querier that got it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "running.hpp"

namespace {

using namespace std::chrono_literals;
using support::ask;
using support::RunningHelper;
using tunnel::wire::Reply;
using tunnel::wire::Request;
using Clock = std::chrono::steady_clock;

constexpr int NAMES = 8;          // n0.load.corvane .. n7.load.corvane
constexpr int GENERATIONS = 120;  // 198.18.{1..120}.{0..7}, all routed from the start
constexpr auto LOAD = 20s;
constexpr int QUERIERS = 2;  // of each transport

// Generation g publishes every name but n{g % NAMES}; the empty zone before
// the first one is generation 0, which has no names.
bool in_generation(int g, int name) { return g > 0 && name != g % NAMES; }

tunnel::Ipv4 address(int g, int name) {
    return tunnel::Ipv4{{198, 18, static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(name)}};
}

Request generation(int g) {
    Request::Names names;
    for (int i = 0; i < NAMES; ++i)
        if (in_generation(g, i)) names.entries.push_back({fmt::format("n{}", i), "load", address(g, i), {}});
    return Request{std::move(names)};
}

// One A query for n{name}.load.corvane with the given id.
std::vector<std::uint8_t> query(std::uint16_t id, int name) {
    std::vector<std::uint8_t> q = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& label : {fmt::format("n{}", name), std::string("load"), std::string("corvane")}) {
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
    return q;
}

// What one reply says: the generation and name of its address, or that the
// name does not exist; an error text for anything else.
struct Answer {
    bool nxdomain = false;
    int generation = 0;
    int name = 0;
    std::string wrong;
};

Answer read_reply(const std::vector<std::uint8_t>& reply, std::size_t query_size, std::uint16_t id) {
    Answer a;
    if (reply.size() < 12) return {.wrong = "a reply shorter than its header"};
    if ((reply[0] << 8 | reply[1]) != id) return {.wrong = "a reply to another query"};
    const int rcode = reply[3] & 0x0f;
    const int answers = reply[6] << 8 | reply[7];
    if (rcode == 3 && answers == 0) return {.nxdomain = true, .wrong = {}};
    if (rcode != 0 || answers != 1) return {.wrong = fmt::format("rcode {} with {} answers", rcode, answers)};
    // The answer follows the question, which is the query's own.
    const std::size_t at = query_size;
    if (reply.size() < at + 16 || reply[at + 10] != 0 || reply[at + 11] != 4 || reply[at + 2] != 0 ||
        reply[at + 3] != 1)
        return {.wrong = "an answer that is not one A record"};
    if (reply[at + 12] != 198 || reply[at + 13] != 18)
        return {.wrong = fmt::format("an address {}.{}.{}.{}", reply[at + 12], reply[at + 13], reply[at + 14],
                                     reply[at + 15])};
    a.generation = reply[at + 14];
    a.name = reply[at + 15];
    return a;
}

struct Transport {
    virtual ~Transport() = default;
    // The reply to one query, or nothing after a timeout or a closed connection.
    virtual std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& q) = 0;
};

sockaddr_in responder() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "127.83.72.1", &to.sin_addr);
    return to;
}

bool readable(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

struct Udp : Transport {
    tunnel::Fd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    Udp() {
        const sockaddr_in to = responder();
        EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }
    std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& q) override {
        if (::send(socket.get(), q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) return std::nullopt;
        if (!readable(socket.get(), 5s)) return std::nullopt;
        std::vector<std::uint8_t> reply(2048);
        const ssize_t n = ::recv(socket.get(), reply.data(), reply.size(), 0);
        if (n <= 0) return std::nullopt;
        reply.resize(static_cast<std::size_t>(n));
        return reply;
    }
};

// One TCP connection per 16 queries, the most the responder answers on one.
struct Tcp : Transport {
    tunnel::Fd socket;
    int used = 16;
    bool read_all(std::uint8_t* to, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            if (!readable(socket.get(), 5s)) return false;
            const ssize_t n = ::recv(socket.get(), to + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& q) override {
        if (used == 16) {
            socket = tunnel::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = responder();
            if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
            used = 0;
        }
        ++used;
        std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(q.size() >> 8),
                                            static_cast<std::uint8_t>(q.size())};
        framed.insert(framed.end(), q.begin(), q.end());
        if (::send(socket.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
            return std::nullopt;
        std::uint8_t length[2];
        if (!read_all(length, 2)) return std::nullopt;
        std::vector<std::uint8_t> reply(static_cast<std::size_t>(length[0] << 8 | length[1]));
        if (!read_all(reply.data(), reply.size())) return std::nullopt;
        return reply;
    }
};

struct Findings {
    std::mutex lock;
    std::vector<std::string> wrong;
    std::atomic<long> answered{0};
    std::atomic<long> newest_seen{0};
    void bad(std::string what) {
        std::lock_guard g(lock);
        if (wrong.size() < 20) wrong.push_back(std::move(what));
    }
};

// Queries the names in turn, one at a time. Each query is answered from the
// zone current when it arrives, so one querier's generations never go back.
void querier(Transport& transport, const std::string& label, const std::atomic<int>& sent,
             const std::atomic<bool>& done, Findings& findings) {
    int last = 0;  // the oldest generation the next answer may come from
    for (std::uint16_t id = 1; !done.load(); ++id) {
        const int name = id % NAMES;
        const auto q = query(id, name);
        const auto reply = transport.exchange(q);
        // Read after the reply: no answer can come from a later generation.
        const int newest = sent.load();
        if (!reply) return findings.bad(label + ": no reply");
        const Answer a = read_reply(*reply, q.size(), id);
        const std::string what = fmt::format("{}: n{} after generation {}: ", label, name, last);
        if (!a.wrong.empty()) return findings.bad(what + a.wrong);
        if (a.nxdomain) {
            bool possible = false;
            for (int g = last; g <= newest && !possible; ++g) possible = !in_generation(g, name);
            if (!possible) findings.bad(what + "no such name");
        } else if (a.name != name) {
            findings.bad(what + fmt::format("the address of n{}", a.name));
        } else if (a.generation < last || a.generation > newest || !in_generation(a.generation, name)) {
            findings.bad(what + fmt::format("an address of generation {} (newest sent {})", a.generation, newest));
        } else {
            last = a.generation;
            long seen = findings.newest_seen.load();
            while (seen < last && !findings.newest_seen.compare_exchange_weak(seen, last)) {
            }
        }
        ++findings.answered;
    }
}

TEST(SystemDnsLoad, EveryAnswerComesFromACompleteZone) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    ASSERT_TRUE(helper.wait_line("answering .corvane names at 127.83.72.1 port 53"));
    auto client = support::connect_as(helper.socket_path(), 4000);
    const auto opened = ask(client, support::open_request("ctun0", "198.19.255.1", "fd00:1::1"));
    ASSERT_EQ(opened.reply, Reply{Reply::Created{true}});
    Request::Routes routes{"ctun0", {}};
    for (int g = 1; g <= GENERATIONS; ++g)
        for (int i = 0; i < NAMES; ++i) routes.routes.v4.push_back(address(g, i));
    ASSERT_EQ(ask(client, Request{routes}).reply, Reply{Reply::Done{}});

    std::atomic<int> sent{0};  // the newest generation asked for
    std::atomic<bool> done{false};
    Findings findings;
    int published = 0;
    int limited = 0;
    {
        std::vector<std::unique_ptr<Transport>> transports;
        std::vector<std::jthread> queriers;
        for (int k = 0; k < QUERIERS; ++k) {
            transports.push_back(std::make_unique<Udp>());
            queriers.emplace_back(querier, std::ref(*transports.back()), fmt::format("udp {}", k), std::cref(sent),
                                  std::cref(done), std::ref(findings));
            transports.push_back(std::make_unique<Tcp>());
            queriers.emplace_back(querier, std::ref(*transports.back()), fmt::format("tcp {}", k), std::cref(sent),
                                  std::cref(done), std::ref(findings));
        }
        const auto until = Clock::now() + LOAD;
        for (int g = 1; g <= GENERATIONS && Clock::now() < until;) {
            sent = g;
            const auto got = ask(client, generation(g));
            if (std::holds_alternative<Reply::Named>(got.reply.value)) {
                published = g++;
            } else if (got.reply ==
                       Reply{Reply::Refused{tunnel::Kind::TimedOut, "Too many name changes in a second"}}) {
                ++limited;
                std::this_thread::sleep_for(20ms);
            } else {
                ADD_FAILURE() << "generation " << g << " answered " << got.reply.value.index();
                break;
            }
            (void)helper.lines();  // the helper's lines go to a pipe only this test empties
        }
        // Let the queriers see the last generation too.
        std::this_thread::sleep_for(300ms);
        done = true;
    }
    for (const auto& w : findings.wrong) ADD_FAILURE() << w;
    std::cout << published << " generations published (" << limited << " requests rate-limited), "
              << findings.answered.load() << " answers\n";
    EXPECT_GE(published, 10);
    EXPECT_EQ(findings.newest_seen.load(), published) << "the last generation was answered";
    EXPECT_GT(findings.answered.load(), 100);
}

}  // namespace
