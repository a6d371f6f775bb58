// job.list over an application folder of 100, 1,000 and 10,000 job directories: the time per job
// should stay flat as the count grows, measured from 100 jobs on. The baseline lists the same
// folder and reads the same two records per job with plain calls, without the job table; the two
// run in alternating rounds.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "exec/jobs.hpp"
#include "rounds.hpp"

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

void baseline(benchmark::State& state, int count) {
    auto root = korvo::jobs::jobs_root(folders().app(count));
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(root)) {
            bytes += slurp(entry.path() / "exit").size();
            bytes += slurp(entry.path() / "cmd").size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void job_list(benchmark::State& state, int count) {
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
}

constexpr int kCounts[] = {100, 1000, 10000};

std::string name(const char* side, int count) { return std::string(side) + "/" + std::to_string(count); }

}  // namespace

int main(int argc, char** argv) {
    korvo::bench::Rounds rounds(6);
    for (int count : kCounts) {
        folders().app(count);  // made before any round, outside the measurement
        rounds.group({{name("baseline", count), [count](benchmark::State& s) { baseline(s, count); }},
                      {name("job_list", count), [count](benchmark::State& s) { job_list(s, count); }}});
        rounds.ratio(name("job_list", count), name("baseline", count));
    }
    rounds.run(argc, argv);
    // Times are milliseconds per listing.
    std::printf("\nper job (medians):\n");
    for (int count : kCounts) {
        const double ours = rounds.median(name("job_list", count));
        const double base = rounds.median(name("baseline", count));
        if (ours <= 0 || base <= 0) continue;
        std::printf("  %5d jobs: job.list %.2f us per job, baseline %.2f us per job\n", count,
                    ours * 1000.0 / count, base * 1000.0 / count);
    }
    // Flatness from 100 jobs on: the time per job at a larger count over the time per job at 100.
    const double at100 = rounds.median(name("job_list", 100)) / 100;
    const double base100 = rounds.median(name("baseline", 100)) / 100;
    for (int count : {1000, 10000}) {
        const double ours = rounds.median(name("job_list", count)) / count;
        const double base = rounds.median(name("baseline", count)) / count;
        if (at100 <= 0 || base100 <= 0 || ours <= 0 || base <= 0) continue;
        std::printf("per-job time at %d / at 100: job.list %.2f, baseline %.2f (flat: close to 1)\n",
                    count, ours / at100, base / base100);
    }
}
