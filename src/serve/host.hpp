#pragma once
// The execution host: the one object that owns everything with which platform requests act on
// the workspace. Built once at start-up and shared for the program's lifetime.
//
// Every member may be used from any thread; the objects it holds carry their own locks.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "exec/daemon.hpp"
#include "exec/jobs.hpp"
#include "exec/reaper.hpp"
#include "exec/runtime.hpp"
#include "link/gate.hpp"
#include "preview/previewshot.hpp"

namespace korvo::host {

class Host {
public:
    // Without a service book the job table keeps the declared services in each folder's
    // services.json (jobs::ServiceFile).
    Host(runtime::Runtime runtime, std::filesystem::path bin_dir,
         std::shared_ptr<jobs::ServiceBook> services = nullptr);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Closes the gate when no request is inside and no job is in the table; used only by the
    // workspace move, which reports an empty result as "WORKSPACE_BUSY".
    std::optional<gate::Closed> begin_move();

    // Cleans up after an earlier run when a connection starts: the process groups of jobs, then
    // of daemons, that their marker files name under the workspace root.
    void reap_orphans(const std::filesystem::path& root);

    const runtime::Runtime runtime;
    const std::filesystem::path bin_dir;
    const std::shared_ptr<jobs::Jobs> jobs;
    daemon::Daemons daemons;
    const std::shared_ptr<gate::Gate> gate;
    reaper::Activity activity;
    // The page-screenshot camera; start-up attaches the window shell to it.
    previewshot::Camera camera;
};

}  // namespace korvo::host

namespace korvo::reaper {

// The idle reaper over a host, with its tuning read from the environment once, when it first
// runs. Spawn it once on the asynchronous runtime; it holds the host for as long as it runs and
// ends only when cancelled. It lives here rather than beside `watch` because it needs the host,
// which sits above the execution modules.
boost::asio::awaitable<void> run(std::shared_ptr<host::Host> host, Stopped stopped);

}  // namespace korvo::reaper
