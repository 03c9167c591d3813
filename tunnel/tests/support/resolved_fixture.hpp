// The real systemd-resolved inside a host test's own namespaces, and the
// stand-in ip that turns the dummy link into a veth pair (this kernel has no
// dummy links, and systemd-resolved ignores links without carrier).
#pragma once

#include <string>

#include "support.hpp"

namespace support {

// Puts the stand-in ip at /usr/sbin/ip.
void dummy_ip();

// Starts the private system bus and systemd-resolved unless it runs, and
// returns once it owns its name on the bus.
void resolved_up();
// Stops the systemd-resolved that resolved_up started; returns once it is gone.
void resolved_down();
// Its process id, 0 when none was started.
int resolved_pid();

// The shell command that runs the unpacked resolvectl with the arguments.
std::string resolvectl_command(const std::string& args);

// `resolvectl query` of the name, asked again for up to 5 s until it answers:
// systemd-resolved takes the new link settings a moment after they are set.
Run resolvectl_query(const std::string& name);

}  // namespace support
