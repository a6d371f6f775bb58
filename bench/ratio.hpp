#pragma once
// A console reporter that also keeps each benchmark's real time per iteration, so that a
// program can print ratios against its baseline measured in the same run.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace korvo::bench {

class Keeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Keyed by function and arguments ("job_list/1000"); with repetitions the median wins.
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (run.run_type == Run::RT_Iteration && !times.contains(key))
                times[key] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times[key] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Real time per iteration in the benchmark's own time unit, by benchmark name.
    std::map<std::string, double> times;
};

}  // namespace korvo::bench
