// The runner's kept program look-ups shared by threads that run programs at
// the same time (sessions, the keeper, maintenance) while the files change.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "linux.hpp"
#include "support.hpp"

namespace {

using namespace tunnel::linux;

// Four threads look up the same two candidates while a fifth makes and
// removes the first one: every answer is one of the two states, and once the
// changes stop every thread sees the last one.
TEST(ToolConcurrency, LookUpsWhileTheProgramComesAndGoes) {
    support::TempDir dir;
    const std::string first = (dir / "first").string();
    const std::string second = (dir / "second").string();
    support::write_file(second, "#!/bin/sh\n", 0755);
    const std::array<std::string_view, 2> candidates = {first, second};

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!stop.load()) {
                const auto found = tool(candidates, {"x"});
                if (!found || (found->path != first && found->path != second)) ++wrong;
            }
        });
    for (int round = 0; round < 200; ++round) {
        support::write_file(first, "#!/bin/sh\n", 0755);
        std::filesystem::remove(first);
    }
    support::write_file(first, "#!/bin/sh\n", 0755);
    stop = true;
    for (auto& looker : lookers) looker.join();
    EXPECT_EQ(wrong.load(), 0);

    std::vector<std::string> seen(4);
    std::vector<std::thread> last;
    for (std::size_t i = 0; i < seen.size(); ++i)
        last.emplace_back([&, i] {
            const auto found = tool(candidates, {});
            seen[i] = found ? found->path : "";
        });
    for (auto& thread : last) thread.join();
    for (const auto& path : seen) EXPECT_EQ(path, first);
}

}  // namespace
