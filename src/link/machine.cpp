#include "link/machine.hpp"

#include <thread>

#include <unistd.h>

#include "base/text.hpp"
#include "exec/proctree.hpp"
#include "exec/runtime.hpp"

namespace korvo::machine {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tool table of sys.info: the name in the result and the programs tried, in order.
struct Tool {
    const char* name;
    std::vector<std::string> candidates;
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> table = {
        {"node", {"node"}},       {"pnpm", {"pnpm"}},         {"python", {"python3", "python"}},
        {"uv", {"uv"}},           {"chromium", {"chromium"}},
    };
    return table;
}

}  // namespace

std::string name_from(std::optional<std::string_view> pretty, std::string_view host) {
    std::string name = pretty ? text::lossy(*pretty) : text::lossy(host);
    name = std::string(text::trim(name));
    return name.empty() ? "我的电脑" : name;
}

std::string device_name() { return name_from(platform::pretty_hostname(), platform::hostname()); }

std::optional<std::string> mount_for(const fs::path& root,
                                     const std::vector<std::string>& mount_points) {
    std::optional<std::string> best;
    for (const auto& mp : mount_points) {
        fs::path m(mp);
        auto r = root.begin();
        bool prefix = true;
        for (auto part = m.begin(); part != m.end(); ++part) {
            // "/" and a trailing separator give an empty last component.
            if (part->empty() && std::next(part) == m.end()) break;
            if (r == root.end() || *r != *part) {
                prefix = false;
                break;
            }
            ++r;
        }
        if (prefix && (!best || mp.size() >= best->size())) best = mp;
    }
    return best;
}

std::string disk_free(const fs::path& root, const std::vector<std::string>& mount_points) {
    // In a chroot or a container the mount table may name no mount point above the workspace;
    // the file system that holds the path itself is the one to measure then.
    const std::string where = mount_for(root, mount_points).value_or(root.string());
    auto bytes = platform::free_bytes(where);
    return bytes ? state::human_bytes(*bytes) : std::string();
}

state::DeviceFacts facts(const fs::path& root) {
    std::string os = platform::os_version();
    return json{{"name", device_name()},
                {"os", os.empty() ? std::string(kOs) : os},
                {"chip", platform::chip()},
                {"memory", state::human_bytes(platform::memory().total)},
                {"disk_free", disk_free(root, platform::mount_points())}};
}

std::string version_of(const userenv::Env& env, const std::vector<std::string>& candidates,
                       std::chrono::milliseconds timeout) {
    const fs::path tmp = fs::temp_directory_path();
    auto path_var = env.get("PATH");
    if (!path_var) return "";
    for (const auto& name : candidates) {
        auto program = runtime::which(name, *path_var, tmp);
        if (!program) continue;
        proctree::Command cmd;
        cmd.program = *program;
        cmd.args = {"--version"};
        cmd.env = env.vars();
        cmd.cwd = tmp;
        auto captured = proctree::collect(std::move(cmd), {.timeout = timeout, .merge_stderr = false});
        if (!captured) continue;
        std::string_view out = captured->output;
        std::string first;
        while (!out.empty()) {
            auto nl = out.find('\n');
            std::string_view line = out.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = text::trim(line);
            if (!line.empty()) {
                first = std::string(line);
                break;
            }
            if (nl == std::string_view::npos) break;
            out.remove_prefix(nl + 1);
        }
        if (!first.empty() && captured->exit_code == 0) return first;
    }
    return "";
}

json info(std::chrono::milliseconds probe_timeout) {
    auto mem = platform::memory();
    json out{{"arch", kArch},
             {"os", kOs},
             {"shell", "sh"},
             {"memory_mb", json{{"total", mem.total >> 20}, {"available", mem.available >> 20}}}};
    const userenv::Env env = userenv::current();
    const auto& table = tools();
    std::vector<std::string> found(table.size());
    std::vector<std::thread> probes;
    probes.reserve(table.size());
    try {
        for (std::size_t i = 0; i < table.size(); ++i) {
            probes.emplace_back([&, i] {
                try {
                    found[i] = version_of(env, table[i].candidates, probe_timeout);
                } catch (...) {
                    found[i].clear();  // A failed probe reports the tool as not found.
                }
            });
        }
    } catch (...) {
        for (auto& t : probes) t.join();
        throw;  // The request fails as a handler that threw.
    }
    json versions = json::object();
    for (std::size_t i = 0; i < table.size(); ++i) {
        probes[i].join();
        versions[table[i].name] = found[i];
    }
    out["versions"] = std::move(versions);
    return out;
}

}  // namespace korvo::machine
