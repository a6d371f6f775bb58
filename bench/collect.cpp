// The cost of a captured run of /bin/true against the bare spawn and wait it is built on, the two
// measured in alternating rounds; and the same run in a program that raised its descriptor
// limit (its children are started by a clone that gives them the original limit) against the
// run through posix_spawn.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "base/fdlimit.hpp"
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

// The captured run with the descriptor limit raised, as the program runs it.
void collect_raised(benchmark::State& state) {
    korvo::fdlimit::raise();
    if (!korvo::fdlimit::for_children()) state.SkipWithError("the descriptor limit could not be raised");
    collect(state);
    korvo::fdlimit::restore();
}

}  // namespace

int main(int argc, char** argv) {
    // Room below the hard limit, for collect_raised to raise the soft one.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max / 2, 1024);
    ::setrlimit(RLIMIT_NOFILE, &own);
    korvo::bench::Rounds rounds(6, {.unit = benchmark::kMicrosecond});
    rounds.group({{"bare_spawn_wait", bare_spawn_wait}, {"collect", collect}, {"collect_raised", collect_raised}});
    rounds.ratio("collect", "bare_spawn_wait");
    rounds.ratio("collect_raised", "collect");
    rounds.run(argc, argv);
}
