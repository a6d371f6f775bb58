// The cost of a captured run of /bin/true against the bare spawn and wait it is built on.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "exec/proctree.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Baseline: posix_spawn and waitpid of /bin/true, nothing else.
void BM_BareSpawnWait(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BareSpawnWait)->UseRealTime()->MinTime(2.0);

// A whole captured run: new group, pipe and reader thread, pidfd wait, group kill.
void BM_Collect(benchmark::State& state) {
    for (auto _ : state) {
        korvo::proctree::Command cmd;
        cmd.program = "/bin/true";
        auto got = korvo::proctree::collect(std::move(cmd), {.timeout = 30s});
        if (!got || got->exit_code != 0) {
            state.SkipWithError("collect failed");
            break;
        }
        benchmark::DoNotOptimize(got->output);
    }
}
BENCHMARK(BM_Collect)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
