#include "preview/previewshot.hpp"

#include <algorithm>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace korvo::previewshot {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes that may stand unescaped in a URL's path, query or fragment.
bool plain(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The path with every byte that a URL cannot carry as it is percent-encoded, as a browser does
// with an address typed with spaces or non-ASCII letters. Escapes already present stay, and the
// first "#" starts the fragment.
std::string escape(std::string_view path) {
    std::string out;
    bool fragment = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (plain(c)) {
            out += static_cast<char>(c);
        } else if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
            out += '%';
        } else if (c == '#' && !fragment) {
            fragment = true;
            out += '#';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::uint32_t clamp_size(const json& params, const char* key, std::uint32_t fallback) {
    auto v = params.is_object() && params.contains(key) ? korvo::json::as_u64(params[key]) : std::nullopt;
    if (!v) return fallback;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, 200, 3000));
}

json refused(std::string error) { return json{{"captured", false}, {"error", std::move(error)}}; }

// The dialog as a line of the console record, in the shape of the console script's "level: text"
// lines: "alert: message", and likewise "confirm", "prompt" and "beforeunload".
std::string dialog_line(const Dialog& dialog) {
    std::string_view kind = "alert";
    switch (dialog.kind) {
        case Dialog::Kind::Alert:
            break;
        case Dialog::Kind::Confirm:
            kind = "confirm";
            break;
        case Dialog::Kind::Prompt:
            kind = "prompt";
            break;
        case Dialog::Kind::BeforeUnload:
            kind = "beforeunload";
            break;
    }
    return fmt::format("{}: {}", kind, dialog.message);
}

// A script that adds a line to the page's console record, if the page still keeps one. The line
// is a JSON string of ASCII only, which is also a JavaScript string literal.
std::string record_script(std::string_view line) {
    std::string literal = json(line).dump(-1, ' ', true, json::error_handler_t::replace);
    return fmt::format("(r => Array.isArray(r) && r.push({1}))(window.{0});", kRecord, literal);
}

}  // namespace

Result<Request> Request::parse(const json& params) {
    const bool object = params.is_object();
    auto port = object && params.contains("port") ? korvo::json::as_u64(params["port"]) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) return fail("port must be 1-65535");

    std::string path = "/";
    if (object && params.contains("path") && params["path"].is_string()) path = params["path"].get<std::string>();
    if (!path.starts_with('/')) return fail(fmt::format("path must start with /: {}", path));

    Request out;
    out.url = fmt::format("http://localhost:{}{}", *port, escape(path));
    auto url = boost::urls::parse_uri(out.url);
    if (!url) return fail(fmt::format("bad path {}: {}", path, url.error().message()));
    // The path cannot move the page to another host as things are built here; the check keeps
    // it so if the address is ever built differently.
    std::uint64_t url_port = url->has_port() ? url->port_number() : 80;
    if (url->host() != "localhost" || url_port != *port)
        return fail(fmt::format("path must stay on this computer: {}", path));

    out.width = clamp_size(params, "width", 1280);
    out.height = clamp_size(params, "height", 800);
    auto settle = object && params.contains("settle_ms") ? korvo::json::as_u64(params["settle_ms"]) : std::nullopt;
    out.settle = std::chrono::milliseconds(settle ? std::min<std::uint64_t>(*settle, 10'000) : 1500);
    return out;
}

// ---- the lens ----------------------------------------------------------------------------

Result<Lens> Lens::open(Shell& shell, std::optional<std::string> console_script, Waits waits) {
    Lens lens;
    lens.loads_ = std::make_shared<Inbox<std::string>>();
    lens.console_ = console_script.has_value();
    lens.waits_ = waits;
    ViewSpec spec;
    // Every page starts with an empty record before the console script fills it; the dialogs
    // that the shell answered for the page are written into it too.
    if (console_script) {
        spec.script = fmt::format("window.{} = [];\n{}", kRecord, *console_script);
        spec.on_dialog = [](const Dialog& dialog) { return record_script(dialog_line(dialog)); };
    }
    // The window outlives the lens only at exit; loads finished after that are dropped.
    spec.on_load = [loads = std::weak_ptr(lens.loads_)](const std::string& url) {
        if (auto inbox = loads.lock()) inbox->send(url);
    };
    lens.view_ = TRY(shell.open(std::move(spec)));
    return lens;
}

Reply Lens::shoot(const Request& request) {
    auto reply = take(request);
    // Between captures the window shows an empty page, whatever became of this one, and the
    // next capture begins only once it does: a navigation to it still under way could otherwise
    // replace the next capture's page after that page has loaded, and its record and picture
    // would be the empty page's.
    loads_->clear();
    if (view_->navigate(std::string(kBlank))) {
        const auto deadline = Clock::now() + waits_.blank;
        while (auto url = loads_->receive_until(deadline))
            if (*url == kBlank) break;
    }
    return reply;
}

Reply Lens::take(const Request& request) {
    // Loads that finished before this capture (the blank page of the last one) are not ours.
    loads_->clear();
    if (auto r = view_->resize(request.width, request.height); !r)
        return fail(fmt::format("调不了网页窗口大小: {}", r.error()));
    if (auto r = view_->navigate(request.url); !r)
        return fail(fmt::format("打不开 {}: {}", request.url, r.error()));

    const auto deadline = Clock::now() + waits_.load;
    std::optional<std::string> loaded;
    while (!loaded) {
        auto url = loads_->receive_until(deadline);
        if (!url) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waits_.load).count();
            return fail(fmt::format("{} 等了 {} 秒没加载完", request.url, seconds));
        }
        if (*url != kBlank) loaded = std::move(*url);
    }

    std::this_thread::sleep_for(request.settle);
    json logs = nullptr;
    if (console_) logs = TRY(read_logs(*this));
    auto picture = TRY(platform::snapshot(*view_, waits_.snapshot));
    return json{{"captured", true},
                {"height", picture.size.height},
                {"logs", std::move(logs)},
                {"png_b64", base64::encode(picture.bytes)},
                {"url", std::move(*loaded)},
                {"width", picture.size.width}};
}

Result<json> read_logs(Lens& lens) {
    auto results = std::make_shared<Inbox<Result<json>>>();
    auto started = lens.view().evaluate(fmt::format("window.{} || []", kRecord),
                                        [results](Result<json> r) { results->send(std::move(r)); });
    if (!started) return fail(started.error());
    auto got = results->receive_for(lens.waits().logs);
    results->close();
    if (!got) return fail("读页面报错超时");
    // The page owns its record: anything but an array of texts, or a record the page could not
    // hand over, counts as no messages rather than as a failed capture.
    auto is_text = [](const json& v) { return v.is_string(); };
    if (!*got || !(*got)->is_array() || !std::all_of((*got)->begin(), (*got)->end(), is_text))
        return json::array();
    return std::move(**got);
}

// ---- the camera --------------------------------------------------------------------------

Camera::Camera(Waits waits) : waits_(waits) {}

void Camera::attach(std::shared_ptr<Shell> shell, ScriptSource script) {
    std::lock_guard lock(attach_mutex_);
    if (shell_ || !shell) return;
    shell_ = std::move(shell);
    script_ = std::move(script);
}

Reply Camera::capture(const json& params) {
    std::shared_ptr<Shell> shell;
    ScriptSource script;
    {
        std::lock_guard lock(attach_mutex_);
        shell = shell_;
        script = script_;
    }
    if (!shell) return fail("桌面端还没启动好, 过一会儿再拍");
    auto request = TRY(Request::parse(params));

    std::lock_guard lock(lens_mutex_);
    if (!lens_) {
        // Whether pages get the console record is decided once, when the window is made.
        std::optional<std::string> text = script ? script() : std::nullopt;
        auto lens = Lens::open(*shell, std::move(text), waits_);
        if (!lens) return refused(fmt::format("开不了网页窗口: {}", lens.error()));
        lens_.emplace(std::move(*lens));
    }
    auto reply = lens_->shoot(request);
    if (!reply) return refused(std::move(reply).error());
    return reply;
}

}  // namespace korvo::previewshot
