// The status views, word for word.
#include "status.hpp"

#include <gtest/gtest.h>

namespace ctl {
namespace {

namespace wire = tunnel::wire;
using wire::Mark;

// The literal must parse: the result is dereferenced without a test.
tunnel::Ipv4 v4(std::string_view t) { return *tunnel::parse_ipv4(t); }
tunnel::Ipv6 v6(std::string_view t) { return *tunnel::parse_ipv6(t); }

// The two rows differ in the length of each printed value except uid, addresses' IPv4 part and
// MTU, so the padding shows. The closing numbers 2, 1, 1 of ctun0 come out as 2/1 under ROUTES and
// 1 under NAMES.
const wire::Reply::Listed listed{
    true,
    true,
    1,
    {{"ctun0", 4000, 1, v4("198.18.0.1"), v6("fd12:3456:789a::1"), 1280, true, Mark::Nft, 2, 1, 1},
     {"ctunbob", 4001, 12, v4("198.18.0.3"), v6("fd00:3::1"), 1280, false, Mark::Iptables, 0, 0, 0}}};

TEST(CtlStatus, TableWithHeaderAlignedColumnsAndSummary) {
    // A column is as wide as its longest cell, heading included: CONN takes four characters from
    // its heading, so connection 1 gets three spaces in front. Numbers sit to the right, text to
    // the left.
    EXPECT_EQ(status_table(listed),
              "DEVICE   UID CONN IPV4       IPV6               MTU V6  FIREWALL ROUTES NAMES\n"
              "ctun0   4000    1 198.18.0.1 fd12:3456:789a::1 1280 yes nft      2/1        1\n"
              "ctunbob 4001   12 198.18.0.3 fd00:3::1         1280 no  iptables 0/0        0\n"
              "\n"
              "2 devices listed of every user; systemd-resolved sends .corvane names to the helper; 1 firewall "
              "withdrawal pending\n");
    // An empty list still has its header and summary. With both flags false the other wordings
    // appear, and with nothing pending the clause on withdrawals is left out.
    EXPECT_EQ(status_table(wire::Reply::Listed{}),
              "DEVICE UID CONN IPV4 IPV6 MTU V6 FIREWALL ROUTES NAMES\n"
              "\n"
              "0 devices listed, only your own; systemd-resolved does not send .corvane names to the helper\n");
}

TEST(CtlStatus, WithoutLegendOnlyTheDevices) {
    // Without the header its words no longer count for the widths: CONN shrinks from four
    // characters to two and NAMES from five to one.
    EXPECT_EQ(status_table(listed, false),
              "ctun0   4000  1 198.18.0.1 fd12:3456:789a::1 1280 yes nft      2/1 1\n"
              "ctunbob 4001 12 198.18.0.3 fd00:3::1         1280 no  iptables 0/0 0\n");
    // No devices and no legend give no bytes at all, not even a newline, so a script reading lines
    // sees none.
    EXPECT_EQ(status_table(wire::Reply::Listed{}, false), "");
}

// Bold headings and the coloured IPv6 state, the columns aligned as without.
TEST(CtlStatus, Coloured) {
    const Paint on{true};
    // The padding follows the reset code, as in the two spaces after "no". The escape codes must
    // not count towards a cell's width, or the columns would shift.
    EXPECT_EQ(status_table(listed, true, on),
              "\033[1mDEVICE   UID CONN IPV4       IPV6               MTU V6  FIREWALL ROUTES NAMES\033[0m\n"
              "ctun0   4000    1 198.18.0.1 fd12:3456:789a::1 1280 \033[32myes\033[0m nft      2/1        1\n"
              "ctunbob 4001   12 198.18.0.3 fd00:3::1         1280 \033[33mno\033[0m  iptables 0/0        0\n"
              "\n"
              "2 devices listed of every user; systemd-resolved sends .corvane names to the helper; 1 firewall "
              "withdrawal pending\n");
    // Only the name and the note in brackets are coloured; the labels and the address stay plain.
    EXPECT_EQ(status_device(listed, "ctunbob", on).value(),
              "      Device: \033[1mctunbob\033[0m\n"
              "       Owner: uid 4001\n"
              "  Connection: 12\n"
              "IPv4 address: 198.18.0.3\n"
              "IPv6 address: fd00:3::1 \033[33m(not configured: IPv6 is off)\033[0m\n"
              "         MTU: 1280\n"
              "    Firewall: iptables\n"
              " IPv4 routes: 0\n"
              " IPv6 routes: 0\n"
              "       Names: 0\n");
}

TEST(CtlStatus, OneDeviceFieldByField) {
    // Labels are padded on the left to the twelve characters of "IPv4 address", so the colons line
    // up.
    EXPECT_EQ(status_device(listed, "ctunbob").value(),
              "      Device: ctunbob\n"
              "       Owner: uid 4001\n"
              "  Connection: 12\n"
              "IPv4 address: 198.18.0.3\n"
              "IPv6 address: fd00:3::1 (not configured: IPv6 is off)\n"
              "         MTU: 1280\n"
              "    Firewall: iptables\n"
              " IPv4 routes: 0\n"
              " IPv6 routes: 0\n"
              "       Names: 0\n");
    // An unknown device is nullopt, not an empty text, so a caller can tell it apart.
    EXPECT_EQ(status_device(listed, "ctun9"), std::nullopt);
}

TEST(CtlStatus, Json) {
    // nlohmann::json keeps object keys sorted, so this text does not depend on the order in which
    // the fields are set.
    EXPECT_EQ(status_json(listed).dump(),
              R"({"answering":true,"devices":[{"connection":1,"device":"ctun0","firewall":"nft","ipv6":true,)"
              R"("mtu":1280,"names":1,"routes4":2,"routes6":1,"uid":4000,"v4":"198.18.0.1","v6":"fd12:3456:789a::1"},)"
              R"({"connection":12,"device":"ctunbob","firewall":"iptables","ipv6":false,"mtu":1280,"names":0,)"
              R"("routes4":0,"routes6":0,"uid":4001,"v4":"198.18.0.3","v6":"fd00:3::1"}],"every_user":true,)"
              R"("pending":1})");
    EXPECT_EQ(status_device_json(listed, "ctun0").value()["uid"], 4000);
    EXPECT_EQ(status_device_json(listed, "nope"), std::nullopt);
}

}  // namespace
}  // namespace ctl
