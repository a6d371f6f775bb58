#include "ui/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/fdlimit.hpp"
#include "base/json.hpp"
#include "ui/dispatch.hpp"

namespace korvo::ui {

// ---- answering a call --------------------------------------------------------------------

namespace {

void finish(WebKitURISchemeRequest* req, unsigned status, const std::string& body, const std::string& origin,
            std::string_view content_type, std::vector<std::pair<std::string, std::string>> extra = {}) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, std::string(content_type).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) {
        soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_append(h, "Vary", "Origin");
    }
    for (const auto& [k, v] : extra) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
}

void finish_answer(WebKitURISchemeRequest* req, bool ok, const std::string& body, const std::string& origin) {
    finish(req, ok ? 200 : 400, body, origin, "application/json");
}

std::string error_body(const std::string& error) { return json::dump(nlohmann::json(error)); }

void finish_reply(WebKitURISchemeRequest* req, const Reply& reply, const std::string& origin) {
    finish_answer(req, reply.has_value(), reply ? json::dump(*reply) : error_body(reply.error()), origin);
}

std::string read_body(WebKitURISchemeRequest* req) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    if (!in) return out;
    char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return out;
}

}  // namespace

struct Responder::State {
    State(WebKitURISchemeRequest* r, std::string o) : req(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), origin(std::move(o)) {}
    ~State() {
        // WebKit objects belong to the main thread: finish and release them there.
        post([req = req, origin = origin, answered = answered.load()] {
            if (!answered) finish_reply(req, fail("the command ended without an answer"), origin);
            g_object_unref(req);
        });
    }
    WebKitURISchemeRequest* req;
    std::string origin;
    std::atomic<bool> answered{false};
};

void Responder::operator()(Reply reply) const {
    deliver(reply.has_value(), reply ? json::dump(*reply) : error_body(reply.error()));
}

void Responder::record(Result<json::Record> reply) const {
    deliver(reply.has_value(), reply ? json::dump(*reply) : error_body(reply.error()));
}

void Responder::deliver(bool ok, std::string body) const {
    if (!state_ || state_->answered.exchange(true)) return;  // one answer per call
    // A synchronous command answers at once; other threads hand the answer to the main loop.
    if (on_main_thread()) return finish_answer(state_->req, ok, body, state_->origin);
    post([s = state_, ok, body = std::move(body)] { finish_answer(s->req, ok, body, s->origin); });
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---- the application -----------------------------------------------------------------------

Application::Application(appconfig::AppContext context, Options options)
    : context_(std::move(context)),
      authority_(context_.manifests, context_.grants),
      opener_(options.opener ? std::move(options.opener) : system_opener()) {
    claim_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* x = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0'))
            throw NoDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
        std::string named = wayland != nullptr && *wayland != '\0' ? wayland : x;
        throw NoDisplay("the display \"" + named + "\" cannot be opened");
    }
    // GLib keeps one application name per process; later applications (tests) keep the first.
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(context_.product_name.c_str()); });

    WebKitWebsiteDataManager* data = nullptr;
    if (options.data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string base = (options.data_dir / "webkit").string();
        std::string cache = (options.data_dir / "webkit-cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(
        web_context_, "ipc",
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Application*>(self)->handle_ipc(req); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, "korvo",
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Application*>(self)->handle_page(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    // Secure, so that https pages may call the bridge; CORS-enabled, so that fetch reaches it
    // and the answer's Access-Control-Allow-Origin decides who may read it.
    for (const char* scheme : {"ipc", "korvo"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
}

Application::~Application() {
    windows_.clear();
    shortcuts_.clear();
    trays_.clear();
    g_object_unref(web_context_);
}

int Application::run() {
    running_ = true;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<Application*>(self);
            if (app->setup_) {
                app->setup_result_ = app->setup_(*app);
                if (!app->setup_result_) {
                    std::cerr << "the application could not be set up: " << app->setup_result_.error() << "\n";
                    app->exiting_ = true;
                    app->exit_code_ = 1;
                    app->windows_.clear();
                    gtk_main_quit();
                }
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    running_ = false;
    if (restart_after_exit_) restart();
    return exit_code_;
}

void Application::exit(int code) {
    post([this, code] {
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        if (run_handler_) run_handler_(*this, RunEvent{.kind = RunEvent::Kind::Exit, .code = code});
        windows_.clear();
        gtk_main_quit();
    });
}

void Application::exit_and_restart() {
    post([this] {
        restart_after_exit_ = true;
        exit(0);
    });
}

void Application::restart() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // The new process image starts from the descriptor limit this one started with.
    fdlimit::restore();
    ::execv("/proc/self/exe", argv.data());
    std::cerr << "restart failed: " << std::strerror(errno) << "\n";
    std::_Exit(1);
}

Result<Window*> Application::create_window(WindowOptions opts) {
    if (opts.label.empty()) return fail("a window needs a label");
    if (windows_.contains(opts.label)) return fail(fmt::format("a window labelled `{}` already exists", opts.label));
    std::string label = opts.label;
    auto w = std::unique_ptr<Window>(new Window(*this, std::move(opts)));
    Window* raw = w.get();
    windows_.emplace(std::move(label), std::move(w));
    return raw;
}

Window* Application::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void Application::destroy_window(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto w = std::move(it->second);
    windows_.erase(it);
    WindowEvent e{.kind = WindowEvent::Kind::Destroyed};
    if (window_handler_) window_handler_(*w, e);
}

Result<Tray*> Application::create_tray(TrayOptions opts) {
    if (tray(opts.id)) return fail(fmt::format("a tray icon with the id `{}` already exists", opts.id));
    auto made = TRY(Tray::create(context_.identifier, std::move(opts)));
    trays_.push_back(std::move(made));
    return trays_.back().get();
}

Tray* Application::tray(std::string_view id) {
    for (auto& t : trays_)
        if (t->id() == id) return t.get();
    return nullptr;
}

Result<void> Application::register_shortcut(std::string accelerator, std::function<void()> on_press) {
    shortcuts_.push_back(TRY(Shortcut::bind(std::move(accelerator), std::move(on_press))));
    return {};
}

Window* Application::window_of(const WebKitWebView* view) {
    for (auto& [label, w] : windows_)
        if (w->webview() == view) return w.get();
    return nullptr;
}

void Application::window_event(Window& w, WindowEvent& e) {
    if (window_handler_) window_handler_(w, e);
}

Result<void> Application::add_capability(const acl::Capability& cap) { return authority_.add(cap); }

void Application::emit(std::string event, nlohmann::json payload) {
    post([this, event = std::move(event), payload = std::move(payload)] {
        for (auto& [label, w] : windows_)
            if (w->listens(event)) dispatch_event(*w, event, payload);
    });
}

void Application::emit_to(std::string label, std::string event, nlohmann::json payload) {
    post([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        if (Window* w = window(label); w && w->listens(event)) dispatch_event(*w, event, payload);
    });
}

void Application::dispatch_event(Window& w, const std::string& event, const nlohmann::json& payload) {
    std::string script = fmt::format("window.__KORVO__ && window.__KORVO__.__dispatch({}, {});",
                                     json::dump(nlohmann::json(event)), json::dump(payload));
    w.evaluate(script, [](Result<nlohmann::json>) {});
}

// ---- the command bridge ------------------------------------------------------------------

void Application::handle_ipc(void* request) {
    auto* req = WEBKIT_URI_SCHEME_REQUEST(request);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    std::string m = method ? method : "";

    // Nothing but a POST that the engine marked with its page's origin reaches a command: a
    // GET from an <img>, a navigation or a request without an origin runs nothing.
    if (m == "OPTIONS" && !origin.empty()) {
        return finish(req, 204, "", origin, "text/plain",
                      {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "Content-Type"}});
    }
    if (m != "POST" || origin.empty() || origin == "null")
        return finish(req, 405, json::dump(nlohmann::json("only POST requests with an Origin are served")), "",
                      "application/json");

    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::string_view u = uri ? uri : "";
    constexpr std::string_view prefix = "ipc://localhost/";
    Window* w = window_of(webkit_uri_scheme_request_get_web_view(req));
    if (!u.starts_with(prefix) || !w)
        return finish(req, 403, json::dump(nlohmann::json("unknown caller")), origin, "application/json");

    std::string escaped(u.substr(prefix.size()));
    if (auto q = escaped.find_first_of("?#"); q != std::string::npos) escaped.resize(q);
    g_autofree char* name = g_uri_unescape_string(escaped.c_str(), nullptr);
    std::string command = name ? name : "";

    // A page is local only when the engine names our own origin and the window shows one of
    // our pages; built-in pages refuse to be framed, so no foreign page can hold one.
    acl::Caller caller{.window = w->label(),
                       .webview = w->label(),
                       .local = origin == local_origin && w->url().starts_with(std::string(local_origin) + "/"),
                       .url = origin + "/"};
    if (auto allowed = authority_.check(command, caller); !allowed)
        return finish_reply(req, fail(allowed.error()), origin);

    auto args = decode_args(command, read_body(req));
    if (!args) return finish_reply(req, fail(std::move(args).error()), origin);
    Invoke inv{.command = command,
               .args = std::move(*args),
               .window = w->label(),
               .webview = w->label(),
               .origin = origin,
               .reply = Responder(std::make_shared<Responder::State>(req, origin))};
    run_command(inv);
}

void Application::run_command(Invoke& inv) {
    bool known = inv.command.starts_with("plugin:") ? builtin_command(inv)
                                                    : (invoke_handler_ && invoke_handler_(inv));
    if (!known && !inv.reply.answered()) inv.reply(fail(unknown_command(inv.command)));
}

// ---- built-in pages ------------------------------------------------------------------------

std::string page_policy(std::string_view csp, const std::vector<std::string>& script_sources) {
    std::vector<std::string> directives;
    std::string default_sources;
    bool has_script = false;
    std::size_t at = 0;
    while (at <= csp.size()) {
        auto end = csp.find(';', at);
        if (end == std::string_view::npos) end = csp.size();
        std::string d(csp.substr(at, end - at));
        auto first = d.find_first_not_of(' ');
        auto last = d.find_last_not_of(' ');
        at = end + 1;
        if (first == std::string::npos) continue;
        d = d.substr(first, last - first + 1);
        auto name_end = d.find(' ');
        std::string name = d.substr(0, name_end);
        if (name == "default-src" && name_end != std::string::npos) default_sources = d.substr(name_end + 1);
        if (name == "script-src") {
            has_script = true;
            for (const auto& s : script_sources) d += " " + s;
        }
        directives.push_back(std::move(d));
    }
    if (!has_script && !script_sources.empty()) {
        std::string d = "script-src";
        if (!default_sources.empty()) d += " " + default_sources;
        for (const auto& s : script_sources) d += " " + s;
        directives.push_back(std::move(d));
    }
    std::string out;
    for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
    return out;
}

void Application::handle_page(void* request) {
    auto* req = WEBKIT_URI_SCHEME_REQUEST(request);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::string_view u = uri ? uri : "";
    constexpr std::string_view prefix = "korvo://localhost/";
    auto not_found = [&] {
        g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(req, err);
    };
    if (!u.starts_with(prefix)) return not_found();
    std::string path(u.substr(prefix.size() - 1));
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    g_autofree char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
    if (!decoded) return not_found();
    auto entry = context_.assets.resolve(decoded);
    if (!entry) return not_found();
    auto bytes = context_.assets.get(*entry);
    if (!bytes) return not_found();
    std::vector<std::pair<std::string, std::string>> extra;
    if (entry->ends_with(".html")) {
        extra.emplace_back("Content-Security-Policy", page_policy(context_.csp, context_.assets.hashes(*entry)));
        // Our pages carry the local context's grants: no other page may frame them.
        extra.emplace_back("X-Frame-Options", "DENY");
    }
    finish(req, 200, *bytes, "", assets::media_type(*entry), std::move(extra));
}

}  // namespace korvo::ui
