#pragma once
// What the benchmarks whose baseline is another program share: running that program, the cost of
// merely starting one, and a scratch folder under /tmp.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rounds.hpp"

extern char** environ;

namespace korvo::bench {

// Runs a program with its output thrown away and waits for it; throws when it cannot start or
// does not exit with 0, so that a broken baseline never passes for a fast one.
inline void run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

// A folder under /tmp removed with its content at the end of the program.
class Scratch {
public:
    explicit Scratch(const char* name) {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The side that measures merely starting a program (`true`): a baseline that runs a program pays
// this too, and a ratio can leave it out (Rounds::ratio's `minus`).
inline Side spawn_true() {
    return {"spawn_true", [](benchmark::State& state) {
                for (auto _ : state) run_quiet({"true"});
            }};
}

}  // namespace korvo::bench
