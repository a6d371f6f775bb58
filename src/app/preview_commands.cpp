// The preview window commands.

#include "app/preview_commands.hpp"

#include <charconv>
#include <future>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "ui/consent.hpp"
#include "ui/dispatch.hpp"

namespace korvo {

namespace web {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The address text brought to the form Boost.URL parses, the way the URL standard reads it: C0
// controls and spaces around it dropped, tabs and line breaks inside it dropped; for the special
// schemes any run of slashes and backslashes after the scheme taken as "//" and backslashes as
// slashes; spaces, quotes, angle brackets and the like, bytes outside ASCII and a second "#"
// percent-encoded, which Boost.URL refuses raw (the standard encodes them too, except "|" and
// "^", whose encoded form names the same resource).
std::string tidy(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    if (auto colon = s.find(':'); colon != std::string::npos) {
        const std::string scheme = lower(s.substr(0, colon));
        if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
            std::size_t rest = colon + 1;
            while (rest < s.size() && (s[rest] == '/' || s[rest] == '\\')) ++rest;
            std::string tail = s.substr(rest);
            for (char& c : tail) {
                if (c == '?' || c == '#') break;
                if (c == '\\') c = '/';
            }
            s = s.substr(0, colon) + "://" + tail;
        }
    }

    std::string out;
    bool fragment = false;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        const bool encode = b <= 0x20 || b >= 0x7f || std::string_view("\"<>`{}|^\\").find(c) != std::string_view::npos ||
                            (c == '#' && fragment);
        if (c == '#') fragment = true;
        if (encode)
            out += fmt::format("%{:02X}", b);
        else
            out += c;
    }
    return out;
}

}  // namespace

Result<boost::urls::url> preview_url(std::string_view text) {
    const std::string tidied = tidy(text);
    auto parsed = boost::urls::parse_uri(tidied);
    if (!parsed) return fail(fmt::format("预览地址不合法: {}", parsed.error().message()));
    boost::urls::url u(*parsed);
    const std::string scheme = lower(std::string(u.scheme()));
    // Boost.URL 1.81 takes "http://localhost:3x/" as port 3 and the path "x/"; after an authority
    // a path is empty or starts with "/", so this is a port that is no number.
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
        return fail(fmt::format("预览地址不合法: {}", "invalid port"));

    if (u.has_port()) {
        const std::string_view digits = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && (ec != std::errc() || end != digits.data() + digits.size() || value > 65535))
            return fail(fmt::format("预览地址不合法: {}", "port out of range"));
        // An empty port and the scheme's default port are no port.
        if (digits.empty() || (value == 80 && scheme == "http"))
            u.remove_port();
        else
            u.set_port_number(static_cast<std::uint16_t>(value));
    }
    // A special scheme's address needs a host.
    if (scheme == "http" && u.encoded_host().empty()) return fail(fmt::format("预览地址不合法: {}", "empty host"));

    const std::string host = lower(u.host());
    if (scheme != "http" || !u.has_authority() ||
        u.host_type() == boost::urls::host_type::ipv6 || (host != "localhost" && host != "127.0.0.1"))
        return fail(fmt::format("预览只开本机地址: {}", text));
    u.set_scheme("http");
    u.set_host(host);
    if (!u.encoded_path().empty()) return u;
    // url::set_path("/") of Boost.URL 1.81 writes "/./" here; the text is put together instead.
    std::string rooted = fmt::format("http://{}/", std::string_view(u.encoded_authority()));
    if (u.has_query()) rooted += fmt::format("?{}", std::string_view(u.encoded_query()));
    if (u.has_fragment()) rooted += fmt::format("#{}", std::string_view(u.encoded_fragment()));
    return boost::urls::url(rooted);
}

}  // namespace web

boost::asio::awaitable<Reply> preview_embed(std::string url, bool ask, previewtls::PreviewTls& tls) {
    auto checked = web::preview_url(url);
    if (!checked) co_return fail(checked.error());
    // Named first: GCC 12 destroys a temporary inside a co_await operand twice
    // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    const boost::urls::url address = std::move(*checked);
    Result<std::string> https = co_await tls.embed(address, ask);
    if (!https) co_return fail(https.error());
    json::Value out = std::move(*https);
    co_return out;
}

Reply preview_open(ui::Application& app, const std::string& url, ui::NewWindowHandler on_new_window) {
    const std::string address(TRY(web::preview_url(url)).buffer());
    if (ui::Window* shown = app.window("preview")) {
        shown->navigate(address);
        shown->unminimize();
        shown->show();
        shown->focus();
        return nullptr;
    }
    ui::WindowOptions opts;
    opts.label = "preview";
    opts.url = address;
    opts.title = "预览";
    opts.inner = {1280, 800};
    opts.min_inner = ui::Size{480, 360};
    opts.on_new_window = std::move(on_new_window);
    TRY(app.create_window(std::move(opts)));
    return nullptr;
}

bool PreviewDesk::ask_consent(const std::string& fingerprint) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    // The promise lives only in the posted job, so that a job the main loop drops unrun breaks it.
    ui::post([fingerprint, answer = std::move(answer)] { ui::ask_trust(fingerprint, [answer](bool yes) { answer->set_value(yes); }); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The main loop ended before the question could be asked: nobody consented.
        return false;
    }
}

Result<void> PreviewDesk::allow(const std::string& cert_pem) {
    return ui::call([this, &cert_pem] { return ui::allow_certificate(app_, cert_pem, "localhost"); });
}

std::shared_ptr<previewtls::PreviewTls> make_preview_tls(ui::Application& app, std::filesystem::path dir) {
    auto trust = std::make_shared<trust::Trust>(std::make_shared<PreviewDesk>(app), std::make_shared<trust::Keyring>());
    return std::make_shared<previewtls::PreviewTls>(std::move(dir), std::move(trust));
}

}  // namespace korvo
