// The runner multiplexes the child's pipes and its process descriptor with
// poll on the calling thread: no helper threads to start or join, and the exit
// is seen the moment it happens instead of on the next polling tick. A child
// nearly always closes its outputs by exiting, so the process descriptor is
// opened only when both outputs ended and the exit had not happened yet.
#include "linux.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "fd.hpp"
#include "text.hpp"

namespace tunnel::linux {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view OVERRUN = "ip did not finish within its deadline";
// Without a process descriptor the exit can only be asked for, this often.
constexpr std::chrono::milliseconds POLL_TICK{5};
constexpr std::size_t READ_CHUNK = 64 * 1024;

// A started child: killed and reaped on destruction unless already reaped.
class Child {
   public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        if (pidfd_)
            ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        else
            ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    [[nodiscard]] const Fd& pidfd() const { return pidfd_; }
    // A process descriptor to wait on; none where the kernel has none (the
    // exit is then asked for every POLL_TICK). The child is not reaped yet,
    // so its process id still names it.
    void open_pidfd() {
        if (pidfd_ || pidfd_tried_) return;
        pidfd_tried_ = true;
        pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    [[nodiscard]] bool reaped() const { return reaped_; }
    [[nodiscard]] int status() const { return status_; }

    // Collects the exit if it happened; an error when the query fails.
    [[nodiscard]] Status poll_exit() {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got < 0) {
            if (errno == EINTR) return {};
            return fail_os(errno);
        }
        if (got == pid_) {
            status_ = status;
            reaped_ = true;
            pidfd_.reset();
        }
        return {};
    }

   private:
    pid_t pid_;
    Fd pidfd_;
    bool pidfd_tried_ = false;
    int status_ = 0;
    bool reaped_ = false;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Keeps the descriptor clear of 0, 1 and 2 so that the child's dup2 actions
// cannot overwrite one pipe end with another.
[[nodiscard]] Status lift(Fd& fd) {
    if (fd.get() > STDERR_FILENO) return {};
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail_os(errno);
    fd = Fd(moved);
    return {};
}

[[nodiscard]] Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return fail_os(errno);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    if (auto lifted = lift(pipe.read); !lifted) return fail(lifted.error());
    if (auto lifted = lift(pipe.write); !lifted) return fail(lifted.error());
    return pipe;
}

// A pipe end made here has no other status flag to keep.
[[nodiscard]] Status set_nonblocking(const Fd& fd) {
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0) return fail_os(errno);
    return {};
}

// The three standard streams of a child: its ends (the null device or the
// input pipe, and the two output pipes) and the ends the runner keeps.
struct Streams {
    Fd child_in;
    Fd feed;  // none when the child gets no input
    Pipe out;
    Pipe err;

    // After the spawn: the child's ends close here and the feed stops
    // blocking. The output ends stay blocking: each is read once per poll
    // that finds it ready, which a blocking read answers at once.
    [[nodiscard]] Status keep_own_ends() {
        child_in.reset();
        out.write.reset();
        err.write.reset();
        if (feed)
            if (auto set = set_nonblocking(feed); !set) return fail(set.error());
        return {};
    }
};

// Standard input from a pipe when there is input, else from the null device;
// standard output and error into pipes of their own.
[[nodiscard]] Result<Streams> open_streams(bool with_input) {
    Streams streams;
    if (with_input) {
        auto in = make_pipe();
        if (!in) return fail(in.error());
        streams.child_in = std::move(in->read);
        streams.feed = std::move(in->write);
    } else {
        streams.child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!streams.child_in) return fail_os(errno);
        if (auto lifted = lift(streams.child_in); !lifted) return fail(lifted.error());
    }
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    streams.out = std::move(*out);
    streams.err = std::move(*err);
    return streams;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

[[nodiscard]] Result<pid_t> spawn(const Command& command, const Fd& in, const Fd& out, const Fd& err) {
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, in.get(), STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err.get(), STDERR_FILENO);
    // Close-on-exec already covers the helper's own descriptors; this also
    // covers any a library opened without it.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t empty;
    sigset_t pipe_only;
    sigemptyset(&empty);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return fail_os(rc);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.path.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.env.size() + 1);
    for (const auto& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail_os(rc);
    return pid;
}

// One read of a pipe that poll found ready, so it does not block: what is
// there (a whole pipe buffer fits); the pipe closes at its end or at a read error.
// A first read lands in a buffer on the stack, so a short output takes only
// what it needs; later ones go straight into the string's spare room, grown
// by doubling, so a long output (a ruleset listing) is neither copied once
// per read nor moved into a fresh allocation every 64 KB.
void drain_available(Fd& pipe, std::string& into) {
    int error = 0;
    const auto read_into = [&](char* at, std::size_t room) {
        for (;;) {
            const ssize_t got = ::read(pipe.get(), at, room);
            error = got < 0 ? errno : 0;
            if (error == EINTR) continue;
            return got;
        }
    };
    ssize_t got = 0;
    if (into.empty()) {
        char buffer[READ_CHUNK];
        got = read_into(buffer, sizeof buffer);
        if (got > 0) into.assign(buffer, static_cast<std::size_t>(got));
    } else {
        const std::size_t had = into.size();
        if (into.capacity() - had < READ_CHUNK) into.reserve(std::max(2 * had, had + READ_CHUNK));
        into.resize_and_overwrite(into.capacity(), [&](char* data, std::size_t size) {
            got = read_into(data + had, size - had);
            return had + (got > 0 ? static_cast<std::size_t>(got) : 0);
        });
    }
    if (got > 0 || error == EAGAIN) return;
    pipe.reset();
}

// Writes what the pipe takes now; closes it when all is written or the child
// stopped reading (a failed or zero write ends feeding quietly).
void feed_available(Fd& pipe, std::string_view& rest) {
    while (!rest.empty()) {
        const ssize_t put = ::write(pipe.get(), rest.data(), rest.size());
        if (put > 0) {
            rest.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) return;
        break;
    }
    pipe.reset();
}

// Keeps a write into a pipe whose reader is gone from raising SIGPIPE in a
// process that does not ignore it: blocked while feeding, and a SIGPIPE that
// the feeding raised is taken back before the mask is restored.
class PipeSignalGuard {
   public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
    ~PipeSignalGuard() {
        if (!was_pending_) {
            const timespec zero{};
            while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

   private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

// Where SIGPIPE is ignored (the helper ignores it), a write into a pipe whose
// reader is gone only fails, and no guard is needed.
bool pipe_signal_ignored() {
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

int millis_until(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Feeds the rest of the input to a started child and drains both its
// outputs: what it left, or why it could not be waited for.
[[nodiscard]] Result<ToolOutput> collect(Child& child, Streams& streams, std::string_view rest,
                                         Clock::time_point deadline) {
    Fd& feed = streams.feed;
    Pipe& out = streams.out;
    Pipe& err = streams.err;
    ToolOutput result;
    // Runs until the child is reaped and both outputs reached their end; a
    // child that is gone while something it left behind still holds a pipe
    // open is not waited for past the deadline.
    while (!child.reaped() || out.read || err.read) {
        const int timeout = millis_until(deadline);
        if (timeout == 0) {
            // One last look: an exit at the deadline itself is not an overrun.
            if (!child.reaped())
                if (auto polled = child.poll_exit(); !polled) return fail(polled.error());
            if (!child.reaped()) return fail(Kind::TimedOut, std::string(OVERRUN));
            break;
        }
        pollfd fds[4];
        nfds_t count = 0;
        auto add = [&](const Fd& fd, short events) -> pollfd* {
            if (!fd) return nullptr;
            fds[count] = pollfd{fd.get(), events, 0};
            return &fds[count++];
        };
        // While an output is open, its end is what the child is waited for
        // by; something the child left behind that keeps one open is seen
        // at the deadline.
        const bool outputs_open = out.read || err.read;
        if (!outputs_open && !child.reaped()) {
            if (auto polled = child.poll_exit(); !polled) return fail(polled.error());
            if (child.reaped()) continue;
            child.open_pidfd();
        }
        pollfd* exit_slot = child.reaped() || outputs_open ? nullptr : add(child.pidfd(), POLLIN);
        pollfd* feed_slot = add(feed, POLLOUT);
        pollfd* out_slot = add(out.read, POLLIN);
        pollfd* err_slot = add(err.read, POLLIN);
        const bool ask_exit = !child.reaped() && !outputs_open && !child.pidfd();
        const int wait = ask_exit ? std::min(timeout, static_cast<int>(POLL_TICK.count())) : timeout;

        const int ready = ::poll(fds, count, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (feed_slot && feed_slot->revents) feed_available(feed, rest);
        if (out_slot && out_slot->revents) drain_available(out.read, result.out);
        if (err_slot && err_slot->revents) drain_available(err.read, result.err);
        if (ask_exit || (exit_slot && exit_slot->revents)) {
            if (auto polled = child.poll_exit(); !polled) return fail(polled.error());
            // Nobody reads the input any more.
            if (child.reaped()) feed.reset();
        }
    }
    result.status = child.status();
    return result;
}

// The first candidate that exists, asked of the file system now.
std::optional<std::size_t> look(std::span<const std::string_view> candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string path(candidates[i]);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) return i;
    }
    return std::nullopt;
}

// Keeps what `look` answered for each list of candidates while nothing that
// answer stands on changed: an inotify watch on every directory along every
// candidate path (and along the links a found one leads through) reports a
// name made, removed or renamed there, and /proc/self/mounts reports a mount
// or unmount in the namespace, which can put other directories in those
// places. Either drops every kept answer. Checking costs one poll instead of
// a path walk per candidate. Where the watches cannot be set up (no inotify
// instance or watch left), every run asks the file system as before.
class Finder {
   public:
    std::optional<std::size_t> find(std::span<const std::string_view> candidates) {
        std::lock_guard lock(mutex_);
        if (!current()) forget();
        if (!ready() && !start()) return look(candidates);
        for (const auto& kept : kept_)
            if (std::ranges::equal(kept.candidates, candidates)) return kept.found;
        if (!watch_all(candidates)) return look(candidates);
        const auto found = look(candidates);
        kept_.push_back(Kept{{candidates.begin(), candidates.end()}, found});
        return found;
    }

   private:
    struct Kept {
        std::vector<std::string> candidates;
        std::optional<std::size_t> found;
    };

    static constexpr std::uint32_t EVENTS =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // A link that leads to another link this often is not followed further.
    static constexpr int LINK_HOPS = 16;

    [[nodiscard]] bool ready() const { return notify_ && mounts_; }

    [[nodiscard]] bool start() {
        notify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (notify_) mounts_ = Fd(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
        if (ready()) return true;
        forget();
        return false;
    }

    // Whether no watched name and no mount changed since the answers were kept.
    [[nodiscard]] bool current() {
        if (!ready()) return true;
        pollfd fds[2] = {{notify_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
        int ready_count = 0;
        do ready_count = ::poll(fds, 2, 0);
        while (ready_count < 0 && errno == EINTR);
        return ready_count == 0;
    }

    // Closing the inotify instance drops its watches and whatever it queued.
    void forget() {
        kept_.clear();
        notify_.reset();
        mounts_.reset();
    }

    // Every directory along the path, from the root down; one that does not
    // exist ends the walk, as its parent's watch sees it made.
    [[nodiscard]] bool watch_along(const std::string& path) {
        for (std::size_t end = 0; end != std::string::npos; end = path.find('/', end + 1)) {
            const std::string dir = end == 0 ? "/" : path.substr(0, end);
            if (::inotify_add_watch(notify_.get(), dir.c_str(), EVENTS) >= 0) continue;
            if (errno == ENOENT || errno == ENOTDIR) return true;
            return false;
        }
        return true;
    }

    // Watched before the look, so that a change during the look shows too.
    [[nodiscard]] bool watch_all(std::span<const std::string_view> candidates) {
        for (const auto candidate : candidates) {
            if (!candidate.starts_with('/')) return false;
            if (!watch_along(std::string(candidate)) || !watch_links(std::string(candidate))) return false;
        }
        return true;
    }

    // A candidate that is a link exists while what it leads to does (a
    // dangling one does not): the directories along each link's target are
    // watched too.
    [[nodiscard]] bool watch_links(std::string path) {
        for (int hop = 0; hop < LINK_HOPS; ++hop) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
            // Not a link, or nothing there: the end of the chain.
            if (length < 0) return errno == EINVAL || errno == ENOENT || errno == ENOTDIR;
            if (static_cast<std::size_t>(length) == sizeof target) return false;
            std::string next(target, static_cast<std::size_t>(length));
            if (!next.starts_with('/')) next = path.substr(0, path.rfind('/') + 1) + next;
            if (!watch_along(next)) return false;
            path = std::move(next);
        }
        return false;
    }

    std::mutex mutex_;
    Fd notify_;
    Fd mounts_;
    std::vector<Kept> kept_;
};

Finder& finder() {
    static Finder* const shared = new Finder;  // lives as long as the process
    return *shared;
}

}  // namespace

std::optional<int> ToolOutput::exit_code() const {
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

bool ToolOutput::success() const { return exit_code() == 0; }

std::optional<Command> tool(std::span<const std::string_view> candidates, std::vector<std::string> args) {
    const auto found = finder().find(candidates);
    if (!found) return std::nullopt;
    return Command{std::string(candidates[*found]), std::move(args), {TOOL_ENV.begin(), TOOL_ENV.end()}};
}

Result<ToolOutput> exec(const Command& command, std::optional<std::string_view> input) {
    auto streams = open_streams(input.has_value());
    if (!streams) return fail(streams.error());
    auto& [child_in, feed, out, err] = *streams;

    std::optional<PipeSignalGuard> pipe_guard;
    if (feed && !pipe_signal_ignored()) pipe_guard.emplace();

    auto pid = spawn(command, child_in, out.write, err.write);
    if (!pid) return fail(pid.error());
    // Declared after every descriptor: on the way out the child is killed and
    // reaped before the pipes close.
    Child child(*pid);
    const auto deadline = Clock::now() + DEADLINE;
    if (auto kept = streams->keep_own_ends(); !kept) return fail(kept.error());

    std::string_view rest = input.value_or(std::string_view{});
    if (feed && rest.empty()) feed.reset();
    return collect(child, *streams, rest, deadline);
}

Error failure(std::string_view err, std::string_view label) {
    return make_error(Kind::Other, fmt::format("{} failed: {}", label, trim(lossy_utf8(err))));
}

Error not_installed(const Program& program) {
    return make_error(Kind::NotFound, fmt::format("{} is not installed", program.name));
}

Result<std::optional<ToolOutput>> run_if_installed(const Program& program, Call call) {
    const auto command = tool(program.paths, std::move(call.args));
    if (!command) return std::optional<ToolOutput>();
    auto output = exec(*command, call.input);
    if (!output) return fail(std::move(output.error()));
    const auto code = output->exit_code();
    if (!code || std::find(call.accepted.begin(), call.accepted.end(), *code) == call.accepted.end())
        return fail(call.failed(output->err, call.label));
    return std::optional<ToolOutput>(std::move(*output));
}

Result<ToolOutput> run_program(const Program& program, Call call) {
    auto output = run_if_installed(program, std::move(call));
    if (!output) return fail(std::move(output.error()));
    if (!*output) return fail(not_installed(program));
    return std::move(**output);
}

Result<std::string> read_text(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail_os(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return text;
        if (errno != EINTR) return fail_os(errno);
    }
}

Status write_text(const std::string& path, std::string_view text) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) return fail_os(errno);
    for (;;) {
        const ssize_t put = ::write(file.get(), text.data(), text.size());
        if (put >= 0 && static_cast<std::size_t>(put) == text.size()) return {};
        if (put >= 0) return fail(kind_error(Kind::WriteZero));
        if (errno != EINTR) return fail_os(errno);
    }
}

Result<std::string> run(std::vector<std::string> args) {
    std::string label = fmt::format("ip {}", fmt::join(args, " "));
    auto output = run_program(IP, {.args = std::move(args), .label = std::move(label)});
    if (!output) return fail(std::move(output.error()));
    return lossy_utf8(output->out);
}

Status batch(std::span<const std::string> lines) {
    if (lines.empty()) return {};
    const std::string input = fmt::format("{}", fmt::join(lines, "\n"));
    auto output = run_program(IP, {.args = {"-force", "-batch", "-"}, .label = "ip -batch", .input = input});
    if (!output) return fail(std::move(output.error()));
    return {};
}

Result<bool> may_administer_network() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return fail_os(errno);
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace tunnel::linux
