// Reading the trusted zone's interface list.
#include "firewalld.hpp"

#include <gtest/gtest.h>

namespace tunnel::firewall {
namespace {

// Names come back in listing order with repeats kept, as ctun2 shows, and tabs, carriage returns
// and newlines separate them as spaces do. A bare "ctun" counts; "ctunA", "ctun-0" and the
// 16-character name do not.
TEST(ZoneDevices, KeepsTunnelNamesInOrder) {
    const struct {
        std::string_view listing;
        std::vector<std::string> names;
    } cases[] = {
        {"eth1 ctun0 ctundns ctunA\n", {"ctun0", "ctundns"}},
        {"", {}},
        {"\n", {}},
        {"ctun2\tctun1\n ctun2  eth0\r\n", {"ctun2", "ctun1", "ctun2"}},
        {"ctunabc123def456 ctu ctun-0 ctun", {"ctun"}},
    };
    for (const auto& c : cases) EXPECT_EQ(zone_devices(c.listing), c.names) << c.listing;
}

}  // namespace
}  // namespace tunnel::firewall
