// What the resolver keeper's tests and benchmark share: one published name,
// the line that says the listeners answer, and the query that asks
// systemd-resolved for that name.
#pragma once

#include <memory>
#include <string>

#include "listen.hpp"
#include "support.hpp"

namespace support {

inline const std::string ANSWERING = "answering .corvane names at 127.83.72.1 port 53";

// a.b.corvane at 198.18.0.7.
std::shared_ptr<tunnel::dns::Published> one_name();

// `resolvectl query a.b.corvane` through systemd-resolved, bypassing its cache.
Run query_one_name();

}  // namespace support
