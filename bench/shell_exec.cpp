// shell::exec of `true` with a warm login-environment cache, against a bare spawn of
// `/bin/sh -c true` measured in the same run. The goal: at most 1.5 times the baseline.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "exec/shell.hpp"
#include "exec/userenv.hpp"
#include "ratio.hpp"

extern char** environ;

namespace {

void bare_spawn(benchmark::State& state) {
    char sh[] = "/bin/sh";
    char c[] = "-c";
    char t[] = "true";
    char* argv[] = {sh, c, t, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

void shell_exec(benchmark::State& state) {
    auto root = std::filesystem::temp_directory_path();
    auto bin = root / "korvo-bench-bin";
    const nlohmann::json params{{"command", "true"}};
    // Warm the login-environment cache; it stays warm for 30 s, and each measured batch refreshes
    // nothing as long as it is shorter.
    korvo::userenv::current();
    for (auto _ : state) {
        auto reply = korvo::shell::exec(params, root, bin);
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

BENCHMARK(bare_spawn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(shell_exec)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvo::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    auto base = keeper.times.find("bare_spawn");
    auto ours = keeper.times.find("shell_exec");
    if (base != keeper.times.end() && ours != keeper.times.end())
        std::printf("shell_exec / bare_spawn = %.2f (goal: at most 1.50)\n", ours->second / base->second);
    benchmark::Shutdown();
}
