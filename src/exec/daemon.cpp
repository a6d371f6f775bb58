#include "exec/daemon.hpp"

#include <cerrno>
#include <set>
#include <vector>

#include <fcntl.h>
#include <signal.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "exec/fsops.hpp"
#include "exec/jobs.hpp"
#include "exec/paths.hpp"

namespace korvo::daemon {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<std::string> string_param(const json& params, const char* key, const char* error) {
    if (!params.is_object()) return fail(error);
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return fail(error);
    return it->get<std::string>();
}

// Opens the log for appending (created with mode 0666, parents with 0777); never truncated, so
// the output of every start accumulates.
Result<Fd> open_log(const fs::path& log) {
    std::error_code ec;
    if (log.has_parent_path()) {
        fs::create_directories(log.parent_path(), ec);
        if (ec) return fail(os_error(ec));
    }
    Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error(errno));
    return fd;
}

}  // namespace

fs::path marker(const fs::path& app, std::string_view name) {
    return app / ".korvo" / "daemons" / fs::path(name) / "group";
}

Reply Daemons::ensure(const runtime::Runtime& runtime, const json& params) {
    const fs::path workspace = TRY(paths::resolve(params, "workspace"));
    // Checked before anything is stopped or started.
    const fs::path app = TRY(jobs::app_dir(params));
    const std::string name = TRY(string_param(params, "name", "missing name"));
    // The name becomes a folder of the marker path: a name with a separator or a dot could put
    // the marker (and the shutdown's removal of it) anywhere, or where orphan reaping never looks.
    if (!jobs::is_id(name)) return fail(fmt::format("invalid name {}", jobs::quote(name)));
    const auto argv = TRY(runtime::argv(params));
    const fs::path cwd = paths::resolve(params, "cwd").value_or(workspace);
    const fs::path log = TRY(paths::resolve(params, "log_path"));
    const std::string fingerprint = TRY(string_param(params, "fingerprint", "missing fingerprint"));
    const json env = params.value("env", json());

    std::lock_guard lock(mutex_);
    const Key key{paths::slash(workspace), name};
    if (auto it = table_.find(key); it != table_.end()) {
        if (it->second.fingerprint == fingerprint) {
            auto running = it->second.tree.try_wait();
            if (running && !*running) return json{{"restarted", false}};
        }
        // Changed or dead: the old group goes at once. Its marker stays; the new daemon
        // writes the same path.
        table_.erase(it);
    }

    auto built = runtime.command(argv, cwd, env);
    if (std::holds_alternative<runtime::NotFound>(built))
        return fail(fmt::format("{}: command not found", argv.front()));
    if (auto* error = std::get_if<std::string>(&built)) return fail(std::move(*error));
    auto cmd = std::move(std::get<proctree::Command>(built));

    Fd out = TRY(open_log(log));
    Fd err = TRY(proctree::duplicate(out.get()));
    cmd.in = proctree::Stdio::null();
    cmd.out = proctree::Stdio::from(std::move(out));
    cmd.err = proctree::Stdio::from(std::move(err));
    proctree::Tree tree = TRY(proctree::GLOBAL.spawn(std::move(cmd)));

    const fs::path mark = marker(app, name);
    proctree::write_marker(mark, tree.group());

    // Returning with an error releases the tree, which kills the new group.
    auto ended = TRY(tree.wait_for(timing_.start_check));
    if (!ended) {
        table_.insert_or_assign(key, Daemon{std::move(tree), fingerprint, mark});
        return json{{"restarted", true}};
    }
    // The marker stays; a later reap_orphans deletes it without a signal, its leader being gone.
    std::string tail;
    for (const auto& line : fsops::last_lines(log, 20)) {
        if (!tail.empty()) tail += '\n';
        tail += line;
    }
    return fail(fmt::format("daemon {} exited right after start (exit code {}):\n{}", name,
                            ended->code(), tail));
}

void Daemons::reap_orphans(const fs::path& root) {
    std::set<std::string> tracked;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, d] : table_)
            if (auto start = proctree::started_at(d.tree.group()))
                tracked.insert(proctree::Stamp{d.tree.group(), *start}.text());
    }
    for (const auto& m : jobs::group_markers(root, "daemons")) {
        if (tracked.contains(jobs::read_text(m).value_or(""))) continue;
        proctree::reap_marker(m);
    }
}

void Daemons::shutdown() {
    std::vector<Daemon> stopping;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, d] : table_) stopping.push_back(std::move(d));
        table_.clear();
    }
    for (auto& d : stopping) proctree::signal(d.tree.group(), SIGTERM);
    // One deadline for all: a daemon that ignores SIGTERM costs the others nothing extra.
    const auto deadline = std::chrono::steady_clock::now() + timing_.stop_grace;
    for (auto& d : stopping) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        (void)d.tree.wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    for (auto& d : stopping) {
        d.tree.release();
        std::error_code ec;
        fs::remove(d.marker, ec);
    }
}

std::size_t Daemons::size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace korvo::daemon
