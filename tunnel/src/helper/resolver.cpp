#include "resolver.hpp"

#include <time.h>

#include <fmt/format.h>
#include <cerrno>
#include <thread>

#include "log.hpp"
#include "thread.hpp"

namespace helper {

namespace {

const std::string ADDRESS = tunnel::to_string(LISTEN_ADDRESS);

// Sleeps the whole pause on the monotonic clock, whatever signals arrive.
void rest(std::chrono::seconds length) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(length.count());
    // The deadline is absolute, so resuming after a signal does not lengthen the pause.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

Keeper::Keeper(std::shared_ptr<const tunnel::dns::Published> published, Flag answering, bool use_resolved)
    : published_(std::move(published)), answering_(std::move(answering)), use_resolved_(use_resolved) {}

Keeper::~Keeper() { release(); }

void Keeper::release() {
    if (!listeners_) return;
    std::move(*listeners_).release();
    // Moving from the listeners leaves the optional engaged; the reset empties it, which is how
    // `bind` knows to listen again.
    listeners_.reset();
}

void Keeper::say(std::string line) {
    // An empty `said_` equals no line, so once a success has reset it, the same trouble is written
    // again when it returns.
    if (said_ == line) return;
    tunnel::log_line(line);
    said_ = std::move(line);
}

bool Keeper::bind() {
    if (listeners_) return true;
    auto started = tunnel::listen::start(published_, LISTEN_ADDRESS, LISTEN_PORT);
    if (!started) {
        say(fmt::format("names are not answered: cannot listen at {} port {}, trying again every {} s: {}", ADDRESS,
                        LISTEN_PORT, PAUSE_BIND.count(), started.error().text));
        return false;
    }
    listeners_.emplace(std::move(*started));
    said_.reset();
    tunnel::log_line(fmt::format("answering .corvane names at {} port {}", ADDRESS, LISTEN_PORT));
    return true;
}

std::chrono::seconds Keeper::step() {
    if (!use_resolved_) return bind() ? PAUSE_ALONE : PAUSE_BIND;

    const auto pid = tunnel::resolved::pid();
    if (!pid) {
        answering_->store(false);
        if (listeners_ && missed_ == 0) {
            // systemd-resolved may be restarting: the listeners stay for one look.
            missed_ = 1;
            return PAUSE_LOOK;
        }
        release();
        link_state_.reset();
        say(fmt::format("systemd-resolved is not on the bus, so names are not answered and port {} at {} is free: {}",
                        LISTEN_PORT, ADDRESS, pid.error().text));
        return PAUSE_OFF_BUS;
    }

    missed_ = 0;
    if (!bind()) {
        answering_->store(false);
        return PAUSE_BIND;
    }
    const auto changed = tunnel::resolved::apply_if_changed(link_state_, *pid);
    if (!changed) {
        answering_->store(false);
        say(fmt::format("resolved: names are not set up: {}", changed.error().text));
        return PAUSE_LOOK;
    }
    answering_->store(true);
    said_.reset();
    if (*changed)
        tunnel::log_line(fmt::format("resolved: .corvane goes to {} through {}", ADDRESS, tunnel::DUMMY_NAME));
    return PAUSE_LOOK;
}

void FirstStep::done() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

bool FirstStep::wait(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return done_; });
}

Flag keep(std::shared_ptr<const tunnel::dns::Published> published, bool use_resolved,
          std::shared_ptr<FirstStep> first) {
    auto answering = std::make_shared<std::atomic<bool>>(false);
    auto keeper = std::make_unique<Keeper>(std::move(published), answering, use_resolved);
    auto started = tunnel::thread::start_thread("names", [keeper = std::move(keeper), first] {
        for (bool once = true;; once = false) {
            const auto length = keeper->step();
            if (once && first) first->done();
            if (length.count() > 0) rest(length);
        }
    });
    if (!started) {
        tunnel::log_line(fmt::format("names are not kept: the thread did not start: {}", started.error().text));
        if (first) first->done();
        return answering;
    }
    started->detach();
    return answering;
}

}  // namespace helper
