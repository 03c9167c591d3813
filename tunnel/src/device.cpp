#include "device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "fd.hpp"
#include "link.hpp"
#include "linux.hpp"

namespace tunnel::device {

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

Result<bool> release_abandoned(std::string_view name) {
    if (!name_ok(name)) return false;
    auto flags_text = linux::read_text(fmt::format("/sys/class/net/{}/tun_flags", name));
    if (!flags_text) {
        if (flags_text.error().kind == Kind::NotFound) return false;  // gone already
        return fail(flags_text.error());
    }
    unsigned long flags = 0;
    if (std::sscanf(flags_text->c_str(), "%lx", &flags) != 1) return fail(Kind::InvalidData, "unreadable tun_flags");
    if ((flags & IFF_PERSIST) == 0) return false;
    // Attaching succeeds only when no descriptor is attached: the kernel
    // refuses a second one of a device without queues (EBUSY).
    Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) return fail_os(errno);
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) {
        if (errno == EBUSY) return false;
        return fail_os(errno);
    }
    if (::ioctl(tun.get(), TUNSETPERSIST, 0UL) < 0) return fail_os(errno);
    return true;  // the descriptor closes here, the last one: the device goes
}

Result<std::optional<std::uint32_t>> device_ifindex(std::string_view name) {
    if (!name_ok(name)) return std::nullopt;
    return link::read_ifindex(name);
}

}  // namespace tunnel::device
