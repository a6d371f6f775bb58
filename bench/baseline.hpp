#pragma once
// What every benchmark here shares: running the external program that serves as the baseline,
// a scratch folder under /tmp, and a summary of the ratios between measured pairs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace korvo::bench {

// How a program run by run_measured ended.
struct Ended {
    double seconds = 0;     // from its start to its end, as the caller waited
    long max_rss_kib = 0;   // its peak resident memory
};

enum class Stderr { Discard, Keep };

// Runs a program with its standard output thrown away (its standard error too unless kept),
// waits for it and reads its time and peak memory; throws when it cannot start or does not exit
// with 0, so that a broken baseline never passes for a fast one.
inline Ended run_measured(const std::vector<std::string>& args,
                          Stderr err_out = Stderr::Discard) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err_out == Stderr::Discard)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    Ended e{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            usage.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return e;
}

// Runs a program with its output thrown away and waits for it; throws like run_measured.
inline void run_quiet(const std::vector<std::string>& args) { (void)run_measured(args); }

// A folder under /tmp removed with its content at the end of the program.
class Scratch {
public:
    explicit Scratch(const char* name) {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Prints the usual console report and remembers the median real time of every benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    double median(const std::string& name) const {
        auto it = medians_.find(name);
        return it == medians_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> medians_;
};

// Runs the registered benchmarks and prints "ours / baseline" for every pair of names (all
// benchmarks of one program use the given time unit). A baseline runs in a process of its own,
// so the cost of merely starting a program (`true`) is measured too, and a second ratio leaves it
// out of the baseline.
struct Pair {
    std::string ours;
    std::string base;
    bool spawned = true;  // whether the baseline starts a program
};

inline int run_and_compare(int argc, char** argv, const std::vector<Pair>& pairs,
                           benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark("spawn_true", [](benchmark::State& state) {
        for (auto _ : state) run_quiet({"true"});
    })->Unit(unit)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    double spawn = recorder.median("spawn_true");
    std::printf("\nratios of medians (ours / baseline; ours / (baseline - spawn_true)):\n");
    for (const auto& p : pairs) {
        double a = recorder.median(p.ours), b = recorder.median(p.base);
        if (a <= 0 || b <= 0) continue;
        std::printf("  %-18s / %-18s = %.3f", p.ours.c_str(), p.base.c_str(), a / b);
        if (p.spawned && b > spawn) std::printf("; %.3f", a / (b - spawn));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}

// Runs `ours` and `baseline` once each per iteration, in turns, and reports the median time of
// each (in milliseconds, as counters and on one printed line) with their ratio; the iteration's
// manual time is ours.
template <class Ours, class Baseline>
void alternate(benchmark::State& state, const char* what, const char* against, Ours ours, Baseline baseline) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto& fn, std::vector<double>& out) {
        auto t0 = Clock::now();
        fn();
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        return out.back();
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    ours();  // both warm
    baseline();
    std::vector<double> ours_ms, base_ms;
    for (auto _ : state) {
        state.SetIterationTime(timed(ours, ours_ms) / 1000.0);
        timed(baseline, base_ms);
    }
    const double a = median(ours_ms), b = median(base_ms);
    state.counters["ours_ms"] = a;
    state.counters["baseline_ms"] = b;
    state.counters["ratio"] = a / b;
    std::printf("%s median %.2f ms, %s median %.2f ms, ratio %.3f\n", what, a, against, b, a / b);
}

}  // namespace korvo::bench
