#pragma once
// Daemons: long-running background processes that the platform wants kept alive under a name per
// workspace (request daemon.ensure). Each runs in a process group of its own with a marker file
// on disk, so that a later run of the program can kill daemons left over from a crash.
//
// Threads: every member may be called from any thread. ensure() holds the table's lock through a
// whole start (the login-environment capture and the 1 s start check included), so daemon starts
// run one after the other; reap_orphans() and shutdown() hold it only to copy or drain the table.
// Lock order: the daemon table, the login-environment cache, the process-group registry.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/proctree.hpp"
#include "exec/runtime.hpp"

namespace korvo::daemon {

// One running daemon.
struct Daemon {
    proctree::Tree tree;      // releasing it kills the daemon's whole group at once
    std::string fingerprint;  // the configuration text it was started with
    std::filesystem::path marker;
};

// <app>/.korvo/daemons/<name>/group
std::filesystem::path marker(const std::filesystem::path& app, std::string_view name);

// How long a start is watched and how long a shutdown waits after SIGTERM.
struct Timing {
    std::chrono::milliseconds start_check{1000};
    std::chrono::milliseconds stop_grace{2000};
};

class Daemons {
public:
    Daemons() = default;
    explicit Daemons(Timing timing) : timing_(timing) {}
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;

    // daemon.ensure {"workspace", "name", "argv", "cwd"?, "log_path", "fingerprint", "env"?}
    // -> {"restarted": false} when the running daemon with that fingerprint was kept, else
    // {"restarted": true} once a new one has run for the start check without exiting.
    Reply ensure(const runtime::Runtime& runtime, const nlohmann::json& params);

    // Kills the process groups that daemons of an earlier run left behind, as their markers
    // under <root>/*/.korvo/daemons/ name them; markers of the daemons tracked here stay.
    void reap_orphans(const std::filesystem::path& root);

    // Stops every daemon: SIGTERM to all, one shared wait of up to 2 s, SIGKILL to all, markers
    // deleted. The table is empty afterwards and takes new daemons again.
    void shutdown();

    // How many daemons the table tracks.
    std::size_t size() const;

private:
    using Key = std::pair<std::string, std::string>;  // workspace text, daemon name

    const Timing timing_{};
    mutable std::mutex mutex_;
    std::map<Key, Daemon> table_;  // guarded by mutex_
};

}  // namespace korvo::daemon
