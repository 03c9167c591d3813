// Start-up, the accept loop, the maintenance thread, the heartbeat, and the
// signal thread that stops the helper. The process ends with _exit while other
// threads may still wait on the table: no static destructor runs under them,
// and every line has already gone out whole with its own write.
#include "serve.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "admission.hpp"
#include "firewall.hpp"
#include "link.hpp"
#include "linux.hpp"
#include "listen.hpp"
#include "log.hpp"
#include "notify.hpp"
#include "options.hpp"
#include "policy.hpp"
#include "resolver.hpp"
#include "session.hpp"
#include "shared.hpp"
#include "text.hpp"
#include "thread.hpp"

namespace helper {

using namespace std::chrono_literals;
using tunnel::log_line;

namespace {

constexpr auto ACCEPT_WAIT = 2s;
constexpr auto SOCKET_TIMEOUT = 5s;
constexpr auto MAINTENANCE_EVERY = 2s;
// The longest start-up waits for the resolver's first set-up before it is ready.
constexpr auto READY_WAIT = std::chrono::milliseconds(10s);
// The longest the table may stay held by one taker while others wait before
// the helper counts as stuck and stops its heartbeat. A request holds the
// table through its host programs, each cut off after 5 s, so a working
// helper finishes one well within this.
constexpr auto STUCK_AFTER = 60s;

void sweep_host(bool use_firewall) {
    tunnel::link::sweep();
    if (!use_firewall) {
        log_line("the host firewall is left alone (--no-firewall)");
        return;
    }
    for (const auto& line : tunnel::firewall::sweep()) log_line("firewall sweep: " + line);
}

void admit_connection(const std::shared_ptr<Shared>& shared, RefusalLog& refusals, tunnel::seqpacket::Socket socket,
                      std::uint32_t pid, std::uint32_t uid) {
    const std::uint32_t account = shared->accounts.account(uid);
    auto slot = admit_account(shared, account);
    if (!slot) {
        for (const auto& line : refusals.refused(uid, account, std::chrono::steady_clock::now())) log_line(line);
        return;
    }
    if (auto set = socket.set_timeouts(SOCKET_TIMEOUT); !set) {
        log_line(fmt::format("uid {}: timeouts not set: {}", uid, set.error().text));
        return;
    }
    const std::uint64_t n = shared->connections.fetch_add(1) + 1;
    log_line(fmt::format("conn {} uid {} pid {}: connected", n, uid, pid));
    // The session owns the socket and the slot; if its thread does not start they
    // go with the lambda, which closes the one and releases the other.
    auto session = [shared, socket = std::move(socket), n, uid, slot = std::move(*slot)]() mutable {
        run_session(std::move(shared), std::move(socket), n, uid, std::move(slot));
    };
    auto started = tunnel::thread::start_thread(fmt::format("conn-{}", n), std::move(session));
    if (!started) {
        log_line(fmt::format("a connection thread did not start: {}", started.error().text));
        return;
    }
    started->detach();
}

// The accept loop's wait: its usual one, or less when a summary of refusals is due sooner.
std::chrono::nanoseconds accept_wait(const RefusalLog& refusals) {
    const auto due = refusals.next_due();
    if (!due) return ACCEPT_WAIT;
    const auto left = *due - std::chrono::steady_clock::now();
    return std::clamp<std::chrono::nanoseconds>(left, 0ns, ACCEPT_WAIT);
}

}  // namespace

std::chrono::milliseconds accept_pause(std::uint32_t failures) {
    if (failures == 0 || failures > 5) return 5000ms;
    return 200ms * (1u << (failures - 1));
}

void accept_loop(std::shared_ptr<Shared> shared, tunnel::seqpacket::Listener listener) {
    // Nothing here touches the table: admission never waits for it.
    std::uint32_t failures = 0;
    RefusalLog refusals;
    for (;;) {
        auto got = listener.accept(accept_wait(refusals));
        for (const auto& line : refusals.flush(std::chrono::steady_clock::now())) log_line(line);
        if (!got) {
            if (failures == 0) log_line(fmt::format("accept failed: {}", got.error().text));
            if (failures != UINT32_MAX) ++failures;
            std::this_thread::sleep_for(accept_pause(failures));
            continue;
        }
        failures = 0;
        if (!*got) continue;
        auto& [socket, pid, uid] = **got;
        admit_connection(shared, refusals, std::move(socket), pid, uid);
    }
}

void maintenance_pass(Shared& shared) {
    Due due = shared.table.lock()->prune();
    if (due.has_work()) {
        const Outcome outcome = due.run();
        shared.table.lock()->settle(outcome);
    }
    const std::vector<std::string> notes = shared.table.lock()->take_notes();
    for (const auto& name : due.reaped)
        log_line(fmt::format("released {}: the node closed it", tunnel::quoted_name(name)));
    for (const auto& note : notes) log_line(note);
}

bool stuck(std::chrono::steady_clock::duration blocked) { return blocked >= STUCK_AFTER; }

void heartbeat(std::shared_ptr<Shared> shared) {
    const auto every = notify::watchdog_every();
    if (!every) return;
    auto body = [shared, every = *every]() {
        // The table's queue cannot hold this back: it only asks the lock how
        // long its holder has kept it while others wait, and never waits itself.
        bool silent = false;
        for (;;) {
            std::this_thread::sleep_for(every);
            const auto blocked = shared->table.raw_lock().blocked_for(std::chrono::steady_clock::now());
            if (!stuck(blocked)) {
                silent = false;
                notify::watchdog();
                continue;
            }
            if (!silent)
                log_line(fmt::format("the device table has been held for {} s while requests wait: no heartbeat",
                                     std::chrono::duration_cast<std::chrono::seconds>(blocked).count()));
            silent = true;
        }
    };
    auto started = tunnel::thread::start_thread("heartbeat", std::move(body));
    if (!started) {
        log_line(fmt::format("the heartbeat thread did not start: {}", started.error().text));
        ::_exit(1);
    }
    started->detach();
}

void maintain(std::shared_ptr<Shared> shared) {
    auto body = [shared]() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            maintenance_pass(*shared);
            // A pass that ran long is followed by the next one at once, never by two.
            next = std::max(next + MAINTENANCE_EVERY, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    };
    auto started = tunnel::thread::start_thread("maintenance", std::move(body));
    if (!started) {
        log_line(fmt::format("the maintenance thread did not start: {}", started.error().text));
        ::_exit(1);
    }
    started->detach();
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // A closing terminal must not end the helper without its clean-up.
    sigaddset(&signals, SIGHUP);
    return signals;
}

void stop_on_signal(std::shared_ptr<Shared> shared, sigset_t signals, std::string socket_path) {
    auto body = [shared, signals, path = std::move(socket_path)]() {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        notify::stopping();
        // Never given back (the process ends under it): no session and no
        // maintenance pass touches the table again.
        auto table = shared->table.lock();
        const auto deleted = table->drop_all();
        const auto notes = table->take_notes();
        log_line(fmt::format("stopping on signal {}, deleted {}{}", signal, tunnel::quoted_names(deleted),
                             notes_suffix(notes)));
        (void)::unlink(path.c_str());
        ::_exit(0);
    };
    auto started = tunnel::thread::start_thread("signal", std::move(body));
    if (!started) {
        log_line(fmt::format("the signal thread did not start: {}", started.error().text));
        ::_exit(1);
    }
    started->detach();
}

int run(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        tunnel::log_raw(parsed.error());
        return 2;
    }
    const Options options = std::move(*parsed);
    const std::string shown = tunnel::lossy_utf8(options.socket_path);

    // Without it every request would be refused as if the client were to blame,
    // and a sweep would delete nothing.
    if (auto may = tunnel::linux::may_administer_network(); may && !*may) {
        log_line("cannot manage network devices: the helper lacks CAP_NET_ADMIN; start it as root");
        return 1;
    }

    if (options.sweep_only) {
        sweep_host(options.use_firewall);
        log_line("swept the tunnel devices and firewall rules this helper leaves");
        return 0;
    }

    const sigset_t signals = stop_signals();
    if (int e = pthread_sigmask(SIG_BLOCK, &signals, nullptr); e != 0) {
        log_line(fmt::format("signals not blocked: {}", tunnel::os_error(e).text));
        return 1;
    }

    // The socket file is made with mode 0666 by the bind itself: a change of mode
    // afterwards would go by the path, and whoever can write the directory could
    // have put a link to another file there by then. Nothing else runs yet, so
    // the process-wide mask is changed for the bind alone.
    const mode_t mask = ::umask(0111);
    auto listener = tunnel::seqpacket::Listener::bind(options.socket_path);
    (void)::umask(mask);
    if (!listener) {
        log_line(fmt::format("cannot listen at {}: {}", shown, listener.error().text));
        return 1;
    }
    sweep_host(options.use_firewall);
    log_line(fmt::format("listening at {}", shown));

    auto published = std::make_shared<tunnel::dns::Published>();
    if (!options.use_resolved) log_line("systemd-resolved is left alone (--no-resolved)");
    auto first_step = std::make_shared<FirstStep>();
    auto answering = keep(published, options.use_resolved, first_step);
    auto table = std::make_unique<Table>(options.use_firewall ? Firewall::Managed : Firewall::LeftAlone, published);
    auto shared = std::make_shared<Shared>(std::move(answering), std::move(table));
    stop_on_signal(shared, signals, options.socket_path);
    // Ready, and taking requests, once names published from now on reach
    // systemd-resolved (or the reason why not is said): whoever starts
    // after the helper may publish at once. Connections made meanwhile wait
    // in the listener's backlog. A set-up that hangs in its busctl runs does
    // not hold the start for longer than the bound.
    if (!first_step->wait(READY_WAIT))
        log_line(fmt::format("ready before systemd-resolved is set up: the set-up takes longer than {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(READY_WAIT).count()));
    notify::ready();
    maintain(shared);
    policy::start();
    heartbeat(shared);
    accept_loop(std::move(shared), std::move(*listener));
}

}  // namespace helper
