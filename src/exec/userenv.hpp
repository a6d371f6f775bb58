#pragma once
// The user's login-shell environment: the program's own environment overlaid with what the
// user's login shell sets up, captured at most once per 30 s, and the ordered environment type
// that command builders fill a child's environment from.
//
// Threads: current() and Cache::current() may be called from any thread (they serialise on the
// cache lock, held through a capture); an Env is a plain value owned by its caller.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/proctree.hpp"

namespace korvo::userenv {

// An ordered list of (name, value) pairs. Names compare byte for byte. Through set() a name
// occurs once; the list taken from the process keeps whatever the operating system lists.
class Env {
public:
    Env() = default;
    explicit Env(proctree::Vars vars) : vars_(std::move(vars)) {}

    // Every variable of the program's own environment in the order the system lists them, names
    // and values decoded as UTF-8 with invalid sequences replaced by U+FFFD.
    static Env from_process();

    // Replaces the value of the first entry with that name in its place, else appends the pair.
    void set(std::string_view name, std::string_view value);

    // The list with every string member of a JSON object set, in the object's key order; other
    // members, and a value that is not an object, change nothing.
    [[nodiscard]] Env overlay(const nlohmann::json& vars) const&;
    [[nodiscard]] Env overlay(const nlohmann::json& vars) &&;

    // Puts the directories, in order, in front of the existing PATH entries (those come back
    // exactly as they were, so an empty PATH leaves a trailing ":"). A directory containing ":"
    // cannot be joined and makes PATH the empty text.
    void prepend_path(const std::vector<std::string>& dirs);

    // The value of the first entry with that name.
    std::optional<std::string_view> get(std::string_view name) const;

    const proctree::Vars& vars() const { return vars_; }
    proctree::Vars into_vars() && { return std::move(vars_); }
    bool operator==(const Env&) const = default;

private:
    proctree::Vars vars_;
};

// The login capture's fixed texts.
inline constexpr std::string_view MARKER = "__KORVO_USER_ENV__";
inline constexpr std::string_view CAPTURE_SCRIPT =
    "printf '%s' __KORVO_USER_ENV__; env -0; printf '%s' __KORVO_USER_ENV__";

// The command that captures the login environment: `shell` with "-ilc" and CAPTURE_SCRIPT,
// inheriting the program's environment and working directory.
proctree::Command login_command(std::string shell);

// Applies the variables between the first two markers of a login shell's output to `env`
// ("_", "PWD", "SHLVL", "OLDPWD" and the empty name are dropped). False, changing nothing, when
// either marker is missing.
bool absorb(Env& env, std::string_view output);

// Runs the login command the real way: collect() with a 5 s time-out and stderr merged.
Result<proctree::Captured> run_login(proctree::Command cmd);

// What a Cache asks of the world; tests replace the clock and the shell run.
struct Hooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<Result<proctree::Captured>(proctree::Command)> run = run_login;
};

// A cache of the login environment, refreshed when it is 30 s old or more.
class Cache {
public:
    Cache() = default;
    explicit Cache(Hooks hooks) : hooks_(std::move(hooks)) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // A copy of the cached environment, captured anew when missing or 30 s old. Never fails:
    // a shell that cannot start, times out or prints no markers leaves the process environment,
    // which is cached the same way.
    Env current();

private:
    Hooks hooks_;
    std::mutex mutex_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, Env>> entry_;  // guarded by mutex_
};

// The user's environment from the process-wide cache.
Env current();

}  // namespace korvo::userenv
