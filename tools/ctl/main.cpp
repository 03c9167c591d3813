// corvane-tunnel-ctl: opens one tunnel device through the helper, asks for its
// routes and names, prints every reply, and holds the device until SIGINT or
// SIGTERM, when it closes it; or shows what the helper holds (status). Replies
// go to standard output; refusals and troubles to standard error, so that a
// script can tell them apart.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "fd.hpp"
#include "options.hpp"
#include "paint.hpp"
#include "show.hpp"
#include "status.hpp"
#include "text.hpp"

namespace {

namespace wire = tunnel::wire;
using tunnel::client::Client;
using tunnel::client::Failure;

using ctl::DONE;
using ctl::FAILED;
using ctl::WRONG_LINE;

void put(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int trouble(std::string_view text) {
    put(stderr, fmt::format("corvane-tunnel-ctl: {}", text));
    return FAILED;
}

// Connecting failed: NO_HELPER when no helper answers at the socket at all.
int unreachable(std::string_view socket, const tunnel::Error& error) {
    trouble(fmt::format("cannot reach the helper at {}: {}", socket, error.text));
    return ctl::unreachable_status(error);
}

// A connection closed before its first reply was never admitted: the helper
// closes such connections at once, without a word.
std::string no_reply_text(const Failure& failure, bool replied) {
    using tunnel::client::Cause;
    if (failure.cause == Cause::BadReply || failure.cause == Cause::Argument || failure.cause == Cause::Unsupported)
        return failure.error.text;
    if (replied || failure.cause != Cause::Closed)
        return fmt::format("no reply from the helper: {}", failure.error.text);
    return fmt::format(
        "no reply from the helper: it closed the connection before any reply, as it does with a connection "
        "over its limit of 8 per user and 64 in all; close another connection of yours, or try again later "
        "({})",
        failure.error.text);
}

// What a typed call came to, as the reply the helper gave for show() to word;
// a failure of the exchange itself has no reply.
using Replied = tunnel::client::Outcome<wire::Reply>;

Replied refusal_or_failure(Failure f) {
    using tunnel::client::Cause;
    if (f.cause == Cause::Refused) return wire::Reply{wire::Reply::Refused{f.error.kind, f.error.text}};
    if (f.cause == Cause::Held && f.error.held) return wire::Reply{wire::Reply::Held{*f.error.held}};
    return std::unexpected(std::move(f));
}

class Session {
   public:
    Session(Client client, const ctl::Options& options)
        : client_(std::move(client)),
          options_(options),
          out_(ctl::paint_for(STDOUT_FILENO, options.color)),
          err_(ctl::paint_for(STDERR_FILENO, options.color)) {}

    // Sends the request through the client's typed call and prints its reply;
    // false when the helper did not do what was asked.
    bool ask(const wire::Request& request) {
        auto reply = std::visit([this](const auto& r) { return call(r); }, request.value);
        if (!reply) {
            trouble(no_reply_text(reply.error(), replied_));
            return false;
        }
        replied_ = true;
        const bool json = options_.json != ctl::Json::Off;
        auto shown = ctl::show(request, *reply);
        // Words go to standard output and a refusal to standard error, each in its stream's colours.
        if (const auto& paint = shown.ok ? out_ : err_; paint.on) shown = ctl::show(request, *reply, paint);
        if (json) put(stdout, ctl::json_text(shown.json, options_.json));
        if (shown.ok && !json) put(stdout, shown.text);
        if (!shown.ok) trouble(shown.text);
        return shown.ok;
    }

    [[nodiscard]] int socket_fd() { return client_.socket().fd(); }

   private:
    Replied call(const wire::Request::Open& r) {
        auto opened = client_.open(r.spec);
        if (!opened) return refusal_or_failure(std::move(opened.error()));
        device_ = std::move(opened->fd);
        return wire::Reply{wire::Reply::Created{opened->ipv6}};
    }
    Replied call(const wire::Request::Routes& r) {
        auto held = client_.routes(r.name, r.routes.v4, r.routes.v6);
        if (!held) return refusal_or_failure(std::move(held.error()));
        if (held->empty()) return wire::Reply{wire::Reply::Done{}};
        return wire::Reply{wire::Reply::Held{std::move(*held)}};
    }
    Replied call(const wire::Request::Close& r) {
        auto closed = client_.close(r.name);
        if (!closed) return refusal_or_failure(std::move(closed.error()));
        return wire::Reply{wire::Reply::Done{}};
    }
    Replied call(const wire::Request::Names& r) {
        auto answering = client_.names(r.entries);
        if (!answering) return refusal_or_failure(std::move(answering.error()));
        return wire::Reply{wire::Reply::Named{*answering}};
    }
    Replied call(const wire::Request::List&) {
        auto listed = client_.list();
        if (!listed) return refusal_or_failure(std::move(listed.error()));
        return wire::Reply{std::move(*listed)};
    }

    Client client_;
    const ctl::Options& options_;
    ctl::Paint out_;
    ctl::Paint err_;
    bool replied_ = false;
    tunnel::Fd device_;  // holding it keeps the device
};

// Until a stop signal (true) or the helper's end of the connection (false).
bool wait_for_signal(int signals, int socket) {
    pollfd fds[] = {{signals, POLLIN, 0}, {socket, POLLRDHUP, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!::read(signals, &info, sizeof info);
            return true;
        }
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    }
}

// `status` and `status NAME`: one List request, printed.
int status(const ctl::Options& options) {
    auto client = Client::connect(options.socket, options.timeout);
    if (!client) return unreachable(options.socket, client.error().error);
    auto listed = client->list();
    if (!listed) return trouble(no_reply_text(listed.error(), false));
    const auto paint = ctl::paint_for(STDOUT_FILENO, options.color);
    if (options.status_device) {
        auto json = ctl::status_device_json(*listed, *options.status_device);
        auto text = ctl::status_device(*listed, *options.status_device, paint);
        if (!text)
            return trouble(
                fmt::format("no device {} among those you may see", tunnel::quoted_name(*options.status_device)));
        if (options.json != ctl::Json::Off)
            put(stdout, ctl::json_text(*json, options.json));
        else
            std::fputs(text->c_str(), stdout);
        return DONE;
    }
    if (options.json != ctl::Json::Off)
        put(stdout, ctl::json_text(ctl::status_json(*listed), options.json));
    else
        std::fputs(ctl::status_table(*listed, options.legend, paint).c_str(), stdout);
    return DONE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = ctl::parse(args);
    if (!options) {
        std::string text = fmt::format("corvane-tunnel-ctl: {}\n", options.error().text);
        auto usage = ctl::usage();
        text += usage.substr(0, usage.find("\n\n") + 1);
        std::fputs(text.c_str(), stderr);
        return WRONG_LINE;
    }
    switch (options->command) {
        case ctl::Command::Help: std::fwrite(ctl::usage().data(), 1, ctl::usage().size(), stdout); return DONE;
        case ctl::Command::Version: {
            const std::string line = ctl::version();
            std::fwrite(line.data(), 1, line.size(), stdout);
            return DONE;
        }
        case ctl::Command::Status: return status(*options);
        case ctl::Command::Open: break;
    }
    // Before the helper is asked: it would refuse with the rule alone, and
    // here the value that breaks it can be named.
    if (options->check) {
        if (auto ok = ctl::check_rules(*options); !ok) {
            put(stderr, fmt::format("corvane-tunnel-ctl: {}", ok.error().text));
            return WRONG_LINE;
        }
    }
    // Blocked from the start, so a ^C during the requests still closes the
    // device properly once they are answered.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return trouble("the stop signals cannot be blocked");
    // A shell starts background commands with SIGINT ignored, and an ignored
    // signal never reaches the signalfd; blocked, the default action never runs.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    tunnel::Fd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
    if (!signals) return trouble(tunnel::os_error(errno).text);

    auto client = Client::connect(options->socket, options->timeout);
    if (!client) return unreachable(options->socket, client.error().error);
    Session session(std::move(*client), *options);

    if (!session.ask({wire::Request::Open{options->spec}})) return FAILED;
    if (options->send_routes &&
        !session.ask({wire::Request::Routes{options->spec.name, {options->routes4, options->routes6}}}))
        return FAILED;
    if (options->send_names && !session.ask({wire::Request::Names{options->names}})) return FAILED;

    if (options->hold && !wait_for_signal(signals.get(), session.socket_fd()))
        return trouble("the helper closed the connection; the device is gone");
    return session.ask({wire::Request::Close{options->spec.name}}) ? DONE : FAILED;
}
