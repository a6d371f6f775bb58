#include "preview/wincapture.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "exec/fsops.hpp"
#include "exec/paths.hpp"
#include "preview/png.hpp"

namespace korvo::wincapture {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> components(std::string_view path, Fold fold) {
    std::vector<std::string> out;
    std::string part;
    auto flush = [&] {
        if (!part.empty()) out.push_back(std::move(part));
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || (fold == Fold::Yes && c == '\\')) {
            flush();
        } else {
            part += fold == Fold::Yes ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
        }
    }
    flush();
    return out;
}

bool is_app_folder(const fs::path& dir) {
    auto ext = dir.extension().string();
    return ext.size() == 4 && std::equal(ext.begin(), ext.end(), ".app", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The thread that talks with the display, one piece of work at a time.
class DisplayThread {
public:
    // Never destroyed: a thread left waiting for a dead display may outlive every caller.
    static DisplayThread& get() {
        static DisplayThread* thread = new DisplayThread();
        return *thread;
    }

    // The work's value, or the failure text when it did not end within `limit`.
    Result<json> run(std::function<json()> work, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        if (stuck_) return fail(std::string(kStillWaiting));
        // Another capture's work runs: this one waits its turn within its own limit.
        if (!changed_.wait_until(lock, deadline, [&] { return !busy_ || stuck_; }))
            return fail(unanswered(limit));
        if (stuck_) return fail(std::string(kStillWaiting));

        auto slot = std::make_shared<std::optional<json>>();
        busy_ = true;
        try {
            std::thread([this, slot, work = std::move(work)] {
                json value;
                try {
                    value = work();
                } catch (const std::exception& e) {
                    value = failed(e.what());
                }
                std::lock_guard done(mutex_);
                *slot = std::move(value);
                busy_ = false;
                stuck_ = false;
                changed_.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            busy_ = false;
            return fail(fmt::format("cannot start the capture: {}", e.what()));
        }
        if (!changed_.wait_until(lock, deadline, [&] { return slot->has_value(); })) {
            // The thread stays with the display; later captures fail at once until it is back.
            stuck_ = true;
            changed_.notify_all();
            return fail(unanswered(limit));
        }
        return std::move(**slot);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;   // guarded by mutex_: work runs
    bool stuck_ = false;  // guarded by mutex_: the running work outlasted its caller's limit
};

// The X side of a capture: the reply for the owners' main window.
json shoot_main_window(const std::set<pid_t>& owners) {
    auto screen = platform::Screen::open();
    if (!screen) return not_captured("no_permission");
    auto listed = screen->windows(owners);
    if (!listed) return failed(listed.error());

    std::vector<Candidate> candidates;
    for (const auto& w : *listed) {
        if (!w.owner || !owners.contains(*w.owner) || !w.minimized || !w.width || !w.height) continue;
        candidates.push_back({.id = w.id, .width = *w.width, .height = *w.height, .minimized = *w.minimized});
    }
    auto chosen = main_window(candidates);
    if (!chosen) return not_captured("no_window");
    const auto id = candidates[*chosen].id;

    auto bytes = screen->shoot(id);
    if (!bytes) return failed(bytes.error());
    auto size = png::measure(*bytes);
    if (!size) return failed(size.error());
    return json{{"captured", true},
                {"height", size->height},
                {"png_b64", base64::encode(*bytes)},
                {"title", screen->title(id).value_or("")},
                {"width", size->width}};
}

}  // namespace

std::string unanswered(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return fmt::format("the X11 display did not answer within {} s", ms / 1000);
    return fmt::format("the X11 display did not answer within {} ms", ms);
}

json not_captured(std::string_view reason) { return json{{"captured", false}, {"reason", reason}}; }

json failed(std::string_view error) {
    return json{{"captured", false}, {"error", error}, {"reason", "failed"}};
}

bool belongs_to(std::string_view path, std::string_view root, Fold fold) {
    auto r = components(root, fold);
    if (r.empty()) return false;
    auto p = components(path, fold);
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

std::optional<std::size_t> main_window(const std::vector<Candidate>& candidates) {
    std::optional<std::size_t> best;
    std::uint64_t best_area = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (c.minimized || c.width < 50 || c.height < 50) continue;
        std::uint64_t area = std::uint64_t{c.width} * c.height;
        if (!best || area >= best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

Reply capture(const json& params, Options options) {
    auto path = TRY(paths::resolve(params, "path"));
    if (!path.is_absolute()) return fail(fmt::format("path must be absolute: {}", paths::slash(path)));
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec) return fail(fsops::io_error(ec));
    if (fs::is_directory(target, ec) && !is_app_folder(target)) return not_captured("not_a_program");

    const std::string root = paths::slash(target);
    std::set<pid_t> owners;
    for (const auto& p : platform::processes())
        if (belongs_to(text::lossy(p.exe), root, Fold::No)) owners.insert(p.pid);
    if (owners.empty()) return not_captured("not_running");

    auto shot = DisplayThread::get().run([owners = std::move(owners)] { return shoot_main_window(owners); },
                                         options.limit);
    if (!shot) return failed(shot.error());
    return std::move(*shot);
}

Reply screen_permission_get() {
    auto opened = DisplayThread::get().run([] { return json(platform::Screen::open() != nullptr); }, kCaptureLimit);
    return opened ? std::move(*opened) : json(false);
}

Reply screen_permission_open() {
    auto opened = DisplayThread::get().run(
        [] {
            auto done = platform::open_settings();
            return done ? json(nullptr) : json(done.error());
        },
        kCaptureLimit);
    if (!opened) return fail(opened.error());
    if (!opened->is_null()) return fail(opened->get<std::string>());
    return json(nullptr);
}

}  // namespace korvo::wincapture
