#pragma once
// The web side of the main window: the platform's web origin and the build's environment label,
// the run-time grant that lets the origin's pages call the window commands, the reachability
// probe, the platform's console script (fetched once and cached), the first page, the main
// window itself with its scripts, and what happens when a page asks for a new window.
//
// open_main_window and new_window_handler's handler run on the main thread; probe and
// ConsoleScript::get block and may run on any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/result.hpp"
#include "manifest/acl.hpp"
#include "ui/app.hpp"

namespace korvo::web {

// The built-in web origin. A build whose origin is not a URL is broken: the program stops with
// "KORVO_WEB_ORIGIN 不是合法地址".
boost::urls::url origin();

// The ASCII serialisation of a URL's origin: scheme, host and, when not the scheme's default,
// port; no path and no trailing slash.
std::string serialize_origin(boost::urls::url_view url);

// Whether two URLs have the same (scheme, host, port) origin; paths do not count.
bool same_origin(boost::urls::url_view a, boost::urls::url_view b);

// None for the production origin, "测试服" for the staging origin, "开发环境" for any other.
std::optional<std::string> environment_label();

// The grant of the window commands to the origin's pages in the window "main".
acl::Capability remote_capability(boost::urls::url_view origin);

// Whether the address answers a GET within 5 s with a status from 200 to 399; redirects are not
// followed (a redirect counts as an answer) and the body is not read.
bool probe(const std::string& url);

// The origin joined with "/chat/code" when it answered, else the offline page.
std::string entry_url(bool reachable, boost::urls::url_view origin);

// The platform's console script for local development pages, fetched on first use.
class ConsoleScript {
public:
    explicit ConsoleScript(boost::urls::url_view origin);

    // The script, fetching it when the cache is empty: 5 s, redirects followed, a status of 400
    // or more is a failure. "收报错的脚本取不到 ({}): {}" with the address and the cause on
    // failure, and the next call tries again. Concurrent callers wait for one fetch.
    Result<std::shared_ptr<const std::string>> get();

    const std::string& url() const { return url_; }

private:
    std::string url_;
    std::mutex mutex_;
    std::shared_ptr<const std::string> cache_;  // guarded by mutex_
};

// Cancels the context menu everywhere except over editable targets and selected text, unless
// the page handled the event itself.
std::string_view context_menu_guard();

// The console script, run only in sub-frames served from localhost or 127.0.0.1.
std::string console_wrapper(std::string_view script);

// The user agent of the main window (and of the platform link's handshakes).
std::string_view user_agent();

// Hands http(s) addresses to the system browser; every new window is refused.
ui::NewWindowHandler new_window_handler(ui::Application& app);

// Opens the window "main" on `entry` with its fixed size, title, user agent and scripts.
Result<ui::Window*> open_main_window(ui::Application& app, const std::string& entry,
                                     const std::optional<std::string>& console_script);

}  // namespace korvo::web
