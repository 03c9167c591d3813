// When the administrator's policy is asked, and what for: once per Open, per
// Routes request that adds routes and per Names request that adds names, with
// what the connection already holds remembered here, so that giving things up
// never waits for polkit. Root's requests are never asked about: root could do
// all of it without the helper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "addr.hpp"
#include "error.hpp"
#include "polkit.hpp"
#include "tunnel.hpp"
#include "wire.hpp"

namespace helper::policy {

// Asks the bus whether polkit is there and writes one line saying what
// follows; without polkit every request goes ahead as before. Called once at
// start, before the first connection.
void start();

// polkit's verdict on an action with its details, or why there is none.
using Ask = std::function<tunnel::Result<bool>(std::string_view action, const tunnel::polkit::Details& details)>;

// One connection's questions to the policy.
class Asker {
   public:
    using Request = tunnel::wire::Request;
    using Reply = tunnel::wire::Reply;

    // The asker of the connection on `socket` of user `uid`: polkit, for
    // the peer process, when start found it; else it allows everything.
    Asker(int socket, std::uint32_t uid);
    // The same with its own way of asking (nothing: allow everything).
    Asker(std::uint32_t uid, std::optional<Ask> ask);

    // Nothing when the request may go to the table; else its refusal. A
    // request the table would refuse anyway (a broken rule, a device this
    // connection did not open) is left to the table.
    [[nodiscard]] std::optional<tunnel::Error> judge(const Request& request);
    // What the table answered, so that what the connection holds is known.
    void answered(const Request& request, const Reply& reply);

   private:
    struct Device {
        tunnel::DeviceSpec spec;
        std::set<tunnel::Ipv4> routes4;
        std::set<tunnel::Ipv6> routes6;
    };
    [[nodiscard]] std::optional<tunnel::Error> ask(std::string_view action, const tunnel::polkit::Details& details);

    std::uint32_t uid_;
    std::optional<Ask> ask_;
    std::map<std::string, Device> devices_;
    std::set<std::pair<std::string, std::string>> names_;
};

}  // namespace helper::policy
