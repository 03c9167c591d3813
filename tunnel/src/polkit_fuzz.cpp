// The readers of busctl's answers from the bus and polkit, and of
// /proc/PID/stat, on arbitrary bytes: none may crash, hang or read outside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "polkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunnel::polkit;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto yes = parse_answer(text); yes && *yes && !text.contains("true")) std::abort();
    (void)parse_start_time(text);
    (void)lists_name(text, SERVICE);
    return 0;
}
