// The cost of a captured run of /bin/true against the bare spawn and wait it is built on, the two
// measured in alternating rounds.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "exec/proctree.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Baseline: posix_spawn and waitpid of /bin/true, nothing else.
void bare_spawn_wait(benchmark::State& state) {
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

// A whole captured run: new group, pipe, pidfd wait with the output read, group kill.
void collect(benchmark::State& state) {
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

}  // namespace

int main(int argc, char** argv) {
    korvo::bench::Rounds rounds(6, {.unit = benchmark::kMicrosecond});
    rounds.group({{"bare_spawn_wait", bare_spawn_wait}, {"collect", collect}});
    rounds.ratio("collect", "bare_spawn_wait");
    rounds.run(argc, argv);
}
