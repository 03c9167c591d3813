// The readers of D-Bus messages and polkit's answer, of busctl's list of
// names, and of /proc/PID/stat, on arbitrary bytes: none may crash, hang or
// read outside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "polkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunnel::polkit;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto message = tunnel::dbus::decode({data, size})) (void)read_answer(*message);
    (void)tunnel::dbus::frame_size({data, size});
    // The first byte as the length of a signature, the rest as values of it.
    if (size > 0 && size - 1 >= data[0]) {
        const std::string_view signature = text.substr(1, data[0]);
        tunnel::dbus::Reader values({data + 1 + data[0], size - 1 - data[0]}, false);
        if (tunnel::dbus::complete_type(signature) > signature.size()) std::abort();
        (void)values.skip(signature);
    }
    (void)parse_start_time(text);
    (void)lists_name(text, SERVICE);
    return 0;
}
