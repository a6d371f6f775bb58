// Looking at jobs and acting on them after their launch: listing, metadata, tails, exit codes,
// kills, the idle reaper's stop, the stop at exit and the clean-up after an earlier run.

#include <algorithm>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cwctype>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/storefile.hpp"
#include "base/text.hpp"
#include "exec/callbacks.hpp"
#include "exec/fsops.hpp"
#include "exec/jobs.hpp"

namespace korvo::jobs {

namespace {

using namespace std::chrono_literals;

// The kill's polite wait, its forced wait and the pace of its checks.
constexpr auto KILL_GRACE = 5s;
constexpr auto KILL_AFTER = 2s;
constexpr auto KILL_POLL = 50ms;

constexpr std::size_t CMD_CHARS = 200;
// The part of "cmd" that a listing reads: 200 characters of at most 4 bytes each, a carriage
// return and a line feed fit in it, so a long command costs the listing no more than this.
constexpr std::size_t CMD_HEAD = 1024;

// The listed form of a command: its first line, cut to 200 characters. `head` is the start of
// the record, cut after CMD_HEAD bytes when the record is longer; a command that is not UTF-8
// where it is shown lists as the empty text, like an unreadable one.
std::string first_line(std::string_view head) {
    std::string_view line = head;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (head.size() == CMD_HEAD) {
        // The cut may have split the last character, which leaves at most three of its bytes;
        // more than 200 whole characters come before them.
        for (int k = 0; k < 3 && !text::valid(line); ++k) line.remove_suffix(1);
    }
    if (!text::valid(line)) return {};
    return std::string(text::take_scalars(line, CMD_CHARS));
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    s = text::trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Unicode lowercase through the C library's UTF-8 locale (ASCII only when it is missing).
std::string lowercase(std::string_view s) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + static_cast<std::size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        char32_t lower = c;
        if (c < 0x80)
            lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        else if (utf8)
            lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
        // Re-encode.
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (lower < 0x800) {
            out += static_cast<char>(0xC0 | (lower >> 6));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else if (lower < 0x10000) {
            out += static_cast<char>(0xE0 | (lower >> 12));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lower >> 18));
            out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        }
    }
    return out;
}

// Whether `path` lies under `base`, component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

}  // namespace

Result<fs::path> Jobs::dir(const nlohmann::json& params) {
    auto app = TRY(app_dir(params));
    auto id = TRY(job_id(params));
    return job_dir(app, id);
}

Reply Jobs::list(const nlohmann::json& params) const {
    auto app = TRY(app_dir(params));
    auto root = jobs_root(app);
    std::vector<std::pair<std::string, fs::path>> ids;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code st;
            if (!it->is_directory(st)) continue;
            ids.emplace_back(text::lossy(it->path().filename().native()), it->path());
        }
    }
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The records are read without the table's lock, so a slow file system costs this listing
    // alone. Asking the table before reading "exit" gives the answer a locked listing would:
    // a job that finishes in between has its "exit" written by then (finishing writes it under
    // the lock before the job leaves the table), and a job whose directory is listed and that is
    // still launching holds the lock until it is in the table.
    auto jobs = nlohmann::json::array();
    for (auto& [id, dir] : ids) {
        const bool live = is_live(dir);
        auto code = read_exit(dir);
        const char* state = code ? "done" : live ? "running" : "dead";
        auto head = storefile::read(dir / "cmd", CMD_HEAD, storefile::Longer::Cut).value_or("");
        jobs.push_back({{"cmd", first_line(head)},
                        {"exit_code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)},
                        {"job_id", std::move(id)},
                        {"state", state}});
    }
    return nlohmann::json{{"jobs", std::move(jobs)}};
}

Reply Jobs::meta(const nlohmann::json& params) {
    auto app = TRY(app_dir(params));
    auto ids = params.find("job_ids");
    if (ids == params.end() || !ids->is_array()) return fail("missing job_ids");
    auto jobs = nlohmann::json::array();
    for (const auto& v : *ids) {
        if (!v.is_string()) return fail("job_ids must be strings");
        const auto& id = v.get_ref<const std::string&>();
        TRY(check_id(id));
        auto dir = job_dir(app, id);
        auto port = read_text(dir / "port", NUMBER_LIMIT).and_then(
            [](const std::string& s) { return parse_port(s); });
        jobs.push_back({{"cmd", read_text(dir / "cmd").value_or("")},
                        {"job_id", id},
                        {"port", port ? nlohmann::json(*port) : nlohmann::json(nullptr)},
                        {"service", read_text(dir / "service").value_or("")}});
    }
    return nlohmann::json{{"jobs", std::move(jobs)}};
}

Reply Jobs::tail(const nlohmann::json& params) {
    auto dir = TRY(Jobs::dir(params));
    std::uint64_t lines = 100;
    if (auto it = params.find("lines"); it != params.end())
        if (auto n = json::as_u64(*it)) lines = *n;
    std::optional<std::string> pattern;
    if (auto it = params.find("grep"); it != params.end() && it->is_string()) {
        auto trimmed = text::trim(it->get_ref<const std::string&>());
        if (!trimmed.empty()) pattern = lowercase(trimmed);
    }
    auto log = dir / "log";
    // A count too large for memory is as good as "all of them".
    auto clamp = [](std::uint64_t n) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX / 8));
    };
    std::vector<std::string> kept;
    // Whether the first kept line lost its start to the window of last_lines.
    bool cut = false;
    if (!pattern) {
        auto tail = fsops::tail_lines(log, clamp(lines));
        kept = std::move(tail.lines);
        cut = tail.cut;
    } else {
        auto tail = fsops::tail_lines(log, clamp(lines) * 4);
        for (std::size_t i = 0; i < tail.lines.size(); ++i) {
            if (lowercase(tail.lines[i]).find(*pattern) == std::string::npos) continue;
            cut = cut || (i == 0 && tail.cut);
            kept.push_back(std::move(tail.lines[i]));
        }
        if (kept.size() > lines) {
            kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(lines));
            cut = false;
        }
    }
    std::string out;
    for (const auto& line : kept) {
        out += line;
        out += '\n';
    }
    // However many lines were asked for, the reply carries no more than one reply may.
    cut = json::keep_tail(out) > 0 || cut;
    nlohmann::json reply{{"text", std::move(out)}};
    if (cut) reply["truncated"] = true;
    return reply;
}

Reply Jobs::exit(const nlohmann::json& params) {
    auto dir = TRY(Jobs::dir(params));
    auto code = read_exit(dir);
    return nlohmann::json{{"exit_code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}};
}

Reply Jobs::kill(const nlohmann::json& params) {
    auto app = TRY(app_dir(params));
    auto id = TRY(job_id(params));
    auto dir = job_dir(app, id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return nlohmann::json::object();

    bool had_exit = read_exit(dir).has_value();
    auto group = mark(dir, State::Killed);
    if (group) {
        signal(dir, *group, SIGTERM);
        auto polite_until = std::chrono::steady_clock::now() + KILL_GRACE;
        while (is_live(dir) && std::chrono::steady_clock::now() < polite_until)
            std::this_thread::sleep_for(KILL_POLL);
        if (is_live(dir)) {
            signal(dir, *group, SIGKILL);
            auto forced_until = std::chrono::steady_clock::now() + KILL_AFTER;
            while (is_live(dir) && std::chrono::steady_clock::now() < forced_until)
                std::this_thread::sleep_for(KILL_POLL);
        }
    }
    if (!read_exit(dir)) write_exit(dir, 137);

    if (auto service = read_text(dir / "service"); service && book_) {
        std::lock_guard lock(mutex_);
        book_->undeclare(app, *service, id);
    }

    if (group || !had_exit) {
        auto cb = TRY(callback(params));
        if (cb) {
            auto code = read_exit(dir).value_or(137);
            auto post = [cb = std::move(*cb), id, dir, code] { post_done(cb, id, dir, code, Killed::Yes); };
            // Without a thread of its own the request makes the post itself before it answers.
            if (!spawn_detached(post)) post();
        }
    }
    return nlohmann::json::object();
}

bool Jobs::signal(const fs::path& dir, proctree::Group group, int sig) const {
    const auto key = key_of(dir);
    std::lock_guard lock(mutex_);
    auto it = live_.find(key);
    if (it == live_.end()) it = live_.find(dir);
    if (it == live_.end() || it->second.group != group) return false;
    return proctree::signal(group, sig);
}

std::vector<std::string> Jobs::reap(std::chrono::milliseconds grace) {
    std::vector<std::pair<fs::path, proctree::Group>> stopped;
    {
        std::lock_guard lock(mutex_);
        for (auto& [dir, live] : live_) {
            if (live.state == State::Running && live.reapable == Reapable::Yes) {
                live.state = State::Retired;
                stopped.emplace_back(dir, live.group);
                proctree::signal(live.group, SIGTERM);
            }
        }
    }
    if (stopped.empty()) return {};
    std::this_thread::sleep_for(grace);
    // Only jobs that are still in the table: the group of a job that ended meanwhile may belong
    // to another process by now.
    for (const auto& [dir, group] : stopped) signal(dir, group, SIGKILL);
    std::vector<std::string> ids;
    for (const auto& [dir, group] : stopped) ids.push_back(text::lossy(dir.filename().native()));
    return ids;
}

void Jobs::shutdown() {
    // Signalled under the lock, while every entry's leader is certainly not reaped yet.
    std::lock_guard lock(mutex_);
    for (auto& [dir, live] : live_) {
        if (live.state == State::Running) {
            live.state = State::Retired;
            proctree::signal(live.group, SIGKILL);
        }
    }
}

void Jobs::reap_orphans(const fs::path& root) {
    for (const auto& marker : group_markers(root, "jobs")) {
        if (is_live(marker.parent_path())) continue;
        proctree::reap_marker(marker);
    }
}

bool Jobs::idle() const {
    std::lock_guard lock(mutex_);
    return live_.empty();
}

std::size_t Jobs::running_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        live_.begin(), live_.end(), [](const auto& e) { return e.second.state == State::Running; }));
}

bool Jobs::running_in(const fs::path& app) const {
    auto root = key_of(jobs_root(app));
    std::lock_guard lock(mutex_);
    for (const auto& [dir, live] : live_)
        if (live.state == State::Running && lies_under(dir, root)) return true;
    return false;
}

bool Jobs::has_records(const fs::path& app) {
    std::error_code ec;
    fs::directory_iterator it(jobs_root(app), ec);
    // A failed entry counts: the directory could be listed and was not empty.
    return !ec && it != fs::directory_iterator();
}

bool Jobs::owns(const fs::path& app, pid_t pid) const {
    auto root = key_of(jobs_root(app));
    std::lock_guard lock(mutex_);
    for (const auto& [dir, live] : live_) {
        if (!lies_under(dir, root)) continue;
        pid_t group = ::getpgid(pid);
        if (group >= 0 && group == live.group) return true;
    }
    return false;
}

}  // namespace korvo::jobs
