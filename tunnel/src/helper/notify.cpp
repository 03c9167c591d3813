#include "notify.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fd.hpp"
#include "log.hpp"

namespace helper::notify {

std::optional<Address> address(std::string_view value) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    // An abstract name has no terminating NUL; a path keeps one.
    const bool abstract = value.starts_with('@');
    // At least one byte must follow the leading '@' or '/', so either of them alone is refused
    // like the empty string.
    if (value.size() < 2 || (!abstract && !value.starts_with('/'))) return std::nullopt;
    if (value.find('\0') != std::string_view::npos) return std::nullopt;
    // sun_path has 108 bytes on Linux: a path may fill 107 and leave one for the NUL, an abstract
    // name all 108 with its '@'.
    if (value.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path) return std::nullopt;
    std::memcpy(a.addr.sun_path, value.data(), value.size());
    if (abstract) a.addr.sun_path[0] = '\0';
    // The kernel compares an abstract name over its full length, so counting one more zero byte
    // here would name a different socket.
    a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
    return a;
}

tunnel::Status send(std::string_view message) {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return {};
    const auto to = address(value);
    if (!to) return tunnel::fail(tunnel::Kind::InvalidInput, "NOTIFY_SOCKET is not a Unix socket address");
    tunnel::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return tunnel::fail(tunnel::os_error(errno));
    if (::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to->addr), to->size) < 0)
        return tunnel::fail(tunnel::os_error(errno));
    return {};
}

namespace {

// The service manager is told often (the watchdog every few seconds); only
// the first failure is written.
void tell(std::string_view message) {
    // Never cleared, so a failure after a recovery stays silent too; `exchange` lets just one
    // thread write when several fail together.
    static std::atomic<bool> failed{false};
    if (auto sent = send(message); !sent && !failed.exchange(true))
        tunnel::log_line(fmt::format("the service manager was not told {}: {}", message, sent.error().text));
}

}  // namespace

std::chrono::milliseconds watchdog_every(std::optional<std::string_view> usec) {
    using namespace std::chrono_literals;
    constexpr auto MOST = 2000ms;
    if (!usec || usec->empty() || usec->size() > 19) return MOST;
    std::uint64_t value = 0;
    for (char c : *usec) {
        if (c < '0' || c > '9') return MOST;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0) return MOST;
    const auto third = std::chrono::milliseconds(value / 3000);
    return std::clamp(third, 10ms, MOST);
}

std::optional<std::chrono::milliseconds> watchdog_every() {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return std::nullopt;
    const char* usec = std::getenv("WATCHDOG_USEC");
    return watchdog_every(usec == nullptr ? std::nullopt : std::optional<std::string_view>(usec));
}

void ready() { tell("READY=1"); }
void stopping() { tell("STOPPING=1"); }
void watchdog() { tell("WATCHDOG=1"); }

}  // namespace helper::notify
