#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tunnel {
namespace {

TEST(Error, SystemErrorsCarryTheirNumber) {
    const Error e = os_error(ENOENT);
    EXPECT_EQ(e.kind, Kind::NotFound);
    EXPECT_EQ(e.text, "No such file or directory (os error 2)");
    EXPECT_EQ(e.os, ENOENT);
    EXPECT_FALSE(e.held);
}

TEST(Error, NumbersMapToTheirKinds) {
    // EDOM has no case in the mapping and so covers the fallback; EACCES and EPERM share one kind.
    const std::pair<int, Kind> cases[] = {
        {EAGAIN, Kind::WouldBlock},          {EINTR, Kind::Interrupted},
        {ENOENT, Kind::NotFound},            {EEXIST, Kind::AlreadyExists},
        {EACCES, Kind::PermissionDenied},    {EPERM, Kind::PermissionDenied},
        {ETIMEDOUT, Kind::TimedOut},         {EINVAL, Kind::InvalidInput},
        {EADDRINUSE, Kind::AddrInUse},       {ECONNREFUSED, Kind::ConnectionRefused},
        {EPIPE, Kind::BrokenPipe},           {ENOTCONN, Kind::NotConnected},
        {EDOM, Kind::Uncategorized},
    };
    // Streams the number so that a failure names its entry.
    for (auto [number, kind] : cases) EXPECT_EQ(os_error(number).kind, kind) << number;
}

TEST(Error, KindOnlyErrorsShowTheKind) {
    EXPECT_EQ(kind_error(Kind::UnexpectedEof).text, "unexpected end of file");
    EXPECT_EQ(make_error(Kind::Other, "ip link failed: x").text, "ip link failed: x");
}

}  // namespace
}  // namespace tunnel
