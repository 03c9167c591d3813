// What the end-to-end tests share: the client users, a host firewall that
// drops what it does not know, an ip that hangs, and the names they use. A test brings them in
// with `using namespace e2e;`.
#pragma once

#include <gmock/gmock.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "firewall_support.hpp"
#include "running.hpp"
#include "support.hpp"

namespace e2e {

using namespace std::chrono_literals;
using support::ask;
using support::close_request;
using support::connect_as;
using support::must;
using support::name_entry;
using support::names_request;
using support::open_request;
using support::routes_request;
using support::RunningHelper;
using testing::HasSubstr;
using testing::Not;
using tunnel::Kind;
using tunnel::wire::Reply;
using tunnel::wire::Request;

// Clients connect as these users (gid = uid).
inline constexpr uid_t ALICE = 4000;
inline constexpr uid_t BOB = 4001;

// A host firewall that drops what it does not know, so every device gets a tagged rule.
inline constexpr std::string_view NFT_DROPS = R"(
table inet filter {
    chain input {
        type filter hook input priority filter; policy drop;
        iifname "lo" accept
    }
}
)";

// A stand-in ip whose batches naming ctunhang never finish (the runner's
// deadline ends them); everything else goes to the real ip.
inline void hang_ip_batches_of_ctunhang() {
    const std::string ip = support::keep_real("/usr/sbin/ip");
    support::standin("/usr/sbin", "ip",
                     "#!/bin/bash\n"
                     "if [ \"$*\" = '-force -batch -' ]; then\n"
                     "  input=$(cat)\n"
                     "  case \"$input\" in *ctunhang*) exec sleep 60 ;; esac\n"
                     "  printf '%s\\n' \"$input\" | exec " +
                         ip + " \"$@\"\nfi\nexec " + ip + " \"$@\"\n");
}

}  // namespace e2e
