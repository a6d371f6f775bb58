#pragma once
// What the benchmarks whose baseline is another program share: running that program, the cost of
// merely starting one, and a scratch folder under /tmp.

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
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.hpp"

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

// The side that measures merely starting a program (`true`): a baseline that runs a program pays
// this too, and a ratio can leave it out (Rounds::ratio's `minus`).
inline Side spawn_true() {
    return {"spawn_true", [](benchmark::State& state) {
                for (auto _ : state) run_quiet({"true"});
            }};
}

// Prints how ours compares with one baseline: both medians and the ratios (ours / baseline) of
// the medians and, pairing the rounds, the median of the per-round ratios. `ours` and `base`
// hold one figure per round, in `unit`. Answers the ratio of the medians.
inline double print_ratio(const std::string& what, const std::vector<double>& ours, const std::string& against,
                          const std::vector<double>& base, const char* unit = "ms") {
    const double a = median(ours), b = median(base);
    std::vector<double> per;
    for (std::size_t i = 0; i < std::min(ours.size(), base.size()); ++i)
        if (base[i] > 0) per.push_back(ours[i] / base[i]);
    std::printf("%s median %.2f %s, %s median %.2f %s, ratio %.3f (median of the per-round ratios %.3f)\n",
                what.c_str(), a, unit, against.c_str(), b, unit, b > 0 ? a / b : 0.0, median(per));
    std::fflush(stdout);
    return b > 0 ? a / b : 0;
}

// A baseline of alternate(): its name and one run of it.
struct Against {
    std::string name;
    std::function<void()> run;
};

// Runs `ours` and every baseline once per iteration, the order rotating from one iteration to
// the next so that none of them always runs first, and reports the median time of each (in
// milliseconds, as counters and on one printed line per baseline) with the ratios; the
// iteration's manual time is ours. The first baseline's counters are "baseline_ms" and "ratio",
// the others' "<name>_ms" and "ratio_<name>".
template <class Ours>
void alternate(benchmark::State& state, const std::string& what, Ours ours, std::vector<Against> baselines) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto& fn) {
        auto t0 = Clock::now();
        fn();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    ours();  // all warm
    for (auto& b : baselines) b.run();
    std::vector<double> ours_ms;
    std::vector<std::vector<double>> base_ms(baselines.size());
    std::size_t round = 0;
    for (auto _ : state) {
        // Side 0 is ours, side i + 1 baseline i; round r starts with side r mod (count).
        const std::size_t sides = baselines.size() + 1;
        for (std::size_t k = 0; k < sides; ++k) {
            const std::size_t side = (round + k) % sides;
            if (side == 0) {
                ours_ms.push_back(timed(ours));
                state.SetIterationTime(ours_ms.back() / 1000.0);
            } else {
                base_ms[side - 1].push_back(timed(baselines[side - 1].run));
            }
        }
        ++round;
    }
    state.counters["ours_ms"] = median(ours_ms);
    for (std::size_t i = 0; i < baselines.size(); ++i) {
        const double ratio = print_ratio(what, ours_ms, baselines[i].name, base_ms[i]);
        state.counters[i == 0 ? "baseline_ms" : baselines[i].name + "_ms"] = median(base_ms[i]);
        state.counters[i == 0 ? "ratio" : "ratio_" + baselines[i].name] = ratio;
    }
}

// alternate() against one baseline.
template <class Ours, class Baseline>
void alternate(benchmark::State& state, const char* what, const char* against, Ours ours, Baseline baseline) {
    alternate(state, what, std::move(ours), {Against{against, std::move(baseline)}});
}

}  // namespace korvo::bench
