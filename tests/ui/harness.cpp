#include "tests/ui/harness.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"

namespace korvo::testing {

// ---- PageServer --------------------------------------------------------------------------

PageServer::PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
        throw std::runtime_error("page server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void PageServer::put(std::string path, std::string body, std::string type) {
    std::lock_guard lock(mutex_);
    pages_[std::move(path)] = {std::move(body), std::move(type)};
}

std::string PageServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string PageServer::other_origin() const { return fmt::format("http://localhost:{}", port_); }

int PageServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void PageServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 2000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
        std::string resp;
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            auto it = pages_.find(path);
            if (it == pages_.end()) {
                resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                // Open to every origin, so that only the page's own policy can stop a fetch.
                resp = fmt::format(
                    "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    it->second.second, it->second.first.size(), it->second.first);
            }
        }
        std::string_view rest = resp;
        while (!rest.empty()) {
            ssize_t n = ::write(c, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(c);
    }
}

// ---- Shell -------------------------------------------------------------------------------

std::vector<std::string> program_commands() {
    std::vector<std::string> out;
    for (auto c : appconfig::app_commands)
        if (c != "workspace_titles") out.emplace_back(c);
    return out;
}

Shell::Shell(appconfig::AppContext context) {
    auto opener = std::make_unique<RecordingOpener>();
    opener_ = opener.get();
    app_ = std::make_unique<ui::Application>(std::move(context), ui::Options{.data_dir = {}, .opener = std::move(opener)});
    app_->on_invoke([this](ui::Invoke& inv) {
        auto known = program_commands();
        if (std::find(known.begin(), known.end(), inv.command) == known.end()) return false;
        if (std::find(unknown.begin(), unknown.end(), inv.command) != unknown.end()) return false;
        ran.push_back(inv.command);
        if (auto it = bodies.find(inv.command); it != bodies.end())
            it->second(inv);
        else
            inv.reply(nlohmann::json{{"ran", inv.command}});
        return true;
    });
}

Shell::~Shell() {
    app_.reset();
    // Let released WebKit objects go before the next test makes new ones.
    pump_for(std::chrono::milliseconds(20));
}

void Shell::grant_web_origin() {
    acl::Capability cap{
        .identifier = "remote-web",
        .windows = {"main"},
        .webviews = {},
        .remote_urls = {server_.origin() + "/*"},
        .permissions = {"core:event:default", "core:window:allow-minimize", "core:window:allow-toggle-maximize",
                        "core:window:allow-close", "core:window:allow-set-theme",
                        "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
                        "dialog:allow-open"},
    };
    for (const auto& c : program_commands())
        if (c != "retry_connect") cap.permissions.push_back(appconfig::permission_id("allow-", c));
    auto r = app_->add_capability(cap);
    if (!r) throw std::runtime_error(r.error());
}

ui::Window* Shell::open(const std::string& label, const std::string& url, ui::WindowOptions opts) {
    auto loaded = std::make_shared<bool>(false);
    auto user_hook = opts.on_page_load;
    opts.label = label;
    opts.url = url;
    if (opts.presence == ui::Presence::Shown) opts.presence = ui::Presence::Offscreen;
    opts.on_page_load = [loaded, user_hook](const std::string& u) {
        *loaded = true;
        if (user_hook) user_hook(u);
    };
    auto w = app_->create_window(std::move(opts));
    if (!w) throw std::runtime_error(w.error());
    if (!pump_until([&] { return *loaded; })) throw std::runtime_error("page did not load: " + url);
    return *w;
}

Result<nlohmann::json> Shell::run(ui::Window* w, const std::string& body) {
    std::optional<Result<nlohmann::json>> out;
    w->call_async(body, [&](Result<nlohmann::json> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); })) return fail("script did not finish");
    return std::move(*out);
}

bool Shell::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    // A ticking source wakes the loop, so that pred() is looked at even when nothing happens.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto end = std::chrono::steady_clock::now() + limit;
    bool ok = true;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

void Shell::pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    pump_until([&] { return std::chrono::steady_clock::now() >= end; }, d + std::chrono::seconds(1));
}

}  // namespace korvo::testing
