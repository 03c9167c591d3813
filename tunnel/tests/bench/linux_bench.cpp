// What the runner adds to one run of a program over a bare posix_spawn and
// wait of the same program, the two alternating in every repetition.
#include <benchmark/benchmark.h>

#include <array>

#include "linux.hpp"
#include "spawn.hpp"

namespace {

// Each benchmark gives bench::interleaved two closures that return seconds, one for linux::exec
// and one for bare_run of the same program. The command is resolved once before the loop, so the
// look-up is not timed, and a run that fails on either side marks the benchmark as failed.
void BM_exec_true(benchmark::State& state) {
    const auto command = tunnel::linux::tool(std::array<std::string_view, 1>{"/bin/true"}, {});
    bench::interleaved(
        state,
        [&] {
            return bench::seconds_of([&] {
                auto output = tunnel::linux::exec(*command);
                if (!output || !output->success()) state.SkipWithError("exec failed");
            });
        },
        [&] {
            return bench::seconds_of([&] {
                if (bench::bare_run({"/bin/true"}) != 0) state.SkipWithError("true failed");
            });
        });
}
BENCHMARK(BM_exec_true)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_exec_cat_with_input(benchmark::State& state) {
    const auto command = tunnel::linux::tool(std::array<std::string_view, 1>{"/bin/cat"}, {});
    // cat writes back what it reads, so this also covers passing 4,096 bytes in and out.
    const std::string input(4096, 'x');
    bench::interleaved(
        state,
        [&] {
            return bench::seconds_of([&] {
                auto output = tunnel::linux::exec(*command, input);
                if (!output || !output->success()) state.SkipWithError("exec failed");
            });
        },
        [&] {
            return bench::seconds_of([&] {
                if (bench::bare_run({"/bin/cat"}, input) != 0) state.SkipWithError("cat failed");
            });
        });
}
// Manual time reports the seconds handed over by the measurement instead of the loop's own clock,
// and the 2,000 iterations are fixed rather than chosen by the library.
BENCHMARK(BM_exec_cat_with_input)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
