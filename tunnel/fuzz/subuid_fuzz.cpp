// The subuid file's parser and the range lookup over what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "subuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = tunnel::subuid::parse(text);
    if (!entries) return 0;
    std::uint32_t next = 1000;
    const tunnel::subuid::Ranges ranges(*entries, [&](const std::string&) { return std::optional(next++); });
    // Each accepted range is looked up at both ends: start 1000 with count 10 gives 1000 and 1009.
    // A count of 0 looks up start twice, so that 1 is not taken from 0.
    for (const auto& entry : *entries) {
        (void)ranges.owner_of(entry.start);
        (void)ranges.owner_of(entry.start + (entry.count == 0 ? 0 : entry.count - 1));
    }
    return 0;
}
