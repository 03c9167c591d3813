// The firewall front: whether the host firewall drops what a tunnel device
// receives and, if it does, letting the device in with exactly one mechanism,
// tried in a fixed order (firewalld, nftables, iptables); taking it back; the
// start-up sweep of marks an earlier run left; putting back lost allowances.
// No state of its own: the host firewall is the record, found again by marks.
#pragma once

#include <fmt/format.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tunnel::firewall {

// Which mechanism an allowance used; for iptables, which families got a rule;
// and where the device's reverse-path rules went: the helper's own nft table
// wherever nft is installed, the raw table of iptables and ip6tables where the
// iptables backend let the device in without nft, or nowhere.
class Applied {
   public:
    enum class Kind : std::uint8_t { None, Nft, Iptables, Firewalld };
    enum class Reverse : std::uint8_t { None, Nft, Raw };

    constexpr Applied() = default;
    [[nodiscard]] static constexpr Applied none() { return Applied(Kind::None, false, false); }
    [[nodiscard]] static constexpr Applied nft() { return Applied(Kind::Nft, false, false); }
    [[nodiscard]] static constexpr Applied firewalld() { return Applied(Kind::Firewalld, false, false); }
    [[nodiscard]] static constexpr Applied iptables(bool ipv4, bool ipv6) {
        return Applied(Kind::Iptables, ipv4, ipv6);
    }

    // The same with the reverse-path rules' place.
    [[nodiscard]] constexpr Applied with(Reverse reverse) const {
        Applied a = *this;
        a.reverse_ = reverse;
        return a;
    }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    [[nodiscard]] constexpr Reverse reverse() const { return reverse_; }
    [[nodiscard]] constexpr bool ipv4() const { return ipv4_; }
    [[nodiscard]] constexpr bool ipv6() const { return ipv6_; }

    // "none", "nft", "iptables" or "firewalld", whatever the flags.
    [[nodiscard]] std::string_view word() const;

    // The flags are only ever set for Iptables, so comparing all of it compares
    // the kind, for Iptables both flags, and the reverse-path rules' place.
    friend constexpr bool operator==(const Applied&, const Applied&) = default;

   private:
    constexpr Applied(Kind kind, bool ipv4, bool ipv6) : kind_(kind), ipv4_(ipv4), ipv6_(ipv6) {}

    Kind kind_ = Kind::None;
    bool ipv4_ = false;
    bool ipv6_ = false;
    Reverse reverse_ = Reverse::None;
};

struct Allowed {
    // Problems met while probing backends that were then passed over, in order.
    std::vector<std::string> notes;
    Applied applied;

    friend bool operator==(const Allowed&, const Allowed&) = default;
};

// Lets the device's traffic in, if the host firewall drops it.
[[nodiscard]] Result<Allowed> allow(std::string_view device);

// Takes the allowance back. Nothing when it is gone (or there was nothing to
// take back), else the one-line reason it is still there.
[[nodiscard]] std::optional<std::string> revoke(std::string_view device, Applied applied);

// Removes every mark an earlier run left in any of the three places; never
// fails, every problem and every removal is one note, in order.
[[nodiscard]] std::vector<std::string> sweep();

// One device whose allowance is to be put back if it vanished. Without
// `zone`, a firewalld device's zone is not looked at; without `rules`, its
// rules in the nft ruleset are not (whoever knows that nothing changed there).
struct Grant {
    std::string device;
    Applied applied;
    bool zone = true;
    bool rules = true;
};

// What restoring one device came to: true when something was put back.
struct Restored {
    std::string device;
    Result<bool> outcome;

    friend bool operator==(const Restored&, const Restored&) = default;
};

// Puts back what vanished: the firewalld devices first, then the nft ones,
// then the iptables ones, each group in entry order; None entries yield nothing.
// The zone and the ruleset are listed at most once each.
[[nodiscard]] std::vector<Restored> restore(std::span<const Grant> grants);

}  // namespace tunnel::firewall

template <>
struct fmt::formatter<tunnel::firewall::Applied> : fmt::formatter<std::string_view> {
    auto format(tunnel::firewall::Applied applied, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(applied.word(), ctx);
    }
};
