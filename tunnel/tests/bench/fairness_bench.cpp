// What one user's load costs the others, measured on the running helper, each
// figure beside its baseline of the same run:
//
//   admission  the time from connect until the helper logs the 64th connection
//              as connected, while 63 connections of 8 users loop through Open,
//              Routes (200 addresses), Names and Close; baseline: 63 idle ones
//   victim     a user with one connection doing Open, Routes (10) and Close
//              while another user churns Open, Routes (2000) and Close on 8
//              connections; baseline: the victim alone
//   flood      lines the helper writes while one user (root) connects in a loop
//              for 10 s with its 8 connections taken
//   newuids    refusal lines a second while every connection comes from a new
//              uid with all 64 places taken
//   hostile    the victim's Open beside 1, 7 and 63 hostile connections, each
//              of a uid of its own or each of a sub-uid of one user, cycling
//              Open, Routes (200) and Close with the nft firewall on, and the
//              longest gap between heartbeats under a 10 s watchdog;
//              baseline: the victim alone
//   subadmit   64 sub-uids of one user connect: how many are admitted, and
//              the time until another user's connection is logged
//   dribblers  `dig +tcp` beside 40 TCP connections that send a byte every
//              300 ms; baseline: dig alone
//
// Needs root and the test namespaces; CORVANE_HELPER runs another
// build of the helper:
//
//   tunnel/tests/support/nsrun build/tunnel/fairness_bench [admission|victim|flood]...
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "e2e.hpp"
#include "seqpacket.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
    double median = 0, p95 = 0, max = 0;
};
Summary summary(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

std::vector<std::string> addresses(int connection, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(fmt::format("198.{}.{}.{}", 18 + connection / 32, (connection % 32) * 8 + i / 250, 1 + i % 250));
    return out;
}

// One connection's loop through its requests until `stop`.
void cycle(const tunnel::Fd& socket, int connection, int routes, bool names, const std::atomic<bool>& stop,
           std::vector<double>* latencies = nullptr) {
    const std::string name = fmt::format("ctun{}", connection);
    const std::string v4 = fmt::format("198.{}.{}.254", 18 + connection / 32, (connection % 32) * 8 + 7);
    const std::string v6 = fmt::format("fd00:{:x}::1", connection + 1);
    const auto route_set = addresses(connection, routes);
    const auto timed = [&](const Request& r) {
        const auto start = Clock::now();
        auto got = ask(socket, r);
        if (latencies) latencies->push_back(ms(Clock::now() - start));
        return got;
    };
    while (!stop) {
        auto opened = timed(open_request(name, v4.c_str(), v6.c_str()));
        (void)timed(routes_request(name, route_set));
        if (names)
            (void)timed(
                names_request({name_entry("www", fmt::format("c{}", connection).c_str(), route_set[0].c_str())}));
        (void)timed(close_request(name));
        // Within the rate limits of four a second of each kind.
        std::this_thread::sleep_for(260ms);
    }
}

// Whether the helper has closed this connection (refused it) by now.
bool closed(const tunnel::Fd& socket) {
    pollfd p{socket.get(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && ::recv(socket.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Reads the helper's lines until `until` so that its pipe never fills.
void drain_until(RunningHelper& helper, Clock::time_point until) {
    while (Clock::now() < until) {
        (void)helper.lines();
        std::this_thread::sleep_for(10ms);
    }
}

void admission(bool loaded) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> clients;
    for (int c = 0; c < 63; ++c) clients.push_back(connect_as(helper.socket_path(), 5000 + c / 8));
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    if (loaded)
        for (int c = 0; c < 63; ++c) load.emplace_back([&, c] { cycle(clients[c], c, 200, true, stop); });
    drain_until(helper, Clock::now() + 3s);
    std::vector<double> waits;
    std::size_t n = 64;
    for (int sample = 0; sample < 20; ++sample) {
        // The closed line of the one before comes just before its slot is given
        // back: a connection refused in between is made again.
        const auto admitted = fmt::format("conn {} uid 6000 pid ", n);
        const auto admitted_line = [&](const std::string& l) { return l.starts_with(admitted); };
        std::optional<std::string> line;
        tunnel::Fd last;
        Clock::time_point start;
        for (int attempt = 0; attempt < 50 && !line; ++attempt) {
            const std::size_t from = helper.lines().size();
            start = Clock::now();
            last = connect_as(helper.socket_path(), 6000);
            while (!line && Clock::now() - start < 60s) {
                line = helper.wait_line(admitted_line, 50ms, from);
                if (!line && closed(last)) break;
            }
            if (!line) std::this_thread::sleep_for(20ms);
        }
        waits.push_back(line ? ms(Clock::now() - start) : 60000.0);
        last.reset();
        const auto closed = fmt::format("conn {} uid 6000: closed", n);
        (void)helper.wait_line([&](const std::string& l) { return l.starts_with(closed); }, 60s);
        ++n;
    }
    stop = true;
    for (auto& t : load) t.join();
    const auto s = summary(waits);
    std::printf("admission of the 64th connection, %s: median %.1f ms, p95 %.1f ms, max %.1f ms (20 samples)\n",
                loaded ? "63 busy connections" : "63 idle connections", s.median, s.p95, s.max);
}

void victim(bool churned) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> churner;
    for (int c = 0; c < 8; ++c) churner.push_back(connect_as(helper.socket_path(), 7000));
    auto me = connect_as(helper.socket_path(), 7001);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    std::vector<std::vector<double>> churned_latencies(8);
    if (churned)
        for (int c = 0; c < 8; ++c)
            load.emplace_back([&, c] { cycle(churner[c], c, 2000, false, stop, &churned_latencies[c]); });
    std::vector<double> latencies;
    std::thread mine([&] {
        std::this_thread::sleep_for(2s);
        std::atomic<bool> done{false};
        std::thread timer([&] {
            std::this_thread::sleep_for(10s);
            done = true;
        });
        cycle(me, 60, 10, false, done, &latencies);
        timer.join();
    });
    drain_until(helper, Clock::now() + 12500ms);
    mine.join();
    stop = true;
    for (auto& t : load) t.join();
    const auto s = summary(latencies);
    std::printf("victim's requests, %s: median %.1f ms, p95 %.1f ms, max %.1f ms (%zu requests)\n",
                churned ? "another user churning on 8 connections" : "alone", s.median, s.p95, s.max, latencies.size());
    if (churned) {
        std::vector<double> all;
        for (const auto& l : churned_latencies) all.insert(all.end(), l.begin(), l.end());
        const auto c = summary(all);
        std::printf("churner's requests: median %.1f ms, p95 %.1f ms (%zu requests)\n", c.median, c.p95, all.size());
    }
}

void flood() {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::seqpacket::Socket> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::move(*tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s)));
    drain_until(helper, Clock::now() + 500ms);
    const std::size_t before = helper.lines().size();
    std::atomic<std::size_t> attempts{0};
    std::thread flooder([&] {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            auto s = tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s);
            if (s) ++attempts;
        }
    });
    drain_until(helper, Clock::now() + 12s);
    flooder.join();
    const auto lines = helper.lines();
    std::size_t refusal_lines = 0;
    for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].find(": too many connections") != std::string::npos) ++refusal_lines;
    std::printf("flood: %zu connections refused in 10 s, %zu lines written, %zu of them about refusals\n",
                attempts.load(), lines.size() - before, refusal_lines);
}

// The service manager's side of NOTIFY_SOCKET: the longest gap between two WATCHDOG=1.
class Heartbeats {
   public:
    Heartbeats() : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const std::string path = (dir_ / "notify").string();
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        (void)::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "10000000", 1);
        reader_ = std::thread([this] {
            std::optional<Clock::time_point> last;
            while (!stop_) {
                pollfd p{socket_.get(), POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                char buffer[256];
                const auto n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
                if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)) != "WATCHDOG=1") continue;
                const auto now = Clock::now();
                if (last) longest_ = std::max(longest_.load(), ms(now - *last));
                last = now;
                ++beats_;
            }
        });
    }
    // After the helper started: later helpers of the same process are not told.
    static void forget() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
    ~Heartbeats() {
        stop_ = true;
        reader_.join();
    }
    double longest() const { return longest_; }
    std::size_t beats() const { return beats_; }

   private:
    support::TempDir dir_;
    tunnel::Fd socket_;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::atomic<std::size_t> beats_{0};
    std::thread reader_;
};

constexpr uid_t SUB_OWNER = 4100;
constexpr uid_t SUB_FIRST = 100000;

void hostile(int count, bool sub, bool firewalld = false) {
    std::optional<support::Firewalld> daemon;
    if (firewalld) {
        daemon.emplace();
    } else {
        support::nft_load(NFT_DROPS);
    }
    std::optional<support::SubUids> subuids;
    if (sub) subuids.emplace(SUB_OWNER, SUB_FIRST, 64);
    Heartbeats heartbeats;
    RunningHelper helper({"--no-resolved"});
    Heartbeats::forget();
    std::vector<tunnel::Fd> clients;
    if (sub && count > 0)
        clients = support::connect_from_subuids(helper.socket_path(), SUB_OWNER, SUB_FIRST, static_cast<uid_t>(count));
    else
        for (int c = 0; c < count; ++c) clients.push_back(connect_as(helper.socket_path(), 5000 + c));
    auto me = connect_as(helper.socket_path(), 7001);
    drain_until(helper, Clock::now() + 500ms);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    int admitted = 0;
    for (int c = 0; c < count; ++c) {
        if (closed(clients[c])) continue;
        ++admitted;
        load.emplace_back([&, c] { cycle(clients[c], c, 200, false, stop); });
    }
    std::vector<double> opens;
    std::atomic<bool> victim_done{false};
    std::thread mine([&] {
        std::this_thread::sleep_for(2s);
        const auto until = Clock::now() + 40s;
        for (int i = 0; i < 10 && Clock::now() < until; ++i) {
            const auto start = Clock::now();
            auto opened = ask(me, open_request("ctunvictim", "198.19.250.1", "fd00:ff::1"));
            opens.push_back(ms(Clock::now() - start));
            (void)ask(me, close_request("ctunvictim"));
            std::this_thread::sleep_for(300ms);
        }
        victim_done = true;
    });
    while (!victim_done) drain_until(helper, Clock::now() + 200ms);
    mine.join();
    stop = true;
    for (auto& t : load) t.join();
    const auto s = summary(opens);
    std::printf(
        "victim's Open beside %d hostile %s (%d admitted), %s: median %.1f ms, max %.1f ms (%zu opens); "
        "longest heartbeat gap %.0f ms over %zu beats\n",
        count, sub ? "sub-uids of one user" : "uids", admitted, firewalld ? "firewalld" : "nft", s.median, s.max,
        opens.size(), heartbeats.longest(), heartbeats.beats());
}

void subadmit() {
    support::SubUids subuids(SUB_OWNER, SUB_FIRST, 64);
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    const auto start = Clock::now();
    auto clients = support::connect_from_subuids(helper.socket_path(), SUB_OWNER, SUB_FIRST, 64);
    const auto connected = Clock::now();
    drain_until(helper, Clock::now() + 300ms);
    int admitted = 0;
    for (const auto& c : clients) admitted += closed(c) ? 0 : 1;
    std::vector<double> waits;
    for (int i = 0; i < 20; ++i) {
        const std::size_t from = helper.lines().size();
        const auto t = Clock::now();
        auto other = connect_as(helper.socket_path(), 6000 + i);
        const auto line = helper.wait_line(
            [&](const std::string& l) { return l.find(fmt::format(" uid {} pid ", 6000 + i)) != l.npos; }, 10s, from);
        waits.push_back(line ? ms(Clock::now() - t) : 10000.0);
    }
    const auto s = summary(waits);
    std::printf(
        "64 sub-uids of one user connected in %.1f ms: %d admitted; another user's connection logged after "
        "median %.2f ms, max %.2f ms (20 users)\n",
        ms(connected - start), admitted, s.median, s.max);
}

void newuids() {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    std::vector<tunnel::Fd> held;
    for (int c = 0; c < 64; ++c) held.push_back(connect_as(helper.socket_path(), 5000 + c / 8));
    drain_until(helper, Clock::now() + 500ms);
    const std::size_t before = helper.lines().size();
    // A child that connects as a new uid each time: root may take any
    // effective uid and come back.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const auto until = Clock::now() + 10s;
        unsigned long attempts = 0;
        for (uid_t uid = 20000; Clock::now() < until; ++uid) {
            if (::seteuid(uid) != 0) ::_exit(2);
            auto s = tunnel::seqpacket::Socket::connect(helper.socket_path(), 5s);
            if (::seteuid(0) != 0) ::_exit(3);
            if (s) ++attempts;
        }
        if (::write(pipe_fds[1], &attempts, sizeof attempts) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    drain_until(helper, Clock::now() + 11500ms);
    unsigned long attempts = 0;
    if (::read(pipe_fds[0], &attempts, sizeof attempts) < 0) attempts = 0;
    ::close(pipe_fds[0]);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    const auto lines = helper.lines();
    std::size_t refusal_lines = 0, held_back = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
        if (lines[i].find("too many connections") != std::string::npos) ++refusal_lines;
        if (lines[i].find("held back in a second") != std::string::npos) ++held_back;
    }
    std::printf(
        "new uid each time: %lu connections refused in 10 s, %zu lines about refusals (%.1f a second), %zu "
        "of them counts of what was held back\n",
        attempts, refusal_lines, static_cast<double>(refusal_lines) / 10.0, held_back);
}

void dribblers(int count) {
    RunningHelper helper({"--no-resolved", "--no-firewall"});
    (void)helper.wait_line([](const std::string& l) { return l.starts_with("answering .corvane names"); }, 10s);
    std::vector<tunnel::Fd> conns;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(0x7f534801);  // 127.83.72.1
    for (int i = 0; i < count; ++i) {
        tunnel::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        conns.push_back(std::move(fd));
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const unsigned char message[] = {0x00, 0x1d, 0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        for (std::size_t at = 0; !done; at = (at + 1) % sizeof message) {
            for (auto& c : conns) (void)::send(c.get(), &message[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(700ms);
    int answered = 0;
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
        const auto t = Clock::now();
        const auto got = support::sh("dig @127.83.72.1 -p 53 +time=2 +tries=1 +tcp +short x.corvane A");
        times.push_back(ms(Clock::now() - t));
        if (got.status == 0 && got.out.find("timed out") == std::string::npos &&
            got.out.find("communications error") == std::string::npos)
            ++answered;
        drain_until(helper, Clock::now() + 10ms);
    }
    done = true;
    dribble.join();
    const auto s = summary(times);
    std::printf("dig +tcp beside %d dribblers: %d of 8 answered, median %.1f ms, max %.1f ms\n", count, answered,
                s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modes(argv + 1, argv + argc);
    if (modes.empty()) modes = {"admission", "victim", "flood"};
    for (const auto& mode : modes) {
        if (mode == "admission") {
            admission(false);
            admission(true);
        } else if (mode == "victim") {
            victim(false);
            victim(true);
        } else if (mode == "flood") {
            flood();
        } else if (mode == "newuids") {
            newuids();
        } else if (mode == "subadmit") {
            subadmit();
        } else if (mode == "dribblers") {
            dribblers(0);
            dribblers(40);
        } else if (mode.starts_with("hostile")) {
            // "hostile" runs every count; "hostile:7:sub" one of them.
            if (mode == "hostile") {
                hostile(0, false);
                for (int n : {1, 7, 63}) {
                    hostile(n, false);
                    hostile(n, true);
                }
            } else {
                // "hostile:63:sub:firewalld" on firewalld instead of nft.
                const int n = std::atoi(mode.c_str() + 8);
                hostile(n, mode.find(":sub") != std::string::npos, mode.ends_with(":firewalld"));
            }
        }
    }
    return 0;
}
