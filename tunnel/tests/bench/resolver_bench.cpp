// What keeping systemd-resolved set up costs: the keeper's first cycle up to
// `resolvectl query` answering through the dummy link, and one quiet cycle,
// against single busctl and ip runs as the baseline. Needs the test
// namespaces and the unpacked systemd-resolved:
//
//   tunnel/tests/support/nsrun build/tunnel/resolver_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "linux.hpp"
#include "resolved.hpp"
#include "resolved_fixture.hpp"
#include "resolver.hpp"
#include "resolver_support.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// Takes both a zero exit status and the expected address in the output, so a query that succeeds
// with some other answer still counts as no answer. BM_FirstStepToAnswer polls on this, while
// BM_Query treats a single false as an error.
bool answers() {
    const auto run = support::query_one_name();
    return run.status == 0 && run.out.find("198.18.0.7") != std::string::npos;
}

// Runs its set-up once per process however many benchmarks call it, so they all share one
// systemd-resolved and one replaced `ip`. A benchmark that needs a clean resolver calls
// fresh_resolved() after it.
void ready() {
    static bool done = false;
    if (done) return;
    if (!support::in_private_namespaces()) {
        std::fprintf(stderr, "run this under tunnel/tests/support/nsrun\n");
        std::exit(2);
    }
    support::dummy_ip();
    support::resolved_up();
    done = true;
}

// systemd-resolved started again with nothing of an earlier keeper left.
void fresh_resolved() {
    // The daemon goes down before its saved per-link state is deleted, since a running one could
    // write it again and a restarted one would load it. The closing `true` lets the command
    // succeed when there is no ctundns link to delete.
    support::resolved_down();
    support::must("rm -rf /run/systemd/resolve/netif; ip link del ctundns 2>/dev/null; true");
    support::resolved_up();
}

// Counts the programs a cycle starts: busctl and ip go through wrappers that
// note each command line.
void count_runs() {
    // The programs are copied aside before the wrappers take their paths, because the wrappers
    // exec those copies. Each call needs an uncount() before the next: a second call would save
    // the wrapper itself as ip.real, which would then exec itself without end. Emptying the log
    // starts the count at zero.
    support::must(
        "mkdir -p /run/count && cp /usr/bin/busctl /run/count/busctl.real && cp /usr/sbin/ip /run/count/ip.real && "
        ": > /run/count/log");
    support::standin("/usr/bin", "busctl",
                     "#!/bin/sh\necho \"busctl $*\" >> /run/count/log\nexec /run/count/busctl.real \"$@\"\n");
    support::standin("/usr/sbin", "ip",
                     "#!/bin/sh\necho \"ip $*\" >> /run/count/log\nexec /run/count/ip.real \"$@\"\n");
}

void uncount() {
    support::must("cp /run/count/busctl.real /run/count/b && cp /run/count/ip.real /run/count/i");
    support::standin("/usr/bin", "busctl", support::read_file("/run/count/b"));
    support::standin("/usr/sbin", "ip", support::read_file("/run/count/i"));
}

void BM_FirstStepToAnswer(benchmark::State& state) {
    ready();
    for (auto _ : state) {
        state.PauseTiming();
        fresh_resolved();
        auto keeper =
            std::make_unique<helper::Keeper>(support::one_name(), std::make_shared<std::atomic<bool>>(false), true);
        state.ResumeTiming();
        // The timed span is the first step plus as many queries as it takes to get an answer, so
        // it includes at least one whole `resolvectl query`; BM_Query gives the cost of that part
        // alone.
        benchmark::DoNotOptimize(keeper->step());
        while (!answers()) std::this_thread::sleep_for(1ms);
        state.PauseTiming();
        keeper.reset();
        state.ResumeTiming();
    }
}
// Real time, because the work happens in child processes and the daemon, which this process's own
// CPU time leaves out.
BENCHMARK(BM_FirstStepToAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Programs per cycle, by kind, from the wrappers' log.
void report_runs(benchmark::State& state, const char* what, std::size_t cycles) {
    const std::string log = support::read_file("/run/count/log");
    double busctl = 0;
    double ip = 0;
    // `at` stands at the start of a line. With "ip -o\nbusctl call\n" it goes 0, 6, 18, and 18 is
    // the size, which ends the loop. This relies on the log ending in a newline, as echo leaves
    // it: otherwise npos + 1 wraps to 0 and the scan starts over.
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        if (log.compare(at, 7, "busctl ") == 0) ++busctl;
        if (log.compare(at, 3, "ip ") == 0) ++ip;
    }
    // kAvgIterations divides by the iteration count: 60 logged runs over 20 iterations are
    // reported as 3.
    state.counters["busctl_runs"] = benchmark::Counter(busctl, benchmark::Counter::kAvgIterations);
    state.counters["ip_runs"] = benchmark::Counter(ip, benchmark::Counter::kAvgIterations);
    // Prints the first 1/cycles of the log by bytes, 100 of 2000 for 20 cycles, which is one
    // cycle's commands when the cycles log alike. `cycles` must not be zero.
    std::fprintf(stderr, "%s:\n%s", what, log.substr(0, log.size() / cycles).c_str());
}

void BM_FirstStepCounted(benchmark::State& state) {
    ready();
    for (auto _ : state) {
        state.PauseTiming();
        fresh_resolved();
        helper::Keeper keeper(support::one_name(), std::make_shared<std::atomic<bool>>(false), true);
        // Wrapped only after the resolver restart and the keeper's construction, so the log holds
        // nothing but the step's own runs.
        count_runs();
        state.ResumeTiming();
        benchmark::DoNotOptimize(keeper.step());
        state.PauseTiming();
        report_runs(state, "the first cycle", 1);
        uncount();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstStepCounted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// CPU time of the programs started and reaped so far.
double children_cpu_ms() {
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so callers take
    // the difference of two readings around their loop.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void quiet(benchmark::State& state, bool counted) {
    ready();
    helper::Keeper keeper(support::one_name(), std::make_shared<std::atomic<bool>>(false), true);
    (void)keeper.step();
    // The step above has already done the first-time set-up, so neither the log nor the loop
    // includes it. The CPU reading comes after the wrapping to keep the copying out of
    // child_cpu_ms.
    if (counted) count_runs();
    const double before = children_cpu_ms();
    for (auto _ : state) benchmark::DoNotOptimize(keeper.step());
    state.counters["child_cpu_ms"] = benchmark::Counter(children_cpu_ms() - before, benchmark::Counter::kAvgIterations);
    if (counted) {
        report_runs(state, "one quiet cycle", state.iterations());
        uncount();
    }
}

// Timed without the wrappers, which add a shell start to each busctl and ip run; the counted
// variant is there for its run counts.
void BM_QuietCycle(benchmark::State& state) { quiet(state, false); }
BENCHMARK(BM_QuietCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_QuietCycleCounted(benchmark::State& state) { quiet(state, true); }
BENCHMARK(BM_QuietCycleCounted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Baselines: one pid look-up through busctl, one real ip listing, and the
// same listing through the stand-in ip that fakes the dummy link.
void BM_BusctlPid(benchmark::State& state) {
    ready();
    const double before = children_cpu_ms();
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::resolved::pid());
    state.counters["child_cpu_ms"] = benchmark::Counter(children_cpu_ms() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BusctlPid)->Unit(benchmark::kMillisecond)->UseRealTime();

// One answered `resolvectl query`, as the first-cycle figure ends with one.
void BM_Query(benchmark::State& state) {
    ready();
    // The keeper lives until the loop is over, and its one step sets up what the queries are
    // answered from.
    helper::Keeper keeper(support::one_name(), std::make_shared<std::atomic<bool>>(false), true);
    (void)keeper.step();
    for (auto _ : state)
        if (!answers()) state.SkipWithError("resolvectl query did not answer");
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->UseRealTime();

void ip_listing(benchmark::State& state, std::string_view path) {
    ready();
    // A single candidate pins the run to the given path, and the command is built once, outside
    // the timed loop.
    const std::array<std::string_view, 1> candidates{path};
    const auto command = tunnel::linux::tool(candidates, {"-o", "-4", "addr", "show"});
    const double before = children_cpu_ms();
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::linux::exec(*command));
    state.counters["child_cpu_ms"] = benchmark::Counter(children_cpu_ms() - before, benchmark::Counter::kAvgIterations);
}
void BM_IpReal(benchmark::State& state) { ip_listing(state, "/run/corvane-dummy-ip/ip"); }
BENCHMARK(BM_IpReal)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_IpStandin(benchmark::State& state) { ip_listing(state, "/usr/sbin/ip"); }
BENCHMARK(BM_IpStandin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
