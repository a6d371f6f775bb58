#include "exec/userenv.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text.hpp"

extern char** environ;

namespace korvo::userenv {
namespace {

// Variables that describe the capturing shell itself rather than the user's setup.
constexpr std::array<std::string_view, 5> DROPPED = {"", "_", "PWD", "SHLVL", "OLDPWD"};

constexpr auto LOGIN_TIMEOUT = std::chrono::seconds(5);
constexpr auto FRESH_FOR = std::chrono::seconds(30);

}  // namespace

Env Env::from_process() {
    proctree::Vars vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        // An entry without "=" (possible through execve) is a name with an empty value.
        const std::string_view name = text.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
        vars.emplace_back(text::lossy(name), text::lossy(value));
    }
    return Env(std::move(vars));
}

void Env::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : vars_) {
        if (n == name) {
            v = value;
            return;
        }
    }
    vars_.emplace_back(std::string(name), std::string(value));
}

Env Env::overlay(const nlohmann::json& vars) const& { return Env(*this).overlay(vars); }

Env Env::overlay(const nlohmann::json& vars) && {
    if (vars.is_object()) {
        // nlohmann::json keeps object members in ascending byte order of their names.
        for (const auto& [name, value] : vars.items()) {
            if (value.is_string()) set(name, value.get_ref<const std::string&>());
        }
    }
    return std::move(*this);
}

void Env::prepend_path(const std::vector<std::string>& dirs) {
    const bool joinable = std::none_of(dirs.begin(), dirs.end(),
                                       [](const std::string& d) { return d.find(':') != std::string::npos; });
    std::string joined;
    if (joinable) {
        for (const auto& dir : dirs) {
            if (!joined.empty() || &dir != &dirs.front()) joined += ':';
            joined += dir;
        }
        // The existing value comes back unchanged, empty entries included; no PATH adds nothing.
        if (const auto existing = get("PATH")) {
            if (!dirs.empty()) joined += ':';
            joined += *existing;
        }
    }
    set("PATH", joined);
}

std::optional<std::string_view> Env::get(std::string_view name) const {
    for (const auto& [n, v] : vars_) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

proctree::Command login_command(std::string shell) {
    proctree::Command cmd;
    cmd.program = std::move(shell);
    cmd.args = {"-ilc", std::string(CAPTURE_SCRIPT)};
    return cmd;
}

bool absorb(Env& env, std::string_view output) {
    const std::size_t first = output.find(MARKER);
    if (first == std::string_view::npos) return false;
    const std::size_t begin = first + MARKER.size();
    const std::size_t second = output.find(MARKER, begin);
    if (second == std::string_view::npos) return false;
    std::string_view block = output.substr(begin, second - begin);

    while (!block.empty()) {
        const std::size_t nul = block.find('\0');
        const std::string_view piece = block.substr(0, nul);
        block = nul == std::string_view::npos ? std::string_view() : block.substr(nul + 1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = piece.substr(0, eq);
        if (std::find(DROPPED.begin(), DROPPED.end(), name) != DROPPED.end()) continue;
        env.set(name, piece.substr(eq + 1));
    }
    return true;
}

Result<proctree::Captured> run_login(proctree::Command cmd) {
    return proctree::collect(std::move(cmd), {.timeout = LOGIN_TIMEOUT, .merge_stderr = true});
}

Env Cache::current() {
    // Held through a capture: callers arriving meanwhile wait for it instead of starting shells.
    std::lock_guard lock(mutex_);
    if (entry_ && std::chrono::floor<std::chrono::seconds>(hooks_.now() - entry_->first) < FRESH_FOR) {
        return entry_->second;
    }

    Env env = Env::from_process();
    std::string shell = "/bin/sh";
    if (const char* value = std::getenv("SHELL"); value && text::valid(value)) shell = value;
    if (auto captured = hooks_.run(login_command(std::move(shell)))) {
        // collect() already decoded the output; the shell's exit status does not matter.
        absorb(env, captured->output);
    }
    entry_.emplace(hooks_.now(), env);
    return env;
}

Env current() {
    // Never destroyed: detached threads may still ask while the program exits.
    static Cache& cache = *new Cache();
    return cache.current();
}

}  // namespace korvo::userenv
