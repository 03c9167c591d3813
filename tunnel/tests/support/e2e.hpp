// What the end-to-end tests share: the client users, a host firewall that
// drops what it does not know, and the names they use. A test brings them in
// with `using namespace e2e;`.
#pragma once

#include <gmock/gmock.h>
#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "running.hpp"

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

}  // namespace e2e
