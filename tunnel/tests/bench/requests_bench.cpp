// Whole requests through the running helper against the host programs they
// run, measured in the same run: Open, Close, Routes of 2000 addresses and
// Names of 256 entries from a client, and beside each the library calls that
// run the same programs directly. The helper's own share of a request is its
// time minus its baseline's. Also the helper's resident memory idle and with
// 64 connections open. Needs root and the test namespaces:
//
//   tunnel/tests/support/nsrun build/tunnel/requests_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "device.hpp"
#include "e2e.hpp"
#include "host.hpp"
#include "link.hpp"

namespace {

using namespace e2e;

// The helper's own processor time (all its threads) and that of the programs
// it ran and reaped, in milliseconds, from /proc/PID/stat.
struct Cpu {
    double own = 0;
    double children = 0;
};

Cpu cpu(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Fields 14 to 17 of the whole line; the split starts at field 3.
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return Cpu{(std::stod(f[11]) + std::stod(f[12])) * tick, (std::stod(f[13]) + std::stod(f[14])) * tick};
}

// Reports the helper's processor time per request beside the wall time.
class CpuCounter {
   public:
    CpuCounter(benchmark::State& state, pid_t pid) : state_(state), pid_(pid), start_(cpu(pid)) {}
    ~CpuCounter() {
        const Cpu end = cpu(pid_);
        const double n = static_cast<double>(state_.iterations());
        state_.counters["helper_cpu_ms"] = (end.own - start_.own) / n;
        state_.counters["programs_cpu_ms"] = (end.children - start_.children) / n;
    }

   private:
    benchmark::State& state_;
    pid_t pid_;
    Cpu start_;
};

struct World {
    std::unique_ptr<support::RunningHelper> helper;
    std::size_t idle_kib = 0;
    tunnel::Fd client;
};

World& world() {
    static World* w = [] {
        if (!support::in_private_namespaces()) {
            std::fprintf(stderr, "run this under tunnel/tests/support/nsrun\n");
            std::exit(1);
        }
        auto* made = new World;
        made->helper =
            std::make_unique<support::RunningHelper>(std::vector<std::string>{"--no-firewall", "--no-resolved"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        made->idle_kib = support::status_field(made->helper->pid(), "VmRSS:");
        made->client = connect_as(made->helper->socket_path(), 4000);
        return made;
    }();
    return *w;
}

void BM_Open(benchmark::State& state) {
    auto& w = world();
    CpuCounter counter(state, w.helper->pid());
    for (auto _ : state) {
        auto got = ask(w.client, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
        if (!std::holds_alternative<Reply::Created>(got.reply.value)) state.SkipWithError("not created");
        state.PauseTiming();
        (void)ask(w.client, close_request("ctun0"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

// What Open runs: the host snapshot, then the device made and configured.
void BM_OpenPrograms(benchmark::State& state) {
    const tunnel::DeviceSpec spec{"ctun7", *tunnel::parse_ipv6("fd00:7::1"), *tunnel::parse_ipv4("198.18.0.7"), 1280};
    for (auto _ : state) {
        auto net = tunnel::host::HostNet::read();
        auto opened = tunnel::open(spec);
        if (!net || !opened) state.SkipWithError("open failed");
        state.PauseTiming();
        tunnel::close("ctun7");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenPrograms)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Close(benchmark::State& state) {
    auto& w = world();
    CpuCounter counter(state, w.helper->pid());
    for (auto _ : state) {
        state.PauseTiming();
        auto got = ask(w.client, open_request("ctun0", "198.18.0.1", "fd00:1::1"));
        state.ResumeTiming();
        if (!std::holds_alternative<Reply::Done>(ask(w.client, close_request("ctun0")).reply.value))
            state.SkipWithError("not closed");
    }
}
BENCHMARK(BM_Close)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClosePrograms(benchmark::State& state) {
    const tunnel::DeviceSpec spec{"ctun7", *tunnel::parse_ipv6("fd00:7::1"), *tunnel::parse_ipv4("198.18.0.7"), 1280};
    for (auto _ : state) {
        state.PauseTiming();
        auto opened = tunnel::open(spec);
        state.ResumeTiming();
        tunnel::close("ctun7");
    }
}
BENCHMARK(BM_ClosePrograms)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> addresses(int base) {
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) out.push_back(fmt::format("198.19.{}.{}", base + i / 256, i % 256));
    return out;
}

// Every request moves all 2000 routes to another set.
void BM_Routes2000(benchmark::State& state) {
    auto& w = world();
    auto device = ask(w.client, open_request("ctun1", "198.18.0.1", "fd00:1::1"));
    const Request a = routes_request("ctun1", addresses(0));
    const Request b = routes_request("ctun1", addresses(100));
    bool flip = false;
    CpuCounter counter(state, w.helper->pid());
    for (auto _ : state) {
        // The session allows four route changes a second.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(260));
        state.ResumeTiming();
        auto got = ask(w.client, flip ? a : b);
        if (!std::holds_alternative<Reply::Done>(got.reply.value)) state.SkipWithError("routes refused");
        flip = !flip;
    }
    (void)ask(w.client, close_request("ctun1"));
}
BENCHMARK(BM_Routes2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Routes2000Programs(benchmark::State& state) {
    const tunnel::DeviceSpec spec{"ctun7", *tunnel::parse_ipv6("fd00:7::1"), *tunnel::parse_ipv4("198.18.0.7"), 1280};
    auto opened = tunnel::open(spec);
    std::vector<tunnel::Ipv4> a, b;
    for (const auto& s : addresses(0)) a.push_back(*tunnel::parse_ipv4(s));
    for (const auto& s : addresses(100)) b.push_back(*tunnel::parse_ipv4(s));
    bool flip = false;
    for (auto _ : state) {
        auto net = tunnel::host::HostNet::read();
        if (!net || !tunnel::link::set_routes("ctun7", flip ? a : b, {})) state.SkipWithError("failed");
        flip = !flip;
    }
    tunnel::close("ctun7");
}
BENCHMARK(BM_Routes2000Programs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Names run no program: the whole time is the helper's and the socket's.
void BM_Names256(benchmark::State& state) {
    auto& w = world();
    auto device = ask(w.client, open_request("ctun2", "198.18.0.1", "fd00:1::1"));
    (void)ask(w.client, routes_request("ctun2", addresses(0)));
    std::vector<tunnel::NameEntry> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back(tunnel::NameEntry{fmt::format("n{}", i), "bench",
                                            *tunnel::parse_ipv4(fmt::format("198.19.0.{}", i)), std::nullopt});
    const Request names{Request::Names{entries}};
    CpuCounter counter(state, w.helper->pid());
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(260));
        state.ResumeTiming();
        if (!std::holds_alternative<Reply::Named>(ask(w.client, names).reply.value))
            state.SkipWithError("names refused");
    }
    (void)ask(w.client, close_request("ctun2"));
}
BENCHMARK(BM_Names256)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20);

void BM_ResidentMemory(benchmark::State& state) {
    auto& w = world();
    const pid_t pid = w.helper->pid();
    const std::size_t idle = w.idle_kib;
    // With the bench's own client, 64 connections of 9 users.
    std::vector<tunnel::Fd> clients;
    for (int i = 0; i < 63; ++i) clients.push_back(connect_as(w.helper->socket_path(), 5000 + i / 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t busy = support::status_field(pid, "VmRSS:");
    for (auto _ : state) benchmark::DoNotOptimize(busy);
    state.counters["idle_kib"] = static_cast<double>(idle);
    state.counters["conn64_kib"] = static_cast<double>(busy);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);

}  // namespace
