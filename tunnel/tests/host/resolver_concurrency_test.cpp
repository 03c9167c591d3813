// The keeper on its own "names" thread, as start-up runs it, while this
// thread reads the answering flag and asks for names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "resolved_fixture.hpp"
#include "resolver.hpp"
#include "resolver_support.hpp"
#include "stderr_capture.hpp"
#include "support.hpp"

namespace helper {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using support::ANSWERING;

// Waits up to `limit` for `done`.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool named_thread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (support::read_file(task.path() / "comm") == name + "\n") return true;
    return false;
}

TEST(Keep, HoldsTheListenersOnTheNamesThread) {
    support::StderrCapture err;
    const Flag answering = keep(support::one_name(), false);
    Lines lines;
    EXPECT_TRUE(within(3s, [&] { return !(lines = err.lines()).empty(); }));
    EXPECT_EQ(lines, Lines{ANSWERING});
    EXPECT_TRUE(named_thread("names"));
    EXPECT_EQ(support::must("dig +short +tries=1 +time=2 @127.83.72.1 a.b.corvane A"), "198.18.0.7\n");
    EXPECT_FALSE(*answering);
}

TEST(Keep, AnsweringFollowsSystemdResolved) {
    support::dummy_ip();
    support::resolved_up();
    support::StderrCapture err;
    const Flag answering = keep(support::one_name(), true);
    ASSERT_TRUE(within(3s, [&] { return answering->load(); }));
    const auto query = support::query_one_name();
    EXPECT_NE(query.out.find("a.b.corvane: 198.18.0.7"), std::string::npos) << query.out << query.err;
    // Gone from the bus: the next cycle, at most 3 s on, says it is not answering.
    support::resolved_down();
    EXPECT_TRUE(within(5s, [&] { return !answering->load(); }));
    EXPECT_EQ(err.lines(), (Lines{ANSWERING, "resolved: .corvane goes to 127.83.72.1 through ctundns"}));
}

}  // namespace
}  // namespace helper
