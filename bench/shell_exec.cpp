// shell::exec of `true` with a warm login-environment cache, against a bare spawn of
// `/bin/sh -c true`, the two measured in alternating rounds. The goal: at most 1.5 times the
// baseline.

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "exec/shell.hpp"
#include "exec/userenv.hpp"
#include "rounds.hpp"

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
    // Warm the login-environment cache before the timed loop; it stays warm for 30 s, far longer
    // than one round.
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

}  // namespace

int main(int argc, char** argv) {
    korvo::bench::Rounds rounds(8, {.unit = benchmark::kMicrosecond});
    rounds.group({{"bare_spawn", bare_spawn}, {"shell_exec", shell_exec}});
    rounds.ratio("shell_exec", "bare_spawn", "goal: at most 1.50");
    rounds.run(argc, argv);
}
