// The host itself behind the table's System: the library's devices, routes,
// snapshot and firewall, and the monotonic clock.
#include "system.hpp"

#include "device.hpp"
#include "firewall_generation.hpp"
#include "link.hpp"

namespace helper {

namespace {

class HostSystem final : public System {
   public:
    tunnel::Result<tunnel::Opened> open(const tunnel::DeviceSpec& spec) override {
        return tunnel::device::open_device(spec);
    }

    void close(const std::string& name) override { tunnel::device::close_device(name); }

    // From the watched link table when there is one: a sysfs read per
    // device costs about 10 us, and the live test reads every device.
    tunnel::Result<std::optional<std::uint32_t>> ifindex(const std::string& name) override {
        if (watch_) {
            if (auto index = watch_->index_of(name)) return *index;
        }
        return tunnel::device::device_ifindex(name);
    }

    // One drain of the routing socket answers for every link asked about.
    std::vector<tunnel::Result<std::optional<std::uint32_t>>> ifindexes(std::span<const std::string> names) override {
        if (watch_) {
            if (auto indexes = watch_->indexes_of(names))
                return {std::make_move_iterator(indexes->begin()), std::make_move_iterator(indexes->end())};
        }
        return System::ifindexes(names);
    }

    std::optional<std::uint64_t> link_changes() override {
        if (!watch_) return std::nullopt;
        auto changes = watch_->link_changes();
        if (!changes) return std::nullopt;
        return *changes;
    }

    // Watched from the start, so that a decision only drains what changed
    // since the last one; should the routing socket be unavailable, each
    // decision reads ip and /proc instead.
    HostSystem() {
        if (auto started = tunnel::host::Watch::start()) watch_ = std::move(*started);
    }

    bool release_abandoned(const std::string& name) override {
        auto released = tunnel::device::release_abandoned(name);
        return released && *released;
    }
    tunnel::Result<tunnel::host::HostNet> host_net() override {
        if (!watch_) return tunnel::host::HostNet::read();
        auto net = watch_->current();
        if (!net) return tunnel::fail(net.error());
        return **net;
    }

    tunnel::Status set_routes(const std::string& name, std::span<const tunnel::Ipv4> v4,
                              std::span<const tunnel::Ipv6> v6) override {
        return tunnel::link::set_routes(name, v4, v6);
    }

    tunnel::Result<tunnel::Addresses> routes(const std::string& name) override { return tunnel::link::routes(name); }

    tunnel::Result<tunnel::firewall::Allowed> allow(const std::string& name) override {
        return tunnel::firewall::allow(name);
    }

    std::optional<std::string> revoke(const std::string& name, tunnel::firewall::Applied applied) override {
        return tunnel::firewall::revoke(name, applied);
    }

    std::vector<tunnel::firewall::Restored> restore(std::span<const Grant> grants) override {
        return tunnel::firewall::restore(grants);
    }

    std::optional<std::uint32_t> ruleset_generation() override {
        const auto generation = tunnel::firewall::nft_generation();
        if (!generation) return std::nullopt;
        return *generation;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

   private:
    std::unique_ptr<tunnel::host::Watch> watch_;
};

}  // namespace

std::unique_ptr<System> host_system() { return std::make_unique<HostSystem>(); }

}  // namespace helper
