#include "policy.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "log.hpp"

namespace helper::policy {

using tunnel::Error;
using tunnel::Kind;
namespace polkit = tunnel::polkit;

namespace {

std::atomic<bool> found{false};
// polkit failed to answer the last time it was asked; said once until it answers again.
std::atomic<bool> silent{false};

Error refusal() { return tunnel::make_error(Kind::PermissionDenied, std::string(polkit::REFUSAL)); }

// The asking of polkit for the peer of the socket, whose start time is read
// once, as the connection begins.
Ask bus_ask(int socket, std::uint32_t uid) {
    ucred peer{};
    socklen_t size = sizeof peer;
    tunnel::Result<polkit::Subject> subject = tunnel::fail(tunnel::os_error(EINVAL));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        subject = tunnel::fail(tunnel::os_error(errno));
    else
        subject = polkit::subject(static_cast<std::uint32_t>(peer.pid), uid);
    return [subject = std::move(subject)](std::string_view action,
                                          const polkit::Details& details) -> tunnel::Result<bool> {
        // A process that is gone cannot be judged; that is no fault of polkit's.
        if (!subject) return false;
        return polkit::authorized(action, *subject, details);
    };
}

template <class T>
std::vector<T> missing(const std::vector<T>& wanted, const std::set<T>& held) {
    std::set<T> out;
    for (const auto& a : wanted)
        if (!held.contains(a)) out.insert(a);
    return {out.begin(), out.end()};
}

}  // namespace

void start() {
    auto there = polkit::known();
    if (there && *there) {
        found = true;
        tunnel::log_line("polkit: the administrator's policy is asked for every device, route and name a user adds");
        return;
    }
    found = false;
    tunnel::log_line(
        fmt::format("polkit: not on the system bus ({}), so every user may open devices, route and "
                    "publish names",
                    there ? "no peer owns or can start org.freedesktop.PolicyKit1" : there.error().text));
}

Asker::Asker(int socket, std::uint32_t uid)
    : Asker(uid, found && uid != 0 ? std::optional<Ask>(bus_ask(socket, uid)) : std::nullopt) {}

Asker::Asker(std::uint32_t uid, std::optional<Ask> ask) : uid_(uid), ask_(std::move(ask)) {}

std::optional<Error> Asker::ask(std::string_view action, const polkit::Details& details) {
    auto verdict = (*ask_)(action, details);
    if (!verdict) {
        if (!silent.exchange(true))
            tunnel::log_line(
                fmt::format("polkit did not answer: {}; requests of users other than root are refused "
                            "until it does",
                            verdict.error().text));
        return refusal();
    }
    if (silent.exchange(false)) tunnel::log_line("polkit answers again");
    if (!*verdict) return refusal();
    return std::nullopt;
}

std::optional<Error> Asker::judge(const Request& request) {
    if (!ask_ || uid_ == 0) return std::nullopt;
    if (const auto* open = std::get_if<Request::Open>(&request.value)) {
        if (!tunnel::validate(open->spec)) return std::nullopt;
        return ask(polkit::OPEN_ACTION, polkit::open_details(open->spec));
    }
    if (const auto* routes = std::get_if<Request::Routes>(&request.value)) {
        const auto device = devices_.find(routes->name);
        if (device == devices_.end()) return std::nullopt;
        const auto& spec = device->second.spec;
        if (!tunnel::validate_routes(spec, routes->routes.v4, routes->routes.v6)) return std::nullopt;
        const auto added4 = missing(routes->routes.v4, device->second.routes4);
        const auto added6 = missing(routes->routes.v6, device->second.routes6);
        if (added4.empty() && added6.empty()) return std::nullopt;
        return ask(polkit::ROUTES_ACTION, polkit::routes_details(spec, added4, added6));
    }
    if (const auto* names = std::get_if<Request::Names>(&request.value)) {
        if (!tunnel::names::check_all(names->entries)) return std::nullopt;
        std::vector<tunnel::names::NameEntry> added;
        for (const auto& e : names->entries)
            if (!names_.contains({e.first, e.second})) added.push_back(e);
        if (added.empty()) return std::nullopt;
        return ask(polkit::NAMES_ACTION, polkit::names_details(added));
    }
    return std::nullopt;
}

void Asker::answered(const Request& request, const Reply& reply) {
    if (!ask_) return;
    const bool done = std::holds_alternative<Reply::Done>(reply.value);
    if (const auto* open = std::get_if<Request::Open>(&request.value)) {
        if (std::holds_alternative<Reply::Created>(reply.value)) devices_[open->spec.name] = Device{open->spec, {}, {}};
    } else if (const auto* close = std::get_if<Request::Close>(&request.value)) {
        if (done) devices_.erase(close->name);
    } else if (const auto* routes = std::get_if<Request::Routes>(&request.value)) {
        const auto device = devices_.find(routes->name);
        if (device != devices_.end() && (done || std::holds_alternative<Reply::Held>(reply.value))) {
            device->second.routes4 = {routes->routes.v4.begin(), routes->routes.v4.end()};
            device->second.routes6 = {routes->routes.v6.begin(), routes->routes.v6.end()};
        }
    } else if (const auto* names = std::get_if<Request::Names>(&request.value)) {
        if (std::holds_alternative<Reply::Named>(reply.value)) {
            names_.clear();
            for (const auto& e : names->entries) names_.emplace(e.first, e.second);
        }
    }
}

}  // namespace helper::policy
