// Every reader of busctl answers and procfs text on arbitrary bytes: none may
// crash, hang or read outside the input, and what they accept is well formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resolved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunnel::resolved;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_pid(text);
    if (auto path = parse_link_path(text)) {
        if (!path->starts_with(LINK_PREFIX) || path->size() == LINK_PREFIX.size()) std::abort();
    }
    for (const auto& name : parse_net_dev(text)) {
        if (name.find(':') != std::string_view::npos || name.find('\n') != std::string_view::npos) std::abort();
    }
    (void)if_inet6_index(text, tunnel::DUMMY_NAME);
    return 0;
}
