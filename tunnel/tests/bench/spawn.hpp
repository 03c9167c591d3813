// The baselines the benchmarks measure against: a bare posix_spawn and wait
// of a program (standard input fed from a pipe, outputs to the null device),
// and a loop that runs a candidate and its baseline alternately, in a random
// order in every repetition, and reports both; and another process that keeps
// changing routes beside the one measured.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline int bare_run(std::vector<const char*> argv, std::string_view input = {}) {
    argv.push_back(nullptr);
    char* env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(null);
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    while (!input.empty()) {
        const ssize_t put = ::write(in[1], input.data(), input.size());
        if (put <= 0) break;
        input.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

inline double seconds_of(auto&& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline double quantile(std::vector<double> xs, double q) {
    if (xs.empty()) return 0;
    std::ranges::sort(xs);
    return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())))];
}

// Each iteration runs `candidate` and `baseline` once, in a random order;
// each returns the seconds of its timed part (set-up and clean-up that
// neither should pay for stay outside it). The iteration's time is the
// candidate's (use UseManualTime); the counters give medians and 90th
// percentiles of both, in milliseconds, and the ratio of the medians.
template <class Candidate, class Baseline>
void interleaved(benchmark::State& state, Candidate&& candidate, Baseline&& baseline) {
    std::vector<double> a, b;
    std::mt19937 order(12345);
    for (auto _ : state) {
        double took = 0;
        if ((order() & 1) != 0) {
            a.push_back(took = candidate());
            b.push_back(baseline());
        } else {
            b.push_back(baseline());
            a.push_back(took = candidate());
        }
        state.SetIterationTime(took);
    }
    state.counters["median_ms"] = quantile(a, 0.5) * 1e3;
    state.counters["p90_ms"] = quantile(a, 0.9) * 1e3;
    state.counters["base_median_ms"] = quantile(b, 0.5) * 1e3;
    state.counters["base_p90_ms"] = quantile(b, 0.9) * 1e3;
    state.counters["ratio"] = quantile(b, 0.5) > 0 ? quantile(a, 0.5) / quantile(b, 0.5) : 0;
}

// Another process (ip) changing the routes of a link of its own in the
// benchmark's namespace: each call makes 8,000 host routes on a veth link
// and deletes them again, 16,000 routing notifications.
class Churn {
   public:
    Churn() {
        bare_run({IP_PATH, "link", "add", "vchurn0", "type", "veth", "peer", "name", "vchurn1"});
        bare_run({IP_PATH, "link", "set", "vchurn0", "up"});
        bare_run({IP_PATH, "link", "set", "vchurn1", "up"});
        for (const char* verb : {"add", "del"})
            for (int i = 0; i < 8000; ++i)
                lines_ += "route " + std::string(verb) + " 10.200." + std::to_string(i / 250) + "." +
                          std::to_string(i % 250 + 1) + "/32 dev vchurn0\n";
    }
    ~Churn() { bare_run({IP_PATH, "link", "del", "vchurn0"}); }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    void operator()() const {
        if (bare_run({IP_PATH, "-force", "-batch", "-"}, lines_) != 0) std::abort();
    }

   private:
    static constexpr const char* IP_PATH = "/usr/sbin/ip";
    std::string lines_;
};

}  // namespace bench
