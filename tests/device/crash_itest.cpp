// Crash safety of the files that hold user state: a process rewriting settings.json or
// tunnels.json is killed with SIGKILL at random moments, 1,000 times each; every time the file
// must read back as one of the two contents the writer alternates between.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "preview/tunnel.hpp"
#include "support/sanitized.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace korvo {
namespace {

// A thousand kills in the plain build; sanitizer builds start every rewriter far more slowly, so
// they check the same writes for memory errors with fewer kills.
constexpr int kKills = testing::kSanitized ? 150 : 1000;

// Starts the rewriter, waits for its first complete write, lets it run a random while and kills it.
void run_and_kill(const char* kind, const std::filesystem::path& file, std::mt19937& rng) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = KORVO_REWRITER;
    std::string path = file.string();
    char* argv[] = {exe.data(), const_cast<char*>(kind), path.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char byte = 0;
    ASSERT_EQ(::read(out[0], &byte, 1), 1) << "the rewriter never wrote";
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter ended by itself";
}

TEST(CrashSafety, SettingsSurviveAThousandKillsMidWrite) {
    testing::TempDir dir;
    const auto file = dir / "settings.json";
    std::mt19937 rng(1);
    int torn = 0;
    for (int i = 0; i < kKills; ++i) {
        run_and_kill("settings", file, rng);
        if (HasFatalFailure()) return;
        settings::Store store(file);
        const auto s = store.get();
        // The writer alternates between (false, true) and (true, false) for the two switches.
        if (store.load_error() || s.autostart == s.notify_on_done) {
            ++torn;
            ADD_FAILURE() << "kill " << i << ": " << store.load_error().value_or("mixed values")
                          << " in " << testing::read_file(file);
        }
        if (torn > 5) return;
    }
}

TEST(CrashSafety, TunnelTableSurvivesAThousandKillsMidWrite) {
    testing::TempDir dir;
    const auto file = dir / "tunnels.json";
    const tunnel::Table a{{"db:5432", 41001}, {"web:80", 41002}};
    const tunnel::Table b{{"db:5432", 42001}, {"web:80", 42002}, {"cache:6379", 42003}};
    std::mt19937 rng(2);
    int torn = 0;
    for (int i = 0; i < kKills; ++i) {
        run_and_kill("tunnels", file, rng);
        if (HasFatalFailure()) return;
        auto table = tunnel::parse(testing::read_file(file));
        if (!table || (*table != a && *table != b)) {
            ++torn;
            ADD_FAILURE() << "kill " << i << ": " << testing::read_file(file);
        }
        if (torn > 5) return;
    }
}

}  // namespace
}  // namespace korvo
