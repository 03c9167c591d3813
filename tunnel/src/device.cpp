#include "device.hpp"

#include "link.hpp"
#include "linux.hpp"

namespace tunnel {

Result<Opened> open_device(const DeviceSpec& spec) {
    if (auto valid = validate(spec); !valid) return fail(valid.error());
    auto fd = link::open_tun(spec.name);
    if (!fd) return fail(fd.error());
    // Nothing else holds the fresh device: dropping the descriptor on a
    // failure makes the kernel delete it.
    auto v6 = link::configure(spec);
    if (!v6) return fail(v6.error());
    return Opened{std::move(*fd), *v6};
}

void close_device(std::string_view name) {
    if (!check_name(name)) return;
    (void)linux::run({"link", "del", "dev", std::string(name)});
}

Result<std::optional<std::uint32_t>> device_ifindex(std::string_view name) {
    if (!name_ok(name)) return std::nullopt;
    return link::read_ifindex(name);
}

}  // namespace tunnel
