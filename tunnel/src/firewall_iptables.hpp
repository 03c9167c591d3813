// The iptables backend: one ACCEPT rule for the tunnel device at the top of
// the filter table's INPUT chain, for IPv4 with iptables and for IPv6 with
// ip6tables; on hosts without nft, for each family also a reverse-path rule at
// the top of the raw table's PREROUTING chain that drops what arrives on the
// device from a source the device does not route ("-m rpfilter --invert -j
// DROP"), added where the kernel takes it. Each run waits at most 3 seconds for the xtables lock;
// every insertion is preceded by a check, and a withdrawal deletes up to 4
// copies of each rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linux.hpp"

namespace tunnel::firewall {

// A family is the program that handles it, found among its own paths.
enum class Family : unsigned char { V4, V6 };


// The family's program. Messages call both "iptables".
[[nodiscard]] const linux::Program& iptables_program(Family family);

// Times `iptables_withdraw` deletes before it gives up on a rule that stays.
inline constexpr int WITHDRAW_TRIES = 4;

// Pure readers of `-S INPUT` and `-t raw -S PREROUTING` output (decoded text).

// True when the INPUT policy is DROP, or the last INPUT rule jumps to REJECT or DROP.
[[nodiscard]] bool input_drops(std::string_view listing);

// The tunnel device names of the exact device rules "-A INPUT -i {name} -j ACCEPT",
// in listing order, repeats kept.
[[nodiscard]] std::vector<std::string> device_rule_names(std::string_view listing);

// The tunnel device names of the exact reverse-path rules
// "-A PREROUTING -i {name} -m rpfilter --invert -j DROP", in listing order, repeats kept.
[[nodiscard]] std::vector<std::string> rpfilter_rule_names(std::string_view listing);

// Runs the family's program with "-w" "3" in front of the arguments; nothing
// when it is not installed.
[[nodiscard]] Result<std::optional<linux::ToolOutput>> iptables(Family family, linux::Call call);

// Whether INPUT drops; no when the program is not installed. A held xtables
// lock is an error of kind WouldBlock.
[[nodiscard]] Result<bool> iptables_dropping(Family family);

// Whether INPUT holds the device rule (`-C`); no when not installed.
[[nodiscard]] Result<bool> iptables_present(Family family, std::string_view device);

// Puts the device rule at the top of INPUT unless it is there; true when inserted.
[[nodiscard]] Result<bool> iptables_accept(Family family, std::string_view device);

// Whether raw PREROUTING holds the device's reverse-path rule (`-C`); no when
// the program is not installed.
[[nodiscard]] Result<bool> rpfilter_present(Family family, std::string_view device);

// Puts the reverse-path rule at the top of raw PREROUTING unless it is there;
// true when inserted, false also when the program is not installed. Fails
// where the kernel or the program lacks the match.
[[nodiscard]] Result<bool> rpfilter_insert(Family family, std::string_view device);

// Deletes the reverse-path rule until it is gone; a check that the program
// refuses as a bad parameter (no rpfilter match here) means there is none.
[[nodiscard]] Status rpfilter_withdraw(Family family, std::string_view device);

// Deletes the device rule until it is gone, WITHDRAW_TRIES times at most, and
// then the family's reverse-path rule too (the first error is the one returned).
[[nodiscard]] Status iptables_withdraw(Family family, std::string_view device);

// The device names of the tunnel device rules in INPUT, followed by those
// that only have a reverse-path rule left; empty when not installed.
[[nodiscard]] Result<std::vector<std::string>> iptables_leftovers(Family family);

}  // namespace tunnel::firewall
