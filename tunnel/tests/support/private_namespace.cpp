// Linked into every host and end-to-end test binary: the tests make and delete
// links, rules and resolver settings, so they run only in the private network
// namespace that nsrun makes. nsrun tells the identity of the namespace it was
// started in; a binary started directly, or in that same namespace, stops
// before its first test. Listing the tests is always allowed.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// "device:inode" of a namespace file, or nothing.
std::string identity(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

class PrivateNetworkOnly : public testing::Environment {
   public:
    void SetUp() override {
        const char* outer = std::getenv("CORVANE_NSRUN_OUTER_NET");
        const std::string own = identity("/proc/self/ns/net");
        if (outer != nullptr && *outer != '\0' && !own.empty() && own != outer) return;
        std::fprintf(stderr,
                     "%s: refusing to run outside a private network namespace, where these tests would change "
                     "this machine's links, firewall and resolver; run it through tunnel/tests/support/nsrun "
                     "(as ctest does)\n",
                     program_invocation_short_name);
        std::fflush(stderr);
        std::_Exit(1);
    }
};

[[maybe_unused]] testing::Environment* const guard = testing::AddGlobalTestEnvironment(new PrivateNetworkOnly);

}  // namespace
