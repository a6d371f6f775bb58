#pragma once
// Comparisons measured in alternating rounds. Each side of a comparison (ours and its baseline)
// runs once per round as a Google Benchmark run of its own, and the sides of one comparison take
// turns round by round, their order rotating from one round to the next, so that a change of the
// machine's load during the program reaches both sides alike instead of favouring whichever side
// happened to run first. At the end every side's median over the rounds is printed with the
// spread of its rounds, and every ratio both as the ratio of the medians and as the median of the
// ratios of the rounds.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace korvo::bench {

// The median of some figures; 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Body = std::function<void(benchmark::State&)>;

struct Options {
    benchmark::TimeUnit unit = benchmark::kMillisecond;
    double min_time = 0.5;                     // seconds per side and round
    benchmark::IterationCount iterations = 0;  // fixed count per side and round (0: min_time)
};

struct Side {
    std::string name;
    Body body;
};

class Rounds {
public:
    explicit Rounds(int rounds = 6, Options options = {}) : rounds_(rounds), options_(options) {}

    // Sides that are compared with each other; they alternate within every round.
    void group(std::vector<Side> sides) { groups_.push_back(std::move(sides)); }
    // A ratio line "ours / base" to print; with `minus`, also ours / (base - minus), for a
    // baseline that includes a cost (such as starting a program) that ours does not pay.
    void ratio(std::string ours, std::string base, std::string note = {}, std::string minus = {}) {
        ratios_.push_back({std::move(ours), std::move(base), std::move(note), std::move(minus)});
    }

    // Registers every round of every side, runs them (--benchmark_filter applies) and prints the
    // medians and the ratios.
    void run(int argc, char** argv) {
        for (int r = 0; r < rounds_; ++r) {
            for (const auto& sides : groups_) {
                for (std::size_t i = 0; i < sides.size(); ++i) {
                    const Side& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
                    auto* b = benchmark::RegisterBenchmark(round_name(side.name, r).c_str(), side.body)
                                  ->Unit(options_.unit)
                                  ->UseRealTime();
                    if (options_.iterations > 0) {
                        b->Iterations(options_.iterations);
                    } else {
                        b->MinTime(options_.min_time);
                    }
                }
            }
        }
        benchmark::Initialize(&argc, argv);
        Collector collector(times_);
        benchmark::RunSpecifiedBenchmarks(&collector);
        benchmark::Shutdown();
        print();
    }

    // The median over the rounds of a side's real time per iteration, in the time unit; 0 when
    // it did not run.
    double median(const std::string& side) const { return bench::median(rounds_of(side)); }
    // The median over the rounds of ours / base, taken round by round; 0 when either is missing.
    double round_ratio(const std::string& ours, const std::string& base) const {
        auto a = rounds_of(ours), b = rounds_of(base);
        std::vector<double> per;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (b[i] > 0) per.push_back(a[i] / b[i]);
        return bench::median(per);
    }

private:
    struct Ratio {
        std::string ours, base, note, minus;
    };

    // Keeps every round's real time per iteration, by side and round.
    class Collector : public benchmark::ConsoleReporter {
    public:
        explicit Collector(std::map<std::string, std::map<int, double>>& times) : times_(times) {}
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const auto& run : runs) {
                if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
                const std::string& name = run.run_name.function_name;
                auto at = name.rfind("/round:");
                if (at == std::string::npos) continue;
                times_[name.substr(0, at)][std::stoi(name.substr(at + 7))] = run.GetAdjustedRealTime();
            }
        }

    private:
        std::map<std::string, std::map<int, double>>& times_;
    };

    static std::string round_name(const std::string& side, int round) {
        return side + "/round:" + std::to_string(round);
    }
    std::vector<double> rounds_of(const std::string& side) const {
        std::vector<double> out;
        if (auto it = times_.find(side); it != times_.end())
            for (const auto& [round, t] : it->second) out.push_back(t);
        return out;
    }
    const char* unit_text() const { return benchmark::GetTimeUnitString(options_.unit); }

    void print() const {
        std::printf("\nmedian of %d alternating rounds per side (real time per iteration):\n",
                    rounds_);
        for (const auto& sides : groups_) {
            for (const auto& side : sides) {
                auto v = rounds_of(side.name);
                if (v.empty()) continue;
                std::printf("  %-28s %12.3f %s  (rounds %.3f .. %.3f)\n", side.name.c_str(),
                            bench::median(v), unit_text(), *std::min_element(v.begin(), v.end()),
                            *std::max_element(v.begin(), v.end()));
            }
        }
        std::printf("ratios (ours / baseline): of the medians; median of the per-round ratios\n");
        for (const auto& r : ratios_) {
            const double a = median(r.ours), b = median(r.base);
            if (a <= 0 || b <= 0) continue;
            std::printf("  %-28s / %-28s = %.3f; %.3f", r.ours.c_str(), r.base.c_str(), a / b,
                        round_ratio(r.ours, r.base));
            if (!r.minus.empty()) {
                const double m = median(r.minus);
                if (m > 0 && b > m) std::printf("; without %s: %.3f", r.minus.c_str(), a / (b - m));
            }
            if (!r.note.empty()) std::printf("  (%s)", r.note.c_str());
            std::printf("\n");
        }
    }

    const int rounds_;
    const Options options_;
    std::vector<std::vector<Side>> groups_;
    std::vector<Ratio> ratios_;
    std::map<std::string, std::map<int, double>> times_;
};

}  // namespace korvo::bench
