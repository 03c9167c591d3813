// Reading the trusted zone's interface list, and busctl's answers about firewalld.
#include "firewalld.hpp"

#include <gtest/gtest.h>

namespace tunnel::firewall {
namespace {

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

// busctl's answers as it prints them; anything else is no answer, and then
// firewall-cmd is asked.
TEST(BusAnswers, OnlyThePlainShapesCount) {
    const struct {
        std::string_view answer;
        std::optional<bool> boolean;
        bool holds;
        bool running;
    } cases[] = {
        {"b true\n", true, false, false},
        {"b false\n", false, false, false},
        {"b  true", std::nullopt, false, false},
        {"b TRUE\n", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {"as 1 \"org.freedesktop.DBus\"\n", std::nullopt, false, false},
        {"as 2 \"org.freedesktop.DBus\" \"org.fedoraproject.FirewallD1\"\n", std::nullopt, true, false},
        {"as 1 \"org.fedoraproject.FirewallD1.x\"\n", std::nullopt, false, false},
        {"s \"org.fedoraproject.FirewallD1\"\n", std::nullopt, false, false},
        {"\"org.fedoraproject.FirewallD1\" as 1", std::nullopt, false, false},
        {"s \"RUNNING\"\n", std::nullopt, false, true},
        {"s \"FAILED\"\n", std::nullopt, false, false},
        {"s \"INIT\"\n", std::nullopt, false, false},
        {"s \"running\"\n", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bus_boolean(c.answer), c.boolean) << c.answer;
        EXPECT_EQ(bus_names_hold(c.answer, FIREWALLD_BUS_NAME), c.holds) << c.answer;
        EXPECT_EQ(bus_state_running(c.answer), c.running) << c.answer;
    }
}

}  // namespace
}  // namespace tunnel::firewall
