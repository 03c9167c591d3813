// Host firewalls inside the test's own namespaces: rulesets loaded into and
// read back from the real nft, the legacy iptables variant at the fixed paths,
// and a real firewalld on a private system bus.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace support {

// Loads a ruleset with `nft -f -`; the test fails when nft refuses it.
void nft_load(std::string_view ruleset);

// The rules of one chain as `nft list chain` prints them, one trimmed line each.
std::vector<std::string> nft_chain(std::string_view family, std::string_view table, std::string_view chain);

// The handle of the first rule of the chain whose text contains `part`, or -1.
long nft_handle(std::string_view family, std::string_view table, std::string_view chain, std::string_view part);

// /usr/sbin/iptables and /usr/sbin/ip6tables run the legacy variant, whose
// tables nft does not see.
void use_legacy_iptables();

// A copy of a real program below TMPDIR, for stand-ins that wrap it.
std::string keep_real(const std::string& path);

// A private system bus (tests/support/system-bus); firewall-cmd then says
// "not running" (exit code 252) until firewalld starts.
void system_bus();

// firewalld on the private bus, with a private copy of its configuration and
// its log in TMPDIR. Started by the constructor, which waits until
// `firewall-cmd --state` says running.
class Firewalld {
   public:
    Firewalld();
    ~Firewalld();
    Firewalld(const Firewalld&) = delete;
    Firewalld& operator=(const Firewalld&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0; }
    // Ends it with SIGTERM (it takes its rules with it) and reaps it.
    void stop();

   private:
    pid_t pid_ = -1;
};

}  // namespace support
