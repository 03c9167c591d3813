// The launcher's isolation, which every host test relies on: a network of its
// own holding only lo, its own /sys and /run, and stand-ins that stay inside.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

TEST(Namespace, SeesOnlyItsOwnLoopback) {
    ASSERT_TRUE(support::in_private_namespaces());
    EXPECT_EQ(support::must("ls /sys/class/net"), "lo\n");
    EXPECT_NE(support::must("ip -o link show lo").find("UP"), std::string::npos);
}

TEST(Namespace, StandInsReplaceAndHidePrograms) {
    support::standin("/usr/sbin", "corvane-probe", "#!/bin/sh\necho probe \"$@\"\n");
    EXPECT_EQ(support::must("/usr/sbin/corvane-probe a b"), "probe a b\n");
    support::hide("/usr/sbin", "corvane-probe");
    EXPECT_NE(support::sh("/usr/sbin/corvane-probe").status, 0);
}

}  // namespace
