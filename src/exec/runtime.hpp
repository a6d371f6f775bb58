#pragma once
// The managed tool runtime (the Python and Git that ship among the application's resources),
// the environments that commands run in, the platform request `run` and the command-line
// launcher "korvo".
//
// A Runtime is immutable after start-up; every member may be called from any thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/proctree.hpp"
#include "exec/userenv.hpp"

namespace korvo::runtime {

namespace fs = std::filesystem;

// The user's environment overlaid with the request's "env", the launcher directory first on
// PATH: the environment of shell commands and jobs.
userenv::Env agent_env(const nlohmann::json& env, const fs::path& bin);

// The request's "argv": "missing argv", "argv must be strings" or "empty argv" when unusable.
Result<std::vector<std::string>> argv(const nlohmann::json& params);

// A program that was found nowhere on the search path.
struct NotFound {};

class Runtime {
public:
    explicit Runtime(fs::path root) : root_(std::move(root)) {}

    const fs::path& root() const { return root_; }

    struct Overrides {
        std::vector<std::string> dirs;  // the search directories, in order
        proctree::Vars vars;            // the variables set over everything else, in order
    };
    Overrides overrides() const;

    // The user's environment overlaid with the request's "env", the search directories first on
    // PATH and the overrides set: the environment of tool runs and daemons.
    userenv::Env env(const nlohmann::json& env) const;

    // python3 and git mean the bundled programs ("bundled {} missing at {}" when absent); any
    // other name is looked up on the environment's PATH.
    std::variant<proctree::Command, NotFound, std::string> command(
        const std::vector<std::string>& argv, const fs::path& cwd, const nlohmann::json& env) const;

    // run {"argv", "cwd"?, "env"?, "timeout_sec"?} -> {"exit_code", "stdout", "duration_ms"}.
    Reply run(const nlohmann::json& params, const fs::path& root) const;

    // Writes the launcher "korvo" (mode 0755) into the launcher directory.
    Result<void> install_cli(const fs::path& bin) const;

    // On Linux the runtime's Python and Git are the system's own: makes the links to them that
    // are missing under the root (an installation unpacked from an update package has none).
    // What cannot be made is left out: a missing tool then reports itself when it is asked for.
    void link_system_tools() const;

    // The launcher's text.
    std::string launcher() const;

    // The links that link_system_tools makes: the name below the root and the system's program.
    struct ToolLink {
        const char* name;
        const char* target;
    };
    static constexpr ToolLink kToolLinks[] = {
        {"python/bin/python3", "/usr/bin/python3"},
        {"git/bin/git", "/usr/bin/git"},
        {"git/libexec/git-core", "/usr/lib/git-core"},
        {"git/share/git-core/templates", "/usr/share/git-core/templates"},
    };

private:
    fs::path root_;
};

// A value in single quotes for /bin/sh, every "'" written as '\''.
std::string sh_quote(std::string_view value);

// The first executable named `name` in the absolute directories of the colon-separated `path`
// (paths::search_dirs: empty and relative entries are skipped). A name with a "/" is a path of
// its own, taken against `cwd` when it is relative.
std::optional<fs::path> which(std::string_view name, std::string_view path, const fs::path& cwd);

}  // namespace korvo::runtime
