// The nftables backend: the whole ruleset read as JSON from `nft -j list
// ruleset`, an accept rule tagged with the device's name at the head of every
// input chain that drops, the device's reverse-path rule, of the same tag, in
// a table of the helper's own, and those rules found again by their tag and
// deleted by handle. Every change goes to `nft -j -f -` as one compact document.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "firewall_nft_listing.hpp"
#include "linux.hpp"

namespace tunnel::firewall {

// Where nft may live, tried in this order.
inline constexpr std::array<std::string_view, 3> NFT_PATHS = {"/usr/sbin/nft", "/usr/bin/nft", "/sbin/nft"};
inline constexpr linux::Program NFT{NFT_PATHS, "nft"};

// The comment of every rule this helper adds is the tag and the device name.
inline constexpr std::string_view NFT_TAG = "corvane-tunnel:";

// An input chain of family ip, ip6 or inet that drops what it does not accept.
struct Chain {
    std::string family;
    std::string table;
    std::string name;

    friend bool operator==(const Chain&, const Chain&) = default;
};

// The input filter chains whose policy drops or whose last rule drops or
// rejects, in listing order.
[[nodiscard]] std::vector<Chain> dropping_chains(const Ruleset& ruleset);

// Copies of the rules whose comment is the tag followed by a remainder that
// `wanted` accepts, in listing order. The tag alone never matches.
[[nodiscard]] std::vector<Json> tagged_rules(const Ruleset& ruleset,
                                             const std::function<bool(std::string_view)>& wanted);

// The command that puts the device's accept rule at the head of the chain.
[[nodiscard]] Json nft_insert_command(const Chain& chain, std::string_view device);

// The reverse-path rules live in a table of their own, which no other tool
// reads (iptables-nft refuses to list a chain that holds a fib expression),
// in a chain at the prerouting hook that sees IPv4 and IPv6 alike. The whole
// table is the helper's: it goes with the last of its rules.
inline constexpr std::string_view OWN_FAMILY = "inet";
inline constexpr std::string_view OWN_TABLE = "corvane_tunnel";
inline constexpr std::string_view OWN_CHAIN = "prerouting";
// Before connection tracking, so a forged packet leaves no trace there.
inline constexpr int OWN_PRIORITY = -300;

// Whether a listed rule sits in the helper's own chain.
[[nodiscard]] bool in_own_chain(const ListedRule& rule);

// The commands that make the table and its chain if they are missing and
// add the device's reverse-path rule to the chain: what arrives on the
// device from a source that the host would not route back through it is
// dropped (`fib saddr . iif oif missing drop`). It carries the device's tag.
[[nodiscard]] std::vector<Json> nft_reverse_commands(std::string_view device);

// The command that deletes the helper's table with whatever it holds.
[[nodiscard]] Json nft_drop_own_table();

// One delete command per rule, in order, addressed by the rule's handle.
[[nodiscard]] std::vector<Json> nft_remove(std::span<const Json> rules);

// The document `nft -j -f -` reads: {"nftables":[commands...]}, compact, the
// members of every object in ascending key order, no trailing newline.
[[nodiscard]] std::string nft_document(std::span<const Json> commands);

// The ruleset, nothing when nft is not installed, or the error of the listing.
[[nodiscard]] Result<std::optional<Ruleset>> nft_listing();

// Sends the commands as one document.
[[nodiscard]] Status nft_apply(std::span<const Json> commands);

// The commands that put the device's accept rule into each of the chains
// that lacks it.
struct Insertion {
    std::vector<Json> commands;
};
// `rules`: the device's tagged rules, as listed (`rules_for` below).
[[nodiscard]] Insertion nft_insertion(std::string_view device, std::span<const ListedRule* const> rules,
                                      std::span<const Chain> chains);

// The tagged rules of a ruleset by the remainder of their tag, each list in
// listing order: the rules of many devices found in one walk.
using TaggedIndex = std::unordered_map<std::string, std::vector<const ListedRule*>>;
[[nodiscard]] TaggedIndex tagged_index(const Ruleset& ruleset);
// The device's tagged rules in the index; none when it has none.
[[nodiscard]] std::span<const ListedRule* const> rules_for(const TaggedIndex& index, std::string_view device);
// The device's tagged rules, in listing order, found in one walk that
// indexes no other device: what one device's request needs.
[[nodiscard]] std::vector<const ListedRule*> listed_rules(const Ruleset& ruleset, std::string_view device);

// Sends the insertion's commands; true when anything was inserted. Runs
// nothing when every chain has the device's rules.
[[nodiscard]] Result<bool> nft_insert(std::string_view device, std::span<const ListedRule* const> rules,
                                      std::span<const Chain> chains);

// Adds the device's reverse-path rule unless the helper's chain holds it
// (`rules`: the device's tagged rules, as listed); true when added.
[[nodiscard]] Result<bool> nft_reverse(std::string_view device, std::span<const ListedRule* const> rules);

// Deletes every rule whose tag remainder `wanted` accepts, in one document;
// when that leaves the helper's table without rules, the table goes too (and
// with `whole_table`, the sweep's, whatever it holds).
// When that fails the ruleset is listed again and what is still tagged is
// deleted once more, so a rule someone else deleted meanwhile is no failure;
// the first failure is never reported. The number of rules deleted (0 when
// there were none, or nft is not installed), or the error of the last step.
[[nodiscard]] Result<std::size_t> nft_purge(const std::function<bool(std::string_view)>& wanted,
                                            bool whole_table = false);

}  // namespace tunnel::firewall
