// What the runner adds to one run of a program over a bare posix_spawn and
// wait of the same program, the two alternating in every repetition.
#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <vector>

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

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A whole run as the helper makes it, the program looked for among its
// candidates each time, against the bare run; beside the wall time the
// calling thread's own CPU time per run (the child's is its own).
void BM_run_program_ip(benchmark::State& state) {
    std::vector<double> cpu, base_cpu;
    bench::interleaved(
        state,
        [&] {
            const double cpu0 = thread_cpu_seconds();
            const double took = bench::seconds_of([&] {
                auto output = tunnel::linux::run_program(tunnel::linux::IP, {.args = {"-V"}, .label = "ip -V"});
                if (!output) state.SkipWithError(output.error().text.c_str());
            });
            cpu.push_back(thread_cpu_seconds() - cpu0);
            return took;
        },
        [&] {
            const double cpu0 = thread_cpu_seconds();
            const double took = bench::seconds_of([&] {
                if (bench::bare_run({tunnel::linux::IP_PATHS[0].data(), "-V"}) != 0) state.SkipWithError("ip failed");
            });
            base_cpu.push_back(thread_cpu_seconds() - cpu0);
            return took;
        });
    state.counters["cpu_us"] = bench::quantile(cpu, 0.5) * 1e6;
    state.counters["base_cpu_us"] = bench::quantile(base_cpu, 0.5) * 1e6;
}
BENCHMARK(BM_run_program_ip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Asking for a program that is not installed, as every Open and Close asks
// for firewall-cmd on a host without it: nothing is started.
void BM_absent_program(benchmark::State& state) {
    static constexpr std::array<std::string_view, 2> ABSENT = {"/usr/bin/corvane-absent", "/bin/corvane-absent"};
    const tunnel::linux::Program absent{ABSENT, "absent"};
    for (auto _ : state) {
        auto output = tunnel::linux::run_if_installed(absent, {.args = {"--state"}, .label = "absent"});
        if (!output || *output) state.SkipWithError("found the absent program");
    }
}
BENCHMARK(BM_absent_program)->Unit(benchmark::kMicrosecond);

}  // namespace
