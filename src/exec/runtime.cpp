#include "exec/runtime.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/oserror.hpp"
#include "exec/paths.hpp"
#include "exec/shell.hpp"

namespace korvo::runtime {

namespace {

fs::path python(const fs::path& root) { return root / "python" / "bin" / "python3"; }
fs::path git(const fs::path& root) { return root / "git" / "bin" / "git"; }

bool executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

userenv::Env agent_env(const nlohmann::json& env, const fs::path& bin) {
    auto out = userenv::current().overlay(env);
    out.prepend_path({paths::slash(bin)});
    return out;
}

Result<std::vector<std::string>> argv(const nlohmann::json& params) {
    if (!params.is_object()) return fail("missing argv");
    auto it = params.find("argv");
    if (it == params.end() || !it->is_array()) return fail("missing argv");
    std::vector<std::string> out;
    for (const auto& arg : *it) {
        if (!arg.is_string()) return fail("argv must be strings");
        out.push_back(arg.get<std::string>());
    }
    if (out.empty()) return fail("empty argv");
    return out;
}

std::string sh_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::optional<fs::path> which(std::string_view name, std::string_view path, const fs::path& cwd) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        // A name with a separator is a path of its own and is not searched for.
        fs::path p = paths::under(cwd, fs::path(name));
        if (executable_file(p)) return p;
        return std::nullopt;
    }
    for (auto dir : paths::search_dirs(path)) {
        fs::path candidate = fs::path(dir) / name;
        if (executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Runtime::Overrides Runtime::overrides() const {
    Overrides o;
    o.dirs = {paths::slash(git(root_).parent_path()), paths::slash(python(root_).parent_path())};
    o.vars = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GCM_INTERACTIVE", "never"},
        {"PYTHONUTF8", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"GIT_EXEC_PATH", paths::slash(root_ / "git" / "libexec" / "git-core")},
        {"GIT_TEMPLATE_DIR", paths::slash(root_ / "git" / "share" / "git-core" / "templates")},
    };
    return o;
}

userenv::Env Runtime::env(const nlohmann::json& env) const {
    auto o = overrides();
    auto out = userenv::current().overlay(env);
    out.prepend_path(o.dirs);
    for (const auto& [name, value] : o.vars) out.set(name, value);
    return out;
}

std::variant<proctree::Command, NotFound, std::string> Runtime::command(
    const std::vector<std::string>& args, const fs::path& cwd, const nlohmann::json& env) const {
    auto environment = this->env(env);
    const std::string& name = args.at(0);
    fs::path program;
    if (name == "python3" || name == "git") {
        program = name == "python3" ? python(root_) : git(root_);
        std::error_code ec;
        if (!fs::is_regular_file(program, ec))
            return fmt::format("bundled {} missing at {}", name, paths::slash(program));
    } else {
        auto found = which(name, environment.get("PATH").value_or(""), cwd);
        if (!found) return NotFound{};
        program = std::move(*found);
    }
    proctree::Command cmd;
    cmd.program = std::move(program);
    cmd.args.assign(args.begin() + 1, args.end());
    cmd.env = std::move(environment).into_vars();
    cmd.cwd = cwd;
    return cmd;
}

Reply Runtime::run(const nlohmann::json& params, const fs::path& root) const {
    auto args = TRY(argv(params));
    auto cwd = TRY(shell::working_dir(params, root));
    static const nlohmann::json no_env;
    auto env_it = params.find("env");
    auto outcome = command(args, cwd, env_it == params.end() ? no_env : *env_it);
    if (auto* error = std::get_if<std::string>(&outcome)) return fail(std::move(*error));
    if (std::holds_alternative<NotFound>(outcome))
        return nlohmann::json{{"duration_ms", 0},
                              {"exit_code", 127},
                              {"stdout", fmt::format("{}: command not found", args[0])}};
    auto captured = TRY(proctree::collect(std::get<proctree::Command>(std::move(outcome)),
                                          {.timeout = shell::timeout(params), .merge_stderr = true}));
    return std::move(captured).into_reply();
}

std::string Runtime::launcher() const {
    auto o = overrides();
    std::string dirs;
    for (const auto& d : o.dirs) dirs += (dirs.empty() ? "" : ":") + d;
    std::string out = "#!/bin/sh\n";
    out += fmt::format("PATH={}:\"$PATH\"\n", sh_quote(dirs));
    out += "export PATH\n";
    for (const auto& [name, value] : o.vars) {
        out += fmt::format("{}={}\n", name, sh_quote(value));
        out += fmt::format("export {}\n", name);
    }
    out += fmt::format("exec {} {} \"$@\"\n", sh_quote(paths::slash(python(root_))),
                       sh_quote(paths::slash(root_ / "korvo" / "korvo.py")));
    return out;
}

Result<void> Runtime::install_cli(const fs::path& bin) const {
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) return fail(os_error(ec));
    auto file = bin / "korvo";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return fail(os_error(errno ? errno : EIO));
        auto text = launcher();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) return fail(os_error(errno ? errno : EIO));
    }
    if (::chmod(file.c_str(), 0755) != 0) return fail(os_error(errno));
    return {};
}

void Runtime::link_system_tools() const {
    for (const auto& [name, target] : kToolLinks) {
        fs::path link = root_ / name;
        std::error_code ec;
        if (fs::is_symlink(link, ec) || fs::exists(link, ec)) continue;
        fs::create_directories(link.parent_path(), ec);
        fs::create_symlink(target, link, ec);
    }
}

}  // namespace korvo::runtime
