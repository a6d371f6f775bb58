#pragma once
// The two preview window commands and what the desktop adds to trusting the preview certificate.
//
// preview_embed runs as a task of the asynchronous runtime; preview_open and everything of
// PreviewDesk that touches GTK run on the main thread (PreviewDesk's calls block a pool thread
// while they do).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "preview/previewtls.hpp"
#include "preview/trust.hpp"
#include "ui/app.hpp"

namespace korvo {

namespace web {

// A local plain-HTTP address, parsed as the URL standard does for absolute addresses: white space
// around it dropped, scheme and host in lower case, the default port dropped, "/" for an empty
// path. "预览地址不合法: {}" with the parser's text when it does not parse; "预览只开本机地址: {}"
// with the text as given unless its scheme is "http" and its host "localhost" or "127.0.0.1".
Result<boost::urls::url> preview_url(std::string_view text);

}  // namespace web

// The window command preview_embed: the HTTPS address of a local address on its front.
boost::asio::awaitable<Reply> preview_embed(std::string url, bool ask, previewtls::PreviewTls& tls);

// The window command preview_open, on the main thread: shows the address in the window
// "preview" (title "预览", 1280 × 800, at least 480 × 360), reusing it while it exists.
// `on_new_window` handles the window's requests for new windows.
Reply preview_open(ui::Application& app, const std::string& url, ui::NewWindowHandler on_new_window);

// The desktop's part of trusting the preview certificate: the consent dialog and the webviews of
// `app`. Its calls come from the blocking pool and wait for the main loop.
class PreviewDesk : public trust::Desk {
public:
    explicit PreviewDesk(ui::Application& app) : app_(app) {}
    bool ask_consent(const std::string& fingerprint) override;
    Result<void> allow(const std::string& cert_pem) override;

private:
    ui::Application& app_;
};

// The program's preview state over `dir` ("preview-tls" in the application data directory):
// consents in the user's keyring, the dialog and webviews of `app`.
std::shared_ptr<previewtls::PreviewTls> make_preview_tls(ui::Application& app, std::filesystem::path dir);

}  // namespace korvo
