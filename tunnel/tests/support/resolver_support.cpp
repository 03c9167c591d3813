#include "resolver_support.hpp"

#include "resolved_fixture.hpp"

namespace support {

std::shared_ptr<tunnel::dns::Published> one_name() {
    auto published = std::make_shared<tunnel::dns::Published>();
    tunnel::dns::Zone z;
    z.emplace("a.b.corvane", tunnel::dns::Addrs{{{198, 18, 0, 7}}, std::nullopt});
    published->set(std::move(z));
    return published;
}

Run query_one_name() { return sh(resolvectl_command("query --cache=no a.b.corvane")); }

}  // namespace support
