#include "link/hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/text.hpp"
#include "exec/fsops.hpp"
#include "exec/jobs.hpp"

namespace korvo::state {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStateEvent = "desktop://state";
constexpr std::string_view kActivityEvent = "desktop://activity";

std::string path_text(const fs::path& p) { return text::lossy(p.native()); }

std::string home_text() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* v = std::getenv(name)) return text::lossy(v);
    }
    return ".";
}

// The remainder of path below root ("" for the root itself), or nullopt when path does not lie
// under root. Whole components are compared, so "/a/bc" is not under "/a/b".
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator of root shows up as an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

}  // namespace

JobsView view_of(std::shared_ptr<jobs::Jobs> jobs) {
    return JobsView{
        .running_in = [jobs](const fs::path& app) { return jobs->running_in(app); },
        .has_records = [](const fs::path& app) { return jobs::Jobs::has_records(app); },
        .running_count = [jobs] { return jobs->running_count(); },
    };
}

bool counts_as_busy(std::string_view method) {
    return method == "run" || method == "exec" || method == "job.run";
}

std::string human_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1024ull * 1024) return fmt::format("{:.1f} KB", v / 1024.0);
    if (n < 1024ull * 1024 * 1024) return fmt::format("{:.0f} MB", v / (1024.0 * 1024.0));
    return fmt::format("{:.1f} GB", v / (1024.0 * 1024.0 * 1024.0));
}

std::string now_hms() {
    // Every request writes a log entry with this text, and converting to local time (under the C
    // library's time-zone lock) costs more than the rest of the entry; the text changes once a
    // second.
    thread_local std::time_t formatted_at = -1;
    thread_local char text[16] = {};
    const std::time_t t = std::time(nullptr);
    if (t != formatted_at) {
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        formatted_at = t;
    }
    return text;
}

std::vector<WorkspaceRow> scan(const fs::path& root, const JobsView& jobs) {
    std::vector<WorkspaceRow> rows;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // symlink_status: a link to a folder is not an application folder.
        if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
        const fs::path& app = it->path();
        std::string state = "idle";
        if (jobs.running_in && jobs.running_in(app)) {
            state = "running";
        } else if (jobs.has_records && jobs.has_records(app)) {
            state = "stopped";
        }
        rows.push_back(json{{"subdir", path_text(app.filename())},
                            {"size", human_bytes(fsops::tree_bytes(app))},
                            {"state", state}});
    }
    // Names within one directory are unique, so any sort gives the same order.
    std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        return a["subdir"].get_ref<const std::string&>() < b["subdir"].get_ref<const std::string&>();
    });
    return rows;
}

std::string clip_detail(std::string_view detail) {
    const std::string valid = text::valid(detail) ? std::string(detail) : text::lossy(detail);
    std::string collapsed;
    for (auto word : text::split_ws(valid)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    if (text::count_scalars(collapsed) <= Hub::kDetailChars) return collapsed;
    std::string cut(text::take_scalars(collapsed, Hub::kDetailChars - 1));
    cut += "…";
    return cut;
}

Sequencer::Sequencer(std::shared_ptr<Events> events, std::string_view event,
                     std::uint64_t first_ticket)
    : events_(std::move(events)), event_(event), next_(first_ticket) {}

void Sequencer::deliver(std::uint64_t ticket, std::shared_ptr<const json> payload) {
    std::unique_lock lock(mutex_);
    waiting_.emplace(ticket, std::move(payload));
    if (delivering_) return;
    delivering_ = true;
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_;
         it = waiting_.begin()) {
        std::shared_ptr<const json> next = std::move(it->second);
        waiting_.erase(it);
        ++next_;
        lock.unlock();
        try {
            events_->emit(event_, *next);
        } catch (const std::exception&) {
            // A sink that cannot send must not hold up the events after this one.
        }
        lock.lock();
    }
    delivering_ = false;
}

Hub::Hub(std::shared_ptr<Events> events, DeviceFacts device, fs::path root, FactsFn facts)
    : facts_(std::move(facts)),
      state_events_(events, kStateEvent, 0),
      activity_events_(events, kActivityEvent, 1) {
    inner_.device = std::move(device);
    inner_.root = std::move(root);
}

json Hub::snapshot_of(const Inner& inner) {
    std::string status = "offline";
    if (inner.replaced) {
        status = "replaced";
    } else if (inner.connection) {
        status = inner.in_flight > 0 ? "busy" : "idle";
    }
    json rows = json::array();
    for (const auto& row : inner.workspaces) rows.push_back(row);
    return json{{"status", status},
                {"device", inner.device},
                {"home", home_text()},
                {"workspace_root", path_text(inner.root)},
                {"jobs_running", inner.jobs_running},
                {"workspaces", std::move(rows)}};
}

template <class F>
void Hub::change(F&& f) {
    json after;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(inner_mutex_);
        json before = snapshot_of(inner_);
        f(inner_);
        after = snapshot_of(inner_);
        if (after == before) return;
        ticket = inner_.next_ticket++;
    }
    state_events_.deliver(ticket, std::make_shared<const json>(std::move(after)));
}

std::uint64_t Hub::connection_up() {
    std::uint64_t id = 0;
    change([&](Inner& in) {
        id = in.next_conn_id++;
        in.connection = id;
    });
    return id;
}

void Hub::connection_down(std::uint64_t id) {
    change([&](Inner& in) {
        if (in.connection != id) return;
        in.connection.reset();
        // The requests of a lost connection no longer count; their later rpc_end stops at 0.
        in.in_flight = 0;
    });
}

void Hub::set_replaced(bool replaced) {
    change([&](Inner& in) { in.replaced = replaced; });
}

void Hub::heard_from_platform() {
    {
        std::lock_guard lock(inner_mutex_);
        if (!inner_.replaced) return;
    }
    set_replaced(false);
}

// The state shows only whether any request is in flight: a count that stays above zero changes
// nothing, and is kept without building the state twice under the lock. A burst of a thousand
// commands otherwise built it two thousand times at its start and again at its end, with the
// pool's threads and the runtime's thread queueing for the lock.
void Hub::rpc_begin(std::string_view method) {
    if (!counts_as_busy(method)) return;
    {
        std::lock_guard lock(inner_mutex_);
        if (inner_.in_flight > 0) {
            ++inner_.in_flight;
            return;
        }
    }
    change([](Inner& in) { ++in.in_flight; });
}

void Hub::rpc_end(std::string_view method) {
    if (!counts_as_busy(method)) return;
    {
        std::lock_guard lock(inner_mutex_);
        if (inner_.in_flight > 1) {
            --inner_.in_flight;
            return;
        }
    }
    change([](Inner& in) {
        if (in.in_flight > 0) --in.in_flight;
    });
}

void Hub::set_jobs_running(std::size_t count) {
    change([&](Inner& in) { in.jobs_running = count; });
}

void Hub::set_root(fs::path root) {
    change([&](Inner& in) { in.root = std::move(root); });
}

void Hub::rescan(const JobsView& jobs) {
    const fs::path root = this->root();
    DeviceFacts device = facts_ ? facts_(root) : DeviceFacts::object();
    auto rows = scan(root, jobs);
    change([&](Inner& in) {
        in.device = std::move(device);
        in.workspaces = std::move(rows);
    });
}

json Hub::snapshot() const {
    std::lock_guard lock(inner_mutex_);
    return snapshot_of(inner_);
}

nlohmann::ordered_json Hub::state() const {
    json record = snapshot();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* key :
         {"status", "device", "home", "workspace_root", "jobs_running", "workspaces"})
        out[key] = std::move(record[key]);
    return out;
}

fs::path Hub::root() const {
    std::lock_guard lock(inner_mutex_);
    return inner_.root;
}

json Hub::recent_activity() const {
    std::lock_guard lock(log_mutex_);
    json out = json::array();
    for (const auto& e : log_) out.push_back(*e);
    return out;
}

void Hub::activity(std::string_view level, std::string_view method, std::string_view detail) {
    json fields = json::object();
    fields["level"] = level;
    fields["time"] = now_hms();
    fields["method"] = text::lossy(method);
    fields["detail"] = clip_detail(detail);
    std::shared_ptr<const json> entry;
    std::uint64_t seq = 0;
    std::shared_ptr<const json> dropped;  // destroyed outside the lock
    {
        std::lock_guard lock(log_mutex_);
        seq = next_seq_++;
        fields["seq"] = seq;
        // The log and the event share the entry: it is never changed once made.
        entry = std::make_shared<const json>(std::move(fields));
        if (log_.size() >= kLogSize) {
            dropped = std::move(log_.front());
            log_.pop_front();
        }
        log_.push_back(entry);
    }
    activity_events_.deliver(seq, std::move(entry));
}

void Hub::rpc_activity(std::string_view method, const json& params) {
    std::string detail;
    auto str = [&](const char* key) -> const std::string* {
        if (!params.is_object()) return nullptr;
        auto it = params.find(key);
        return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>()
                                                     : nullptr;
    };
    if (params.is_object() && params.contains("argv") && params["argv"].is_array()) {
        for (const auto& a : params["argv"]) {
            if (!a.is_string()) continue;
            if (!detail.empty()) detail += ' ';
            detail += a.get_ref<const std::string&>();
        }
    } else if (auto* c = str("command")) {
        detail = *c;
    } else if (auto* p = str("path") ? str("path") : str("abs_path")) {
        fs::path path(*p);
        auto rest = below(root(), path);
        detail = rest ? path_text(*rest) : path_text(path);
    } else if (auto* t = str("target")) {
        detail = *t;
    }
    activity("info", method, detail);
}

boost::asio::awaitable<void> track_state(std::shared_ptr<Hub> hub, JobsView jobs,
                                         std::chrono::milliseconds count_every,
                                         std::chrono::milliseconds rescan_every) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next_count = std::chrono::steady_clock::now();
    auto next_rescan = next_count;
    for (;;) {
        auto due = std::min(next_count, next_rescan);
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        auto now = std::chrono::steady_clock::now();
        if (now >= next_count) {
            hub->set_jobs_running(jobs.running_count ? jobs.running_count() : 0);
            next_count += count_every;
            if (next_count < now) next_count = now + count_every;  // ticks missed are not made up
        }
        if (now >= next_rescan) {
            // A failed rescan is ignored: the next tick tries again.
            auto rescan = [hub, jobs] { hub->rescan(jobs); };
            (void)co_await async::blocking(std::move(rescan));
            next_rescan += rescan_every;
            auto after = std::chrono::steady_clock::now();
            if (next_rescan < after) next_rescan = after + rescan_every;
        }
    }
}

}  // namespace korvo::state
