#pragma once
// Jobs: shell commands that the platform runs inside an application folder of the workspace,
// in the background (job.start) or while the request waits (job.run), with the plain-text
// records each job leaves in <app>/.korvo/jobs/<id>/ ("cmd", "service", "port", "log", "group",
// "exit").
//
// The live-job table `Jobs` is shared by the host, the request handlers and one waiter thread
// per background job; every member may be called from any thread. Lock order: the gate before
// the table, the table before the process-group registry. The table never emits, posts or
// sleeps while it holds its lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exec/proctree.hpp"

namespace korvo::jobs {

namespace fs = std::filesystem;

// Where a job's progress is posted: "{base_url}/{id}/{event}?token={token}".
struct Callback {
    std::string base_url;
    std::string token;
    bool operator==(const Callback&) const = default;
};

// One job request.
struct Spec {
    fs::path app;                          // the application folder: the parent of "workspace"
    std::string id;                        // valid by check_id
    std::string command;                   // may be empty
    fs::path cwd;                          // "cwd", else the "workspace" path
    std::optional<std::string> service;    // present only when non-empty
    std::optional<Callback> callback;
    nlohmann::json env;                    // the request's "env" as it came, null when absent
    std::optional<std::uint16_t> port;     // present only together with a service

    static Result<Spec> parse(const nlohmann::json& params);
};

// --- Job records -------------------------------------------------------------------------

// The application folder of a request: the parent of its "workspace" path.
Result<fs::path> app_dir(const nlohmann::json& params);
// The request's validated "job_id".
Result<std::string> job_id(const nlohmann::json& params);
// Ids are 1 to 64 bytes of ASCII letters, digits, "-" and "_": always one harmless path
// component. Daemon names follow the same rules.
bool is_id(std::string_view id);
// Nothing for a valid id, otherwise "invalid job_id {}" with the id quoted and escaped.
Result<void> check_id(std::string_view id);
// The id between double quotes with backslash escapes, as the error texts show it.
std::string quote(std::string_view text);
// <app>/.korvo/jobs/<id>
fs::path job_dir(const fs::path& app, std::string_view id);
// <app>/.korvo/jobs
fs::path jobs_root(const fs::path& app);
// The request's "callback": absent or null gives none; "bad callback: {}" when it is malformed.
Result<std::optional<Callback>> callback(const nlohmann::json& params);
// 16 lowercase hexadecimal digits from the operating system's random source.
Result<std::string> new_job_id();
// Writes "exit" through "exit.tmp" and a rename, so readers see a whole record or none.
// Errors are ignored: a record that cannot be written is simply missing.
void write_exit(const fs::path& dir, std::int32_t code);
// The recorded exit code; nothing for a missing or damaged record.
std::optional<std::int32_t> read_exit(const fs::path& dir);

// The most a record file ("cmd", "service", services.json, tunnels.json and the like) may
// hold. Every record is written from one request, and the intake takes no frame above 16 MiB, so
// a longer file was not written by this program; the bound keeps a file that never ends (a link
// to /dev/zero, a file that keeps growing) from taking the memory of the whole program.
inline constexpr std::size_t RECORD_LIMIT = std::size_t{16} << 20;
// The most an "exit" or "port" record may hold: one decimal number.
inline constexpr std::size_t NUMBER_LIMIT = 4096;

// A whole record file as UTF-8 text; nothing when it is missing, unreadable, not UTF-8, longer
// than `limit` bytes, or anything but a regular file (a link, a FIFO or a device is never opened
// for reading). Never blocks on the file.
std::optional<std::string> read_text(const fs::path& file, std::size_t limit = RECORD_LIMIT);
// Appends bytes to a file created with mode 0666 when missing; errors are ignored.
void append(const fs::path& file, std::string_view bytes);
// The marker files <root>/<folder>/.korvo/<kind>/<name>/group left by any run of the program.
std::vector<fs::path> group_markers(const fs::path& root, std::string_view kind);

// --- The live-job table ------------------------------------------------------------------

enum class State : std::uint8_t { Killed = 0, Retired = 1, Running = 2 };

// Whether the idle reaper may stop a job: background jobs yes, job.run no.
enum class Reapable : bool { No = false, Yes = true };

struct Live {
    proctree::Group group;
    State state;
    Reapable reapable;
};

// The outcomes of a launch besides an error text.
struct Launched {
    fs::path dir;
    proctree::Tree tree;
};
struct AlreadyExists {};
struct Exited {
    std::int32_t code;
};
using LaunchOutcome = Result<std::variant<Launched, AlreadyExists, Exited>>;

// The declared services of an application folder, as job launches and ends need them. Jobs
// holds none until the services module provides one; without it services are left alone.
// Every call is made while the job table's lock is held.
class ServiceBook {
public:
    virtual ~ServiceBook() = default;
    // Records the job's service (the request names one); an error fails the launch.
    virtual Result<void> declare(const Spec& spec) = 0;
    // The port variables a job of `app` gets, in order: "PORT" for its own service and one
    // "{}_PORT" per declared service with a host port.
    virtual std::vector<std::pair<std::string, std::string>> port_vars(
        const fs::path& app, const std::optional<std::string>& own) = 0;
    // Withdraws the service when the job `id` declared it last.
    virtual void undeclare(const fs::path& app, const std::string& name, const std::string& id) = 0;
};

class Jobs : public std::enable_shared_from_this<Jobs> {
public:
    explicit Jobs(fs::path bin, std::shared_ptr<ServiceBook> book = nullptr);
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    const fs::path& bin() const { return bin_; }

    // Requests. The table must be owned by a shared_ptr: background jobs keep a share of it.
    Reply start(const nlohmann::json& params);       // job.start -> {"started"}
    Reply run(const nlohmann::json& params);         // job.run -> {"exit_code"}
    Reply list(const nlohmann::json& params) const;  // job.list -> {"jobs": [...]}
    static Reply meta(const nlohmann::json& params);        // job.meta -> {"jobs": [...]}
    static Reply tail(const nlohmann::json& params);        // job.tail -> {"text"}
    static Reply exit(const nlohmann::json& params);        // job.exit -> {"exit_code"}
    Reply kill(const nlohmann::json& params);        // job.kill -> {}; blocks up to about 7 s

    // services.sync -> {}, services.ports -> {"services"}, services.boot -> {"started"}; defined
    // with the declared services (services_requests.cpp).
    Reply sync_services(const nlohmann::json& params);
    static Reply service_ports(const nlohmann::json& params);
    Reply boot(const nlohmann::json& params);

    // The job directory of a request: app_dir, then job_id, then job_dir.
    static Result<fs::path> dir(const nlohmann::json& params);

    // Background start: true when launched (or recorded as not startable), false when the job
    // directory already existed.
    Result<bool> start_spec(Spec spec);
    LaunchOutcome launch(const Spec& spec, Reapable reapable);
    // Releases the job's tree (SIGKILL to its group, the leader reaped), takes the job out of
    // the table and writes its exit record by the state it had; true when it ended by itself
    // while running (its "done" is then due).
    bool finish(const fs::path& dir, proctree::Tree& tree, std::int32_t code, const Spec* spec);
    // The job directory may be given in any spelling of the folder ("app/./ws", a relative
    // path, a path through a link): the table finds a job by the directory's normalised form.
    std::optional<proctree::Group> mark(const fs::path& dir, State state);
    bool is_live(const fs::path& dir) const;
    // Sends a signal to a job's group while the job is in the table with that group: its leader
    // is then not reaped yet, so the group id is still the job's. False when nothing was sent.
    bool signal(const fs::path& dir, proctree::Group group, int sig) const;

    // Stops every running background job: SIGTERM, the grace time, SIGKILL. Gives their ids.
    std::vector<std::string> reap(std::chrono::milliseconds grace);
    // Kills every running job at once (program exit): no exit record, no callback.
    void shutdown();
    // Kills the groups that an earlier run left behind and deletes their markers.
    void reap_orphans(const fs::path& root);

    // Finishes the background jobs whose waiter thread could not be started (the user's process
    // limit) once they have ended, posting their callbacks as a waiter would: "started" at the
    // first sweep, "done" at the end. Blocking while it posts; call it periodically on the
    // blocking pool. Gives how many jobs it finished.
    std::size_t sweep();
    // How many background jobs have no waiter thread and wait for a sweep.
    std::size_t unwatched() const;

    bool idle() const;
    std::size_t running_count() const;
    bool running_in(const fs::path& app) const;
    static bool has_records(const fs::path& app);
    bool owns(const fs::path& app, pid_t pid) const;

private:
    struct PathHash {
        std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
    };

    using Table = std::unordered_map<fs::path, Live, PathHash>;

    // The table's key for a job directory: the absolute path with links, "." and ".." resolved as
    // far as the folder exists. Touches the file system, so it is computed before the lock.
    static fs::path key_of(const fs::path& dir);
    // The entry under the normalised key, else under the path as given (a key handed out by a
    // launch, whose folder may have changed since). Caller holds mutex_.
    Table::iterator find_locked(const fs::path& dir, const fs::path& key);

    // A background job as its waiter follows it.
    struct Follow {
        Spec spec;
        fs::path dir;
        proctree::Tree tree;
        bool announced = false;  // "started" was posted
    };

    void wait_in_background(Spec spec, fs::path dir, proctree::Tree tree);

    const fs::path bin_;
    const std::shared_ptr<ServiceBook> book_;
    mutable std::mutex mutex_;
    Table live_;                     // guarded by mutex_; keys are key_of() forms
    std::vector<Follow> unwatched_;  // guarded by mutex_
    std::size_t sweeping_ = 0;       // guarded by mutex_; unwatched jobs a sweep has in hand
};

// Starts a detached thread. False when no thread can be started (the user's process limit, say):
// fn is then dropped unrun and the caller decides what to do instead.
[[nodiscard]] bool spawn_detached(std::function<void()> fn);

}  // namespace korvo::jobs
