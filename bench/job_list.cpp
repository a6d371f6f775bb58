// job.list over an application folder of 100, 1,000 and 10,000 job directories: the time per job
// should stay flat as the count grows. The baseline lists the same folder and reads the same two
// records per job with plain calls, without the job table.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>

#include "exec/jobs.hpp"
#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;

// One application folder per count, made once and removed at exit.
struct Folders {
    fs::path root;
    std::map<int, fs::path> apps;

    Folders() {
        std::string tmpl = (fs::temp_directory_path() / "korvo-bench-jobs-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
    }
    ~Folders() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    const fs::path& app(int count) {
        auto& app = apps[count];
        if (!app.empty()) return app;
        app = root / ("app" + std::to_string(count));
        for (int i = 0; i < count; ++i) {
            auto dir = korvo::jobs::job_dir(app, "job-" + std::to_string(i));
            fs::create_directories(dir);
            std::ofstream(dir / "cmd") << "npm run build --workspace=packages/app-" << i << "\nsecond line";
            std::ofstream(dir / "log") << "output\n";
            if (i % 2 == 0) std::ofstream(dir / "exit") << (i % 3);
        }
        return app;
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

std::string slurp(const fs::path& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void baseline(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto root = korvo::jobs::jobs_root(folders().app(count));
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(root)) {
            bytes += slurp(entry.path() / "exit").size();
            bytes += slurp(entry.path() / "cmd").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(count),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void job_list(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto app = folders().app(count);
    auto jobs = std::make_shared<korvo::jobs::Jobs>(folders().root / "bin");
    const nlohmann::json params{{"workspace", (app / "ws").string()}};
    for (auto _ : state) {
        auto reply = jobs->list(params);
        if (!reply || (*reply)["jobs"].size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("job.list gave the wrong answer");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(count),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

BENCHMARK(baseline)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(job_list)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvo::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    for (int count : {100, 1000, 10000}) {
        auto base = keeper.times.find("baseline/" + std::to_string(count));
        auto ours = keeper.times.find("job_list/" + std::to_string(count));
        if (base == keeper.times.end() || ours == keeper.times.end()) continue;
        // Times are in milliseconds per listing.
        std::printf("%5d jobs: job.list %.2f us per job, baseline %.2f us per job, ratio %.2f\n", count,
                    ours->second * 1000.0 / count, base->second * 1000.0 / count, ours->second / base->second);
    }
    auto small = keeper.times.find("job_list/1000");
    auto large = keeper.times.find("job_list/10000");
    if (small != keeper.times.end() && large != keeper.times.end())
        std::printf("per-job time at 10000 / at 1000 = %.2f (flat: close to 1)\n",
                    (large->second / 10000) / (small->second / 1000));
    benchmark::Shutdown();
}
