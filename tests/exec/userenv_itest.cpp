#include "exec/userenv.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/procscan.hpp"
#include "support/tempdir.hpp"

namespace korvo::userenv {
namespace {

using namespace std::chrono_literals;
using korvo::testing::TempDir;

class ScopedShell {
public:
    explicit ScopedShell(const std::string& value) {
        if (const char* old = ::getenv("SHELL")) old_ = old;
        ::setenv("SHELL", value.c_str(), 1);
    }
    ~ScopedShell() {
        if (old_) {
            ::setenv("SHELL", old_->c_str(), 1);
        } else {
            ::unsetenv("SHELL");
        }
    }

private:
    std::optional<std::string> old_;
};

std::filesystem::path script(const TempDir& dir, std::string_view name, std::string_view body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path;
}

// The real shell run, counted.
struct Counted {
    int runs = 0;
    Hooks hooks() {
        return Hooks{.run = [this](proctree::Command cmd) {
            ++runs;
            return run_login(std::move(cmd));
        }};
    }
};

TEST(UserenvLogin, TakesTheVariablesAFakeLoginShellPrintsBetweenNoise) {
    TempDir dir;
    const auto args = dir / "args";
    // Startup-file noise on both streams before and after the block, exports as a profile would
    // make them, and the shell's own bookkeeping variables, which are dropped.
    const auto shell = script(dir, "fake-login-shell",
                              "printf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > '" + args.string() + "'\n"
                              "echo 'Welcome! __KORVO_USER_ENV' ; echo 'warning: noise' >&2\n"
                              "export KORVO_FROM_PROFILE='b=c'\n"
                              "export KORVO_MULTILINE='line1\nline2'\n"
                              "export PATH=/opt/tools/bin:$PATH\n"
                              "export OLDPWD=/somewhere\n"
                              "/bin/sh -c \"$2\"\n"
                              "echo 'bye'\n");
    ScopedShell use(shell.string());
    ::setenv("KORVO_TEST_PROCESS_ONLY", "stays", 1);
    const Env process = Env::from_process();

    Counted counted;
    Cache cache(counted.hooks());
    const Env env = cache.current();

    EXPECT_EQ(korvo::testing::read_file(args), "2|-ilc|" + std::string(CAPTURE_SCRIPT));
    EXPECT_EQ(env.get("KORVO_FROM_PROFILE"), "b=c");
    EXPECT_EQ(env.get("KORVO_MULTILINE"), "line1\nline2");
    EXPECT_EQ(env.get("KORVO_TEST_PROCESS_ONLY"), "stays");
    EXPECT_EQ(env.get("PATH"), "/opt/tools/bin:" + std::string(*process.get("PATH")));
    // The shell's PWD, SHLVL, OLDPWD and _ are not taken; the process's own are kept as they were.
    for (const char* name : {"PWD", "SHLVL", "OLDPWD", "_"}) EXPECT_EQ(env.get(name), process.get(name)) << name;

    // The process variables keep their places; new ones come after them.
    const auto& vars = env.vars();
    for (std::size_t i = 0; i < process.vars().size(); ++i) EXPECT_EQ(vars[i].first, process.vars()[i].first);
    EXPECT_EQ(cache.current(), env);
    EXPECT_EQ(counted.runs, 1);
    ::unsetenv("KORVO_TEST_PROCESS_ONLY");
}

TEST(UserenvLogin, FallsBackToTheProcessEnvironmentWhenTheShellCannotHelp) {
    TempDir dir;
    const auto pid_file = dir / "pid";
    struct Row {
        std::string shell;
        const char* what;
    };
    const Row rows[] = {
        {(dir / "no-such-shell").string(), "missing program"},
        {script(dir, "silent", "echo 'no markers here'\nexit 0\n").string(), "no markers"},
        {script(dir, "one-marker", "printf '__KORVO_USER_ENV__A=1\\0'\n").string(), "one marker"},
        // Hangs past the 5 s limit; its group is killed.
        {script(dir, "hanging", "echo $$ > '" + pid_file.string() + "'\nsleep 30 & exec sleep 30\n").string(), "hangs"},
    };
    for (const auto& row : rows) {
        ScopedShell use(row.shell);
        const Env process = Env::from_process();
        Counted counted;
        Cache cache(counted.hooks());
        EXPECT_EQ(cache.current(), process) << row.what;
        // The failure is cached like a good capture: no shell runs again for 30 s.
        EXPECT_EQ(cache.current(), process) << row.what;
        EXPECT_EQ(counted.runs, 1) << row.what;
    }
    const pid_t group = std::stoi(korvo::testing::read_file(pid_file));
    EXPECT_TRUE(korvo::testing::eventually([&] { return korvo::testing::live_in_group(group) == 0; }));
    EXPECT_TRUE(proctree::GLOBAL.groups().empty());
}

TEST(UserenvLogin, CurrentServesTheProcessWideCache) {
    TempDir dir;
    const auto count = dir / "count";
    const auto shell = script(dir, "counting-shell",
                              "echo x >> '" + count.string() + "'\n"
                              "export KORVO_FROM_LOGIN=yes\n"
                              "/bin/sh -c \"$2\"\n");
    ScopedShell use(shell.string());
    const Env first = current();
    EXPECT_EQ(first.get("KORVO_FROM_LOGIN"), "yes");
    // Callers on other threads share the cached copy instead of starting shells.
    std::vector<std::thread> threads;
    std::vector<Env> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = current(); });
    for (auto& t : threads) t.join();
    for (const auto& env : seen) EXPECT_EQ(env, first);
    EXPECT_EQ(korvo::testing::read_file(count), "x\n");
}

TEST(UserenvLogin, RealBinShCaptureKeepsTheProcessVariables) {
    ScopedShell use("/bin/sh");
    ::setenv("KORVO_TEST_MARK", "kept", 1);
    Counted counted;
    Cache cache(counted.hooks());
    const Env env = cache.current();
    EXPECT_EQ(env.get("KORVO_TEST_MARK"), "kept");
    EXPECT_TRUE(env.get("PATH").has_value());
    EXPECT_EQ(counted.runs, 1);
    ::unsetenv("KORVO_TEST_MARK");
}

}  // namespace
}  // namespace korvo::userenv
