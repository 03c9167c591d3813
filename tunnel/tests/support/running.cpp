#include "running.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "client.hpp"
#include "seqpacket.hpp"

namespace support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The directory gets mode 0755 because clients running as other users must pass through it to
// reach the socket.
RunningHelper::RunningHelper(std::vector<std::string> args, bool wait_listening, std::vector<std::string> launcher) {
    ::chmod(dir_.path().c_str(), 0755);
    socket_ = (dir_ / "helper.sock").string();
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the helper; only the copy that dup2 puts on its
    // standard error survives the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    err_ = tunnel::Fd(pipe_fds[0]);
    // Benchmarks may run another build of the helper against this one.
    const char* binary = std::getenv("CORVANE_HELPER");
    std::vector<std::string> argv_strings = {binary != nullptr ? binary : CORVANE_HELPER_BINARY};
    // A caller's own --socket replaces the default one, but socket_path() still returns the
    // default path.
    bool has_socket = false;
    for (const auto& a : args) has_socket = has_socket || a == "--socket";
    if (!has_socket) argv_strings.insert(argv_strings.end(), {"--socket", socket_});
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // The final order is launcher, binary, default socket, caller's arguments. execv does not
    // search PATH, so the first of them must be a path.
    argv_strings.insert(argv_strings.begin(), launcher.begin(), launcher.end());
    // These pointers lead into argv_strings, which must not change from here on. Building them
    // before the fork leaves only system calls for the child.
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its write end by now; while it held one, the pipe would never report
    // end of file. A missing line is recorded as a test failure, and the object stays usable.
    if (wait_listening) {
        EXPECT_TRUE(wait_line([](const std::string& l) { return l.starts_with("listening at "); }, 10s))
            << "the helper did not start";
    }
}

RunningHelper::~RunningHelper() {
    if (testing::Test::HasFailure()) {
        std::string all;
        for (const auto& line : lines()) all += "  | " + line + "\n";
        std::fprintf(stderr, "the helper's lines:\n%s", all.c_str());
    }
    // Once status_ is set the process has been reaped and its id may belong to another, so no
    // signal is sent.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
}

// Makes at most one read, after waiting up to `within` for something to arrive; lines() and
// wait_line() repeat it as needed.
void RunningHelper::drain(std::chrono::milliseconds within) {
    if (!err_.valid()) return;
    pollfd p{err_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return;
    char buffer[65536];
    ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
    // End of file or an error closes the descriptor, which tells the loops in lines() and
    // wait_line() that nothing more will come.
    if (n <= 0) {
        err_.reset();
        return;
    }
    partial_.append(buffer, static_cast<std::size_t>(n));
    // With "ab\ncd" in partial_, "ab" becomes a line and "cd" stays until its newline arrives.
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines_.push_back(partial_.substr(start, nl - start));
    partial_.erase(0, start);
}

std::vector<std::string> RunningHelper::lines() {
    drain(0ms);
    while (err_.valid()) {
        const auto before = lines_.size();
        const auto partial = partial_.size();
        drain(0ms);
        // A read that completes no line still makes partial_ longer, so two unchanged sizes mean
        // that nothing was read.
        if (lines_.size() == before && partial_.size() == partial) break;
    }
    return lines_;
}

std::optional<std::string> RunningHelper::wait_line(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds within, std::size_t from) {
    const auto deadline = Clock::now() + within;
    std::size_t seen = from;
    for (;;) {
        // Lines already stored are tried first, so one written before the call also counts unless
        // `from` skips it. The scan runs again after each drain and before the deadline check, so
        // a line from the last read is not missed.
        for (; seen < lines_.size(); ++seen)
            if (match(lines_[seen])) return lines_[seen];
        if (!err_.valid() || Clock::now() >= deadline) return std::nullopt;
        drain(std::chrono::milliseconds(remaining_ms(deadline)));
    }
}

std::optional<std::string> RunningHelper::wait_line(const std::string& exact, std::chrono::milliseconds within) {
    return wait_line([&](const std::string& l) { return l == exact; }, within);
}

int RunningHelper::stop(int signal) {
    ::kill(pid_, signal);
    return wait();
}

int RunningHelper::wait(std::chrono::milliseconds within) {
    // A process can be reaped only once, so later calls return the stored status.
    if (status_) return *status_;
    const auto deadline = Clock::now() + within;
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got == pid_) {
            // A helper killed by SIGKILL (9) gives 137, as in a shell.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // Collects what the helper wrote just before it ended and is still in the pipe.
            lines();
            return *status_;
        }
        // The process is left running with status_ empty, so the destructor still kills and reaps
        // it.
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "the helper did not end";
            return -1;
        }
        // Reading while waiting keeps a helper that logs a lot on its way out from blocking on a
        // full pipe.
        drain(20ms);
    }
}

std::size_t RunningHelper::open_fds() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid_))) ++n;
    return n;
}

void connect_in_child(const std::string& path, uid_t uid, int back, int hold) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    send_bytes(tunnel::Fd(back), tunnel::Bytes{1}, s);
    char byte;
    while (hold >= 0 && ::read(hold, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

tunnel::Fd connect_as(const std::string& path, uid_t uid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return {};
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        connect_in_child(path, uid, pair[1]);
    }
    ::close(pair[1]);
    // The child's one-byte message carries the connected socket.
    tunnel::seqpacket::Socket parent{tunnel::Fd(pair[0])};
    auto got = parent.recv();
    int raw = 0;
    ::waitpid(child, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the client as uid " << uid << " did not connect";
    if (!got || got->fds.empty()) return {};
    return std::move(got->fds[0]);
}

SubUids::SubUids(uid_t owner, uid_t first, uid_t count) {
    write_file(dir_ / "subuid", fmt::format("{}:{}:{}\n", owner, first, count));
    write_file(dir_ / "passwd",
               read_file("/etc/passwd") + fmt::format("corvsub{0}:x:{0}:{0}::/nonexistent:/usr/sbin/nologin\n", owner));
    must(fmt::format("mount --bind {} /etc/subuid && mount --bind {} /etc/passwd", (dir_ / "subuid").string(),
                     (dir_ / "passwd").string()));
}

SubUids::~SubUids() {
    (void)::umount2("/etc/passwd", MNT_DETACH);
    (void)::umount2("/etc/subuid", MNT_DETACH);
}

void SubUids::rewrite(std::string_view text) { write_file(dir_ / "subuid", text); }

namespace {

bool write_proc(const std::string& path, std::string_view text) {
    tunnel::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::vector<tunnel::Fd> connect_from_subuids(const std::string& path, uid_t owner, uid_t first, uid_t count) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) ::_exit(2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
        // The change of user made the process undumpable, which gives its
        // /proc files to root: the namespace's process could not write its
        // own gid_map, nor newuidmap look at it.
        if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(3);
        // A new process in a new user namespace, made by the owner. (unshare
        // would refuse a process with threads, as a sanitizer's runtime makes.)
        const long inner = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (inner < 0) ::_exit(4);
        if (inner == 0) {
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(5);
            // newuidmap has mapped the uids; the one gid is the owner's own.
            if (!write_proc("/proc/self/setgroups", "deny") ||
                !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", owner)))
                ::_exit(6);
            if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(7);
            const int back = pair[1];
            for (uid_t k = 0; k < count; ++k) {
                if (::seteuid(k) != 0) ::_exit(8);
                int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(9);
                if (::seteuid(0) != 0) ::_exit(10);
                if (!tunnel::seqpacket::send(back, tunnel::Bytes{1}, s)) ::_exit(11);
                ::close(s);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        // The range is mapped by the owner itself, through the real tool.
        const std::string pid = std::to_string(inner), from = std::to_string(first), n = std::to_string(count);
        const pid_t mapper = ::fork();
        if (mapper == 0) {
            ::execl("/usr/bin/newuidmap", "newuidmap", pid.c_str(), "0", from.c_str(), n.c_str(), nullptr);
            ::_exit(127);
        }
        int raw = 0;
        if (mapper < 0 || ::waitpid(mapper, &raw, 0) != mapper || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) ::_exit(12);
        const char byte = 1;
        if (::write(go[1], &byte, 1) != 1) ::_exit(13);
        if (::waitpid(static_cast<pid_t>(inner), &raw, 0) != inner || !WIFEXITED(raw)) ::_exit(14);
        ::_exit(WEXITSTATUS(raw));
    }
    ::close(pair[1]);
    tunnel::seqpacket::Socket parent{tunnel::Fd(pair[0])};
    std::vector<tunnel::Fd> sockets;
    for (uid_t k = 0; k < count; ++k) {
        auto got = parent.recv();
        if (!got || got->fds.empty()) break;
        sockets.push_back(std::move(got->fds[0]));
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
        << "the clients of the sub-uids did not connect: " << (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1)
        << " (12: newuidmap refused the range)";
    EXPECT_EQ(sockets.size(), count);
    return sockets;
}

void send_bytes(const tunnel::Fd& socket, const tunnel::Bytes& bytes, int passed) {
    const auto sent = tunnel::seqpacket::send(socket.get(), bytes, passed);
    EXPECT_TRUE(sent) << sent.error().text;
}

std::optional<Received> receive(const tunnel::Fd& socket, std::chrono::milliseconds within) {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    auto answer = tunnel::client::receive(socket.get());
    if (!answer) {
        // A closed connection is an expected outcome and returns nothing quietly, like a timeout;
        // other errors also fail the test.
        if (answer.error().kind != tunnel::Kind::UnexpectedEof) ADD_FAILURE() << answer.error().text;
        return std::nullopt;
    }
    return std::move(*answer);
}

Received ask(const tunnel::Fd& socket, const tunnel::wire::Request& request, int passed) {
    auto bytes = tunnel::wire::Request::encode(request);
    EXPECT_TRUE(bytes);
    // Failures return an empty reply after being recorded, so the test goes on and its own checks
    // run against that.
    if (!bytes) return {};
    send_bytes(socket, *bytes, passed);
    auto got = receive(socket, 20s);
    EXPECT_TRUE(got) << "no reply";
    return got ? std::move(*got) : Received{};
}

tunnel::wire::Request open_request(std::string name, const char* v4, const char* v6, std::uint16_t mtu) {
    return tunnel::wire::Request{tunnel::wire::Request::Open{
        tunnel::DeviceSpec{std::move(name), *tunnel::parse_ipv6(v6), *tunnel::parse_ipv4(v4), mtu}}};
}

// Each address goes to the list of its family, keeping the given order within it; text that is not
// IPv4 must be valid IPv6.
tunnel::wire::Request routes_request(std::string name, std::vector<std::string> addresses) {
    tunnel::wire::Request::Routes r;
    r.name = std::move(name);
    for (const auto& a : addresses) {
        if (auto x = tunnel::parse_ipv4(a))
            r.routes.v4.push_back(*x);
        else
            r.routes.v6.push_back(*tunnel::parse_ipv6(a));
    }
    return tunnel::wire::Request{std::move(r)};
}

tunnel::wire::Request close_request(std::string name) {
    return tunnel::wire::Request{tunnel::wire::Request::Close{std::move(name)}};
}

tunnel::names::NameEntry name_entry(const char* first, const char* second, const char* v4,
                                    std::optional<const char*> v6) {
    tunnel::names::NameEntry e{first, second, *tunnel::parse_ipv4(v4), std::nullopt};
    if (v6) e.v6 = *tunnel::parse_ipv6(*v6);
    return e;
}

tunnel::wire::Request names_request(std::vector<tunnel::names::NameEntry> entries) {
    return tunnel::wire::Request{tunnel::wire::Request::Names{std::move(entries)}};
}

// `field` includes the colon, so the rest of the line starts with blanks that stoul skips, and it
// stops at the unit: "VmRSS:   5120 kB" gives 5120.
std::size_t status_field(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
}

// Empty when the ioctl fails, as it does for a descriptor that is not attached to a TUN device.
std::string tun_name(const tunnel::Fd& fd) {
    ifreq request{};
    if (::ioctl(fd.get(), TUNGETIFF, &request) != 0) return {};
    return request.ifr_name;
}

}  // namespace support
