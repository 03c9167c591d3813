// The running helper: start-up, the accept loop, the maintenance thread, the
// heartbeat, and the stop on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "seqpacket.hpp"

namespace helper {

struct Shared;

// The pause after the `failures`-th failed accept in a row (counted from 1).
[[nodiscard]] std::chrono::milliseconds accept_pause(std::uint32_t failures);

[[noreturn]] void accept_loop(std::shared_ptr<Shared> shared, tunnel::seqpacket::Listener listener);

// Whether a table held this long while others wait means the helper is stuck.
[[nodiscard]] bool stuck(std::chrono::steady_clock::duration blocked);

// Starts the thread "heartbeat" that tells the service manager the helper is
// alive while it is not stuck, when the service manager asks for it.
void heartbeat(std::shared_ptr<Shared> shared);

// One maintenance pass: releases the devices whose client closed them, runs the
// due firewall work outside the table's lock, and writes what came of it.
void maintenance_pass(Shared& shared);

// Starts the thread "maintenance" that runs a pass every 2 seconds, one at a
// time; ends the process when it cannot.
void maintain(std::shared_ptr<Shared> shared);

// The signals that stop the helper: SIGTERM, SIGINT and SIGHUP.
[[nodiscard]] sigset_t stop_signals();

// Starts the thread that waits for `signals` and stops the helper; ends the process when it cannot.
void stop_on_signal(std::shared_ptr<Shared> shared, sigset_t signals, std::string socket_path);

// The whole helper: command line, start-up, serving. Returns the exit status when it ends without serving.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace helper
