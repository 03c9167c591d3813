// Tells the service manager how the helper is doing: ready, stopping, and
// alive, as datagrams to the socket that it names in NOTIFY_SOCKET (the
// protocol of sd_notify(3)). Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace helper::notify {

struct Address {
    sockaddr_un addr{};
    socklen_t size = 0;
};

// The socket address of a NOTIFY_SOCKET value: an absolute path, or "@name"
// for the abstract namespace. Nothing for anything else (empty, relative,
// too long, or a transport other than a Unix socket).
[[nodiscard]] std::optional<Address> address(std::string_view value);

// Sends one message to the socket named in NOTIFY_SOCKET; nothing to do when unset.
[[nodiscard]] tunnel::Status send(std::string_view message);

// "READY=1": the socket is listening.
void ready();
// "STOPPING=1": a stop signal arrived.
void stopping();
// "WATCHDOG=1": the helper is alive and not stuck.
void watchdog();

// How often to send WATCHDOG=1 for a WATCHDOG_USEC value (or its absence):
// a third of the watchdog's time, at most every 2 seconds.
[[nodiscard]] std::chrono::milliseconds watchdog_every(std::optional<std::string_view> usec);
// The same from the environment; nothing when NOTIFY_SOCKET is unset.
[[nodiscard]] std::optional<std::chrono::milliseconds> watchdog_every();

}  // namespace helper::notify
