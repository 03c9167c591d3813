// Tunnel devices as the device table sees them: made, configured and handed
// over as a descriptor, removed again, and looked up by index. Each entry
// point checks the device rules again before anything reaches the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "tunnel.hpp"

namespace tunnel::device {

// Creates the TUN device the DeviceSpec describes, with its MTU, addresses and up.
// On any failure after the creation the device is gone again.
[[nodiscard]] Result<Opened> open_device(const DeviceSpec& spec);

// Deletes the tunnel device if it exists; a name of another shape is never
// touched. Whether it is gone shows in device_ifindex afterwards.
void close_device(std::string_view name);

// The index of a link whose name has the tunnel shape ("ctundns" included);
// nothing for any other name or a link that does not exist; an error when the
// index could not be read, which leaves open whether the link exists.
[[nodiscard]] Result<std::optional<std::uint32_t>> device_ifindex(std::string_view name);

// A tunnel device that its client made persistent (TUNSETPERSIST) outlives
// the client's close of its descriptor. When the device is persistent and
// no descriptor is attached to it any more, this makes it an ordinary
// device again, and the kernel deletes it: true. False when it is not
// persistent or a descriptor still holds it.
[[nodiscard]] Result<bool> release_abandoned(std::string_view name);

}  // namespace tunnel::device
