#include "support/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"

namespace korvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the page agent ------------------------------------------------------------------------------

namespace {

constexpr const char* kAgentPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>platform</title></head>
<body>
%BODY%
<script>
window.__events = {};
window.__calls = {};
window.__listen = (name) => window.__KORVO__.listen(name, (e) => {
  (window.__events[name] = window.__events[name] || []).push(e.payload);
});
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  try { await fetch("/__test/hello", { cache: "no-store" }); } catch (e) {}
  for (;;) {
    let work = null;
    try {
      const r = await fetch("/__test/next", { cache: "no-store" });
      if (r.status === 200) work = await r.json();
    } catch (e) {}
    if (!work) { await sleep(20); continue; }
    let out;
    try {
      const v = await new AsyncFunction(work.body)();
      out = { id: work.id, ok: true, value: v === undefined ? null : v };
    } catch (e) {
      out = { id: work.id, ok: false, error: typeof e === "string" ? e : String(e && e.message || e) };
    }
    try { await fetch("/__test/done", { method: "POST", body: JSON.stringify(out) }); } catch (e) {}
  }
})();
</script>
</body></html>
)HTML";

}  // namespace

PageAgent::PageAgent(Platform& platform, int root_status) : platform_(platform), root_status_(root_status) {
    platform_.route("/", [this](const HttpRequest&) {
        std::lock_guard lock(mutex_);
        HttpResponse r;
        r.status = root_status_;
        if (r.status >= 300 && r.status < 400) r.headers["location"] = "/chat/code";
        r.content_type = "text/html";
        r.body = "<!DOCTYPE html><title>platform</title>";
        return r;
    });
    platform_.route("/chat/code", [this](const HttpRequest&) {
        std::lock_guard lock(mutex_);
        std::string page = kAgentPage;
        page.replace(page.find("%BODY%"), 6, body_);
        return HttpResponse{.status = 200, .content_type = "text/html; charset=utf-8", .body = page, .headers = {}};
    });
    platform_.route("/__test/hello", [this](const HttpRequest&) {
        std::lock_guard lock(mutex_);
        ++loads_;
        changed_.notify_all();
        return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
    });
    platform_.route("/__test/next", [this](const HttpRequest&) {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
        Work w = std::move(queue_.front());
        queue_.pop_front();
        return HttpResponse{.status = 200,
                            .content_type = "application/json",
                            .body = korvo::json::dump(nlohmann::json{{"id", w.id}, {"body", w.body}}),
                            .headers = {}};
    });
    platform_.route("/__test/done", [this](const HttpRequest& req) {
        auto outcome = korvo::json::parse(req.body);
        std::lock_guard lock(mutex_);
        if (outcome && outcome->contains("id")) {
            done_[(*outcome)["id"].get<std::uint64_t>()] = *outcome;
            changed_.notify_all();
        }
        return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
    });
}

void PageAgent::set_root_status(int status) {
    std::lock_guard lock(mutex_);
    root_status_ = status;
}

void PageAgent::set_body(std::string html) {
    std::lock_guard lock(mutex_);
    body_ = std::move(html);
}

bool PageAgent::wait_loaded(std::size_t loads, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return loads_ >= loads; });
}

std::size_t PageAgent::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

Result<json> PageAgent::run(const std::string& body, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::uint64_t id = next_id_++;
    queue_.push_back({id, body});
    if (!changed_.wait_for(lock, wait, [&] { return done_.contains(id); }))
        return fail(fmt::format("the page did not answer within {} ms", wait.count()));
    json out = std::move(done_[id]);
    done_.erase(id);
    if (out["ok"].get<bool>()) return out["value"];
    return fail(out["error"].is_string() ? out["error"].get<std::string>() : out["error"].dump());
}

Result<json> PageAgent::invoke(const std::string& command, json args, std::chrono::milliseconds wait) {
    return run(fmt::format("return await window.__KORVO__.invoke({}, {});", json(command).dump(), args.dump()), wait);
}

void PageAgent::invoke_later(const std::string& command, json args) {
    std::lock_guard lock(mutex_);
    queue_.push_back({next_id_++, fmt::format("window.__KORVO__.invoke({0}, {1}).then("
                                              "(v) => {{ window.__calls[{0}] = {{ ok: true, value: v }}; }}, "
                                              "(e) => {{ window.__calls[{0}] = {{ ok: false, error: e }}; }});",
                                              json(command).dump(), args.dump())});
}

Result<json> PageAgent::listen(const std::string& event) {
    return run(fmt::format("await window.__listen({}); return true;", json(event).dump()));
}

std::vector<json> PageAgent::received(const std::string& event) {
    auto got = run(fmt::format("return window.__events[{}] || [];", json(event).dump()));
    if (!got || !got->is_array()) return {};
    return got->get<std::vector<json>>();
}

// ---- the program ----------------------------------------------------------------------------------

Desktop::Desktop() {
    for (const char* dir : {"data", "config", "cache", "run"}) fs::create_directories(home_ / dir);
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        // A login shell that answers at once: the real one may take many seconds here.
        {"SHELL", "/bin/sh"},
    };
}

Desktop::~Desktop() {
    for (pid_t pid : running_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void Desktop::use(const Platform& platform) {
    env["KORVO_TEST_WEB_ORIGIN"] = platform.origin();
    env["KORVO_TEST_API_ORIGIN"] = platform.origin();
}

std::string Desktop::program() { return KORVO_TEST_PROGRAM; }

fs::path Desktop::data_dir() const { return home_ / "data" / "cn.orvelstrand.korvo.desktop"; }
fs::path Desktop::config_dir() const { return home_ / "config"; }
fs::path Desktop::workspace() const { return home_ / "korvo-workspace"; }
std::string Desktop::output() const { return read_file(home_ / "program.log"); }

pid_t Desktop::start(std::vector<std::string> args) {
    std::vector<std::string> vars;
    auto dropped = [&](const std::string& name) {
        return std::ranges::find(unset, name) != unset.end();
    };
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        std::string name(kv.substr(0, kv.find('=')));
        if (!env.contains(name) && !dropped(name)) vars.emplace_back(kv);
    }
    for (const auto& [k, v] : env)
        if (!dropped(k)) vars.push_back(k + "=" + v);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    std::string log = (home_ / "program.log").string();
    std::optional<rlimit> files;
    if (descriptors) files = rlimit{.rlim_cur = descriptors->first, .rlim_max = descriptors->second};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (files && ::setrlimit(RLIMIT_NOFILE, &*files) != 0) std::_Exit(126);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execve(cargv[0], cargv.data(), cenv.data());
        std::_Exit(127);
    }
    if (first_ < 0) first_ = pid;
    running_.push_back(pid);
    return pid;
}

std::optional<int> Desktop::wait(pid_t pid, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            std::erase(running_, pid);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- X11 -----------------------------------------------------------------------------------------

namespace x11 {

namespace {

// Windows come and go while a test looks at them: a request about one that is gone is not an
// error of the test.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Display_ {
    Display_() { XSetErrorHandler(ignore_errors); }
    Display* d = XOpenDisplay(nullptr);
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

std::optional<long> cardinal(Display* d, Window w, const char* name) {
    Atom prop = XInternAtom(d, name, True);
    if (prop == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
        !data || n == 0) {
        if (data) XFree(data);
        return std::nullopt;
    }
    long v = *reinterpret_cast<long*>(data);
    XFree(data);
    return v;
}

std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        std::string t(reinterpret_cast<char*>(data), n);
        XFree(data);
        return t;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string t = name;
        XFree(name);
        return t;
    }
    return {};
}

void walk(Display* d, Window w, pid_t pid, const std::string& title, Window& found) {
    if (found) return;
    // GDK's unmapped client leader carries the pid and the application's name too; only real
    // top-level windows have a window type.
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    int n_props = 0;
    Atom* props = XListProperties(d, w, &n_props);
    bool typed = props && std::find(props, props + n_props, type) != props + n_props;
    if (props) XFree(props);
    XWindowAttributes attrs{};
    bool shown = XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
    if (auto owner = cardinal(d, w, "_NET_WM_PID");
        typed && shown && owner && *owner == pid && title_of(d, w) == title) {
        found = w;
        return;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n && !found; ++i) walk(d, children[i], pid, title, found);
    if (children) XFree(children);
}

}  // namespace

unsigned long find_window(pid_t pid, const std::string& title, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    Display_ x;
    if (!x.d) return 0;
    for (;;) {
        Window found = 0;
        walk(x.d, DefaultRootWindow(x.d), pid, title, found);
        if (found) return found;
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(50ms);
    }
}

bool viewable(unsigned long window) {
    Display_ x;
    XWindowAttributes attrs{};
    if (!x.d || !XGetWindowAttributes(x.d, window, &attrs)) return false;
    return attrs.map_state == IsViewable;
}

bool wait_viewable(unsigned long window, bool want, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (viewable(window) != want) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void request_close(unsigned long window) {
    Display_ x;
    if (!x.d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.d, window, False, NoEventMask, &e);
    XFlush(x.d);
}

std::optional<std::pair<int, int>> find_colour(unsigned long window, int r, int g, int b, int tolerance) {
    Display_ x;
    XWindowAttributes attrs{};
    if (!x.d || !XGetWindowAttributes(x.d, window, &attrs)) return std::nullopt;
    XImage* image = XGetImage(x.d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < attrs.height; ++y) {
        for (int x0 = 0; x0 < attrs.width; ++x0) {
            unsigned long p = XGetPixel(image, x0, y);
            int pr = static_cast<int>((p >> 16) & 0xff), pg = static_cast<int>((p >> 8) & 0xff),
                pb = static_cast<int>(p & 0xff);
            if (std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance) {
                sx += x0;
                sy += y;
                ++n;
            }
        }
    }
    XDestroyImage(image);
    if (n == 0) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

bool click(unsigned long window, int x, int y) {
    std::string cmd = fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y);
    return std::system(cmd.c_str()) == 0;
}

}  // namespace x11

std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // A zombie, or a process gone meanwhile, has an empty command line and counts as gone.
        const std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
        if (cmdline.find(marker) != std::string::npos) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

}  // namespace korvo::testing
