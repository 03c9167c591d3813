// What the runner adds to one run of a program over a bare fork, exec and
// wait of the same program.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <array>

#include "linux.hpp"
#include "spawn.hpp"

namespace {

void BM_exec_true(benchmark::State& state) {
    const auto command = tunnel::linux::tool(std::array<std::string_view, 1>{"/bin/true"}, {});
    for (auto _ : state) {
        auto output = tunnel::linux::exec(*command);
        if (!output || !output->success()) state.SkipWithError("exec failed");
    }
}
BENCHMARK(BM_exec_true)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_exec_true_with_input(benchmark::State& state) {
    const auto command = tunnel::linux::tool(std::array<std::string_view, 1>{"/bin/true"}, {});
    for (auto _ : state) {
        auto output = tunnel::linux::exec(*command, "link show");
        if (!output || !output->success()) state.SkipWithError("exec failed");
    }
}
BENCHMARK(BM_exec_true_with_input)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_fork_exec_wait_true(benchmark::State& state) {
    for (auto _ : state) {
        if (bench::bare_run({"/bin/true"}) != 0) state.SkipWithError("true failed");
    }
}
BENCHMARK(BM_fork_exec_wait_true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same start the runner uses, without its pipes, descriptor and polling.
void BM_posix_spawn_wait_true(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    char* env[] = {nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        int status = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, env) != 0 || ::waitpid(pid, &status, 0) != pid)
            state.SkipWithError("spawn failed");
    }
}
BENCHMARK(BM_posix_spawn_wait_true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
