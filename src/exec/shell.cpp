#include "exec/shell.hpp"

#include "base/json.hpp"
#include "exec/paths.hpp"
#include "exec/runtime.hpp"

namespace korvo::shell {

proctree::Command command(std::string text, std::filesystem::path cwd, userenv::Env env) {
    proctree::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::move(text)};
    cmd.env = std::move(env).into_vars();
    cmd.cwd = std::move(cwd);
    return cmd;
}

std::chrono::milliseconds timeout(const nlohmann::json& params) {
    if (params.is_object())
        if (auto it = params.find("timeout_sec"); it != params.end())
            if (auto secs = json::as_u64(*it)) return proctree::seconds(*secs);
    return proctree::seconds(300);
}

Result<std::filesystem::path> working_dir(const nlohmann::json& params,
                                          const std::filesystem::path& root) {
    if (params.is_object())
        if (auto it = params.find("cwd"); it != params.end() && it->is_string())
            return paths::resolve(params, "cwd");
    return root;
}

Reply exec(const nlohmann::json& params, const std::filesystem::path& root,
           const std::filesystem::path& bin) {
    if (!params.is_object()) return fail("missing command");
    auto text = params.find("command");
    if (text == params.end() || !text->is_string()) return fail("missing command");
    static const nlohmann::json no_env;
    auto env_it = params.find("env");
    auto env = runtime::agent_env(env_it == params.end() ? no_env : *env_it, bin);
    auto cwd = TRY(working_dir(params, root));
    auto cmd = command(text->get<std::string>(), std::move(cwd), std::move(env));
    auto captured = TRY(proctree::collect(std::move(cmd), {.timeout = timeout(params), .merge_stderr = true}));
    return std::move(captured).into_reply();
}

}  // namespace korvo::shell
