// Program output the firewall reads: arbitrary text as nft's JSON ruleset
// through the walkers and the documents built from their finds (which must
// be what the walkers over the whole tree find), and as `iptables -S INPUT`
// and firewalld zone listings; and arbitrary bytes as the kernel's netlink
// answer with the ruleset's generation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall_generation.hpp"
#include "firewall_iptables.hpp"
#include "firewall_nft.hpp"
#include "firewall_nft_tree.hpp"
#include "firewalld.hpp"
#include "text.hpp"
#include "tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunnel::firewall;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto ruleset = nft_parse(std::string(text))) {
        const auto chains = dropping_chains(*ruleset);
        std::vector<Json> commands;
        for (const Chain& chain : chains) commands.push_back(nft_insert_command(chain, "ctun0"));
        (void)nft_document(commands);
        (void)nft_document(nft_remove(device_rules(*ruleset, "ctun0")));
        (void)nft_document(nft_remove(tagged_rules(*ruleset, tunnel::name_ok)));
    }
    if (tree::disagreement(text)) __builtin_trap();

    const std::string decoded = tunnel::lossy_utf8(text);
    (void)input_drops(decoded);
    for (const std::string& name : device_rule_names(decoded)) {
        if (!tunnel::name_ok(name)) __builtin_trap();
    }
    for (const std::string& name : rpfilter_rule_names(decoded)) {
        if (!tunnel::name_ok(name)) __builtin_trap();
    }
    for (const std::string& name : zone_devices(decoded)) {
        if (!tunnel::name_ok(name)) __builtin_trap();
    }
    (void)parse_generation(tunnel::ByteView(data, size));
    return 0;
}
