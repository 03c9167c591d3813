// Tells the service manager how the helper is doing: ready, stopping, and
// alive, as datagrams to the socket that it names in NOTIFY_SOCKET (the
// protocol of sd_notify(3)). Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

#include "error.hpp"

namespace notify {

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
// "WATCHDOG=1": a maintenance pass has been completed.
void watchdog();

}  // namespace notify
