// What the device table asks of the host: devices, routes, the host snapshot,
// the firewall and the clock. The helper uses the real host; the table's unit
// tests put a recording stand-in in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "firewall.hpp"
#include "host.hpp"
#include "tunnel.hpp"

namespace helper {

using Grant = tunnel::firewall::Grant;

class System {
   public:
    virtual ~System() = default;

    // A configured TUN device.
    [[nodiscard]] virtual tunnel::Result<tunnel::Opened> open(const tunnel::DeviceSpec& spec) = 0;
    virtual void close(const std::string& name) = 0;
    // The interface index of a tunnel device's link, nothing when there is no
    // such link, or an error when it could not be read.
    [[nodiscard]] virtual tunnel::Result<std::optional<std::uint32_t>> ifindex(const std::string& name) = 0;
    // The same for several links, one answer per name in order, as of one
    // moment where the host can tell (one look for all of them).
    [[nodiscard]] virtual std::vector<tunnel::Result<std::optional<std::uint32_t>>> ifindexes(
        std::span<const std::string> names) {
        std::vector<tunnel::Result<std::optional<std::uint32_t>>> indexes;
        indexes.reserve(names.size());
        for (const std::string& name : names) indexes.push_back(ifindex(name));
        return indexes;
    }
    // A count that moves whenever the answer of `ifindex` for some name may
    // have changed, as of now; nothing when the host cannot tell, and then
    // every link is looked at each time.
    [[nodiscard]] virtual std::optional<std::uint64_t> link_changes() { return std::nullopt; }
    // Lets a device that its client made persistent go once no descriptor
    // holds it any more (the link then vanishes); true when it did.
    [[nodiscard]] virtual bool release_abandoned(const std::string&) { return false; }
    [[nodiscard]] virtual tunnel::Result<tunnel::host::HostNet> host_net() = 0;
    [[nodiscard]] virtual tunnel::Status set_routes(const std::string& name, std::span<const tunnel::Ipv4> v4,
                                                    std::span<const tunnel::Ipv6> v6) = 0;
    [[nodiscard]] virtual tunnel::Result<tunnel::Addresses> routes(const std::string& name) = 0;

    [[nodiscard]] virtual tunnel::Result<tunnel::firewall::Allowed> allow(const std::string& name) = 0;
    // Nothing when the allowance is gone, else the line that says why it is not.
    [[nodiscard]] virtual std::optional<std::string> revoke(const std::string& name,
                                                            tunnel::firewall::Applied applied) = 0;
    [[nodiscard]] virtual std::vector<tunnel::firewall::Restored> restore(std::span<const Grant> grants) = 0;
    // A number that moves whenever the host's nftables ruleset changes (a
    // firewalld reload or restart among the changes); nothing when the host
    // cannot tell.
    [[nodiscard]] virtual std::optional<std::uint32_t> ruleset_generation() { return std::nullopt; }

    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
};

// The host itself, through the library.
[[nodiscard]] std::unique_ptr<System> host_system();

}  // namespace helper
