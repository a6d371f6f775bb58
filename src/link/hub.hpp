#pragma once
// The desktop state hub: the state record the windows show (connection, busy requests, running
// jobs, device facts, workspace rows) and the in-memory activity log of the last 200 entries.
// Every change of the record is sent as "desktop://state", every log entry as
// "desktop://activity", through state::Events.
//
// Every operation may be called from any thread. The record and the log have separate locks that
// are never held together, and events leave the hub only after both are released, in the order in
// which the changes were made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace korvo::jobs {
class Jobs;
}

namespace korvo::state {

// Where the hub's events go; the window shell sends them to every window, tests record them.
// emit may be called from any thread and must not call back into the hub.
class Events {
public:
    virtual ~Events() = default;
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// The five texts "name", "os", "chip", "memory", "disk_free" describing this computer.
using DeviceFacts = nlohmann::json;

// {"subdir", "size", "state"} for one application folder of the workspace.
using WorkspaceRow = nlohmann::json;

// What the hub needs to know about the live-job table: the state refresh counts running jobs,
// the workspace scan asks per application folder.
struct JobsView {
    std::function<bool(const std::filesystem::path& app)> running_in;
    std::function<bool(const std::filesystem::path& app)> has_records;
    std::function<std::size_t()> running_count;
};

// The view over the program's live-job table.
JobsView view_of(std::shared_ptr<jobs::Jobs> jobs);

// "1023 B", "1.5 KB", "12 MB", "2.3 GB" in units of 1,024.
std::string human_bytes(std::uint64_t n);

// The local wall-clock time as "%H:%M:%S".
std::string now_hms();

// One row per directory directly under root (links are not followed), sorted by name bytes.
// An unreadable root gives no rows.
std::vector<WorkspaceRow> scan(const std::filesystem::path& root, const JobsView& jobs);

// Collapses runs of white space to single spaces and cuts the text to 120 characters, the last
// one "…" when it was longer.
std::string clip_detail(std::string_view detail);

// Delivers one kind of event in the order of its tickets without holding the lock under which
// the tickets were taken. A change takes the next ticket under its own lock, releases that lock
// and hands its payload over; the caller that finds nobody delivering delivers every payload whose
// turn has come, so two racing changes can never reach the sink in the wrong order. A payload
// whose turn has not come yet (an earlier ticket is still on its way) is left to the caller that
// brings the earlier one. Any thread.
class Sequencer {
public:
    Sequencer(std::shared_ptr<Events> events, std::string_view event, std::uint64_t first_ticket);

    void deliver(std::uint64_t ticket, std::shared_ptr<const nlohmann::json> payload);

private:
    const std::shared_ptr<Events> events_;
    const std::string event_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<const nlohmann::json>> waiting_;  // guarded by mutex_
    std::uint64_t next_ = 0;                            // guarded by mutex_
    bool delivering_ = false;                           // guarded by mutex_
};

class Hub {
public:
    static constexpr std::size_t kLogSize = 200;
    static constexpr std::size_t kDetailChars = 120;

    // `facts` is a function so that a rescan measures anew; the start-up passes machine::facts.
    using FactsFn = std::function<DeviceFacts(const std::filesystem::path& root)>;

    Hub(std::shared_ptr<Events> events, DeviceFacts device, std::filesystem::path root,
        FactsFn facts);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // State changes; each emits "desktop://state" only when the snapshot changed.
    std::uint64_t connection_up();
    void connection_down(std::uint64_t id);
    void set_replaced(bool replaced);
    void heard_from_platform();
    void rpc_begin(std::string_view method);
    void rpc_end(std::string_view method);
    void set_jobs_running(std::size_t count);
    void set_root(std::filesystem::path root);
    // Measures the device facts and the workspace rows anew, outside the locks. Blocking: call it
    // on the blocking pool.
    void rescan(const JobsView& jobs);

    // The state record, its keys sorted: the payload of "desktop://state".
    nlohmann::json snapshot() const;
    // The same record with its members in this order: "status", "device", "home",
    // "workspace_root", "jobs_running", "workspaces"; the answer to the window command
    // desktop_state.
    nlohmann::ordered_json state() const;
    nlohmann::json recent_activity() const;
    std::filesystem::path root() const;

    void activity(std::string_view level, std::string_view method, std::string_view detail);
    // The request's log entry, its detail taken from "argv", "command", "path"/"abs_path" or
    // "target".
    void rpc_activity(std::string_view method, const nlohmann::json& params);

private:
    struct Inner {
        std::optional<std::uint64_t> connection;
        DeviceFacts device;
        std::vector<WorkspaceRow> workspaces;
        std::filesystem::path root;
        std::uint64_t next_conn_id = 1;
        std::size_t in_flight = 0;
        std::size_t jobs_running = 0;
        bool replaced = false;
        std::uint64_t next_ticket = 0;  // of the next state event
    };

    static nlohmann::json snapshot_of(const Inner& inner);
    // Applies change under inner_mutex_ and emits the later snapshot when it differs.
    template <class F>
    void change(F&& f);

    FactsFn facts_;
    mutable std::mutex inner_mutex_;
    Inner inner_;  // guarded by inner_mutex_
    mutable std::mutex log_mutex_;
    std::deque<std::shared_ptr<const nlohmann::json>> log_;  // guarded by log_mutex_
    // The sequence number is also the ticket of the entry's event.
    std::uint64_t next_seq_ = 1;  // guarded by log_mutex_
    Sequencer state_events_;
    Sequencer activity_events_;
};

// Requests whose progress makes the desktop "busy".
bool counts_as_busy(std::string_view method);

// The state refresh: the running-job count every `count_every`, a rescan (on the blocking pool)
// every `rescan_every`, both at once when it starts. Runs until cancelled.
boost::asio::awaitable<void> track_state(std::shared_ptr<Hub> hub, JobsView jobs,
                                         std::chrono::milliseconds count_every =
                                             std::chrono::seconds(5),
                                         std::chrono::milliseconds rescan_every =
                                             std::chrono::seconds(60));

}  // namespace korvo::state
