#include "app/web.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "base/handle.hpp"
#include "base/text.hpp"
#include "link/ws.hpp"
#include "manifest/appconfig.hpp"
#include "manifest/build.hpp"

namespace korvo::web {

namespace urls = boost::urls;

namespace {

using Curl = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;

[[noreturn]] void stop_program(std::string_view why) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

urls::url parse_builtin(std::string_view text) {
    auto u = urls::parse_absolute_uri(text);
    if (!u || !u->has_authority() || u->host().empty()) stop_program("KORVO_WEB_ORIGIN 不是合法地址");
    return urls::url(*u);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

// (scheme, host, port) with the scheme's default port filled in.
struct Tuple {
    std::string scheme, host;
    std::uint32_t port;
    bool operator==(const Tuple&) const = default;
};

Tuple tuple_of(urls::url_view u) {
    std::string scheme = lower(u.scheme());
    std::uint32_t port = u.has_port() ? u.port_number() : default_port(scheme);
    return {scheme, lower(u.encoded_host_address()), port};
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The probe answers from the status line and headers: reading stops at the first body byte.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

urls::url origin() { return parse_builtin(build::web_origin()); }

std::string serialize_origin(urls::url_view u) {
    Tuple t = tuple_of(u);
    std::string out = t.scheme + "://" + t.host;
    if (u.has_port() && t.port != default_port(t.scheme)) out += fmt::format(":{}", t.port);
    return out;
}

bool same_origin(urls::url_view a, urls::url_view b) { return tuple_of(a) == tuple_of(b); }

std::optional<std::string> environment_label() {
    urls::url web = origin();
    if (same_origin(web, parse_builtin(build::production_web_origin()))) return std::nullopt;
    if (same_origin(web, parse_builtin(build::staging_web_origin()))) return "测试服";
    return "开发环境";
}

acl::Capability remote_capability(urls::url_view origin) {
    acl::Capability cap{
        .identifier = "remote-web",
        .windows = {"main"},
        .webviews = {},
        .remote_urls = {serialize_origin(origin) + "/*"},
        .permissions = {"core:event:default", "core:window:allow-minimize", "core:window:allow-toggle-maximize",
                        "core:window:allow-close", "core:window:allow-set-theme",
                        "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
                        "dialog:allow-open"},
    };
    for (std::string_view command : window_commands) {
        if (command == "retry_connect") continue;  // only the offline page may call it
        cap.permissions.push_back(appconfig::permission_id("allow-", command));
    }
    return cap;
}

bool probe(const std::string& url) {
    Curl curl(curl_easy_init());
    if (!curl) return false;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent()).c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 399;
}

std::string entry_url(bool reachable, urls::url_view origin) {
    if (!reachable) return std::string(ui::local_origin) + "/index.html";
    return serialize_origin(origin) + "/chat/code";
}

// ---- the console script ----------------------------------------------------------------------

ConsoleScript::ConsoleScript(urls::url_view origin) : url_(serialize_origin(origin) + "/__korvo/console.js") {}

Result<std::shared_ptr<const std::string>> ConsoleScript::get() {
    std::lock_guard lock(mutex_);
    if (cache_) return cache_;
    auto failed = [&](std::string_view why) { return fail(fmt::format("收报错的脚本取不到 ({}): {}", url_, why)); };

    Curl curl(curl_easy_init());
    if (!curl) return failed("the HTTP client could not be made");
    CURL* c = curl.get();
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent()).c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
        return failed(error[0] ? std::string_view(error) : std::string_view(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return failed(fmt::format("HTTP status {}", status));
    cache_ = std::make_shared<const std::string>(text::lossy(body));
    return cache_;
}

// ---- the main window ---------------------------------------------------------------------------

std::string_view context_menu_guard() {
    return R"JS((function () {
  var editableTypes = ["text", "search", "url", "tel", "email", "password", "number"];
  function editable(el) {
    if (!el || el.nodeType !== 1) return false;
    var tag = el.tagName;
    if (tag === "TEXTAREA") return true;
    if (tag === "INPUT") return editableTypes.indexOf((el.getAttribute("type") || "text").toLowerCase()) >= 0;
    return !!el.isContentEditable;
  }
  window.addEventListener("contextmenu", function (event) {
    if (event.defaultPrevented) return;
    if (editable(event.target)) return;
    var selection = window.getSelection();
    if (selection && !selection.isCollapsed) return;
    event.preventDefault();
  });
})();)JS";
}

std::string console_wrapper(std::string_view script) {
    return fmt::format(
        "if (window !== window.top && (location.hostname === \"localhost\" || location.hostname === "
        "\"127.0.0.1\")) {{\n{}\n}}",
        script);
}

std::string_view user_agent() { return ws::kUserAgent; }

ui::NewWindowHandler new_window_handler(ui::Application& app) {
    return [&app](const std::string& url) {
        auto parsed = urls::parse_uri(url);
        if (!parsed) return;
        std::string scheme = lower(parsed->scheme());
        if (scheme != "http" && scheme != "https") return;
        if (auto opened = app.opener().open_url(url); !opened)
            std::fprintf(stderr, "%s", fmt::format("系统浏览器打开 {} 失败: {}\n", url, opened.error()).c_str());
    };
}

Result<ui::Window*> open_main_window(ui::Application& app, const std::string& entry,
                                     const std::optional<std::string>& console_script) {
    ui::WindowOptions opts{
        .label = "main",
        .url = entry,
        .title = app.context().product_name,
        .inner = {1280, 800},
        .min_inner = ui::Size{960, 640},
        .user_agent = std::string(user_agent()),
        .scripts = {{.source = std::string(context_menu_guard()), .frames = ui::Frames::Top}},
        .on_new_window = new_window_handler(app),
        .on_page_load = {},
    };
    if (console_script) opts.scripts.push_back({.source = console_wrapper(*console_script), .frames = ui::Frames::All});
    return app.create_window(std::move(opts));
}

}  // namespace korvo::web
