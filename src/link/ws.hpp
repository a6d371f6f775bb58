#pragma once
// The platform connection: the authorised WebSocket handshake, one attempt (dial, then serve the
// open socket), the connection loop with back-off, standby and unlinking, and the program's link
// state (AppState) that every link or relink goes through.
//
// The loop and everything on its socket run as tasks of the asynchronous runtime; start_connection
// and AppState may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "link/credentials.hpp"
#include "link/hub.hpp"
#include "link/rpc.hpp"

namespace korvo::ws {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The durations of the link. Tests shorten them; the defaults are the product's values.
struct Timing {
    std::chrono::milliseconds ping = 15s;      // ping period on an open socket
    std::chrono::milliseconds silence = 45s;   // no message for this long drops the socket
    std::chrono::milliseconds handshake = 30s; // bound of connect, TLS and upgrade together
    std::chrono::milliseconds standby = 30s;   // wait between dials while replaced
    std::chrono::milliseconds backoff_unit = 1s;  // back-off steps are counted in this unit
    unsigned backoff_cap = 30;                    // ... and never exceed this many units
    std::chrono::milliseconds long_attempt = 10s; // an attempt this long resets the back-off
};

// The handshake request of a platform socket: where to connect and the headers to send.
struct Request {
    bool tls = false;
    std::string host;    // without brackets for IPv6 literals
    std::string port;    // "443" / "80" when the URL names none
    std::string target;  // path and query
    std::string host_header;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order, replacing

    // Sets a header, replacing an earlier value of the same name.
    void set(std::string name, std::string value);
};

// The fixed browser user agent; the main window sends the same text.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "KorvoDesktop/0.2.7";

// The authorised handshake request for a ws:// or wss:// URL. Used by the connection and by
// tunnel sockets. The token never appears in an error text.
Result<Request> platform_request(std::string_view url, std::string_view token);

struct Closed {
    bool replaced = false;  // the platform closed with 4409
};
struct Unlinked {};  // the handshake was refused with 401 or 403
struct Failed {
    std::string text;
};
using AttemptEnd = std::variant<Closed, Unlinked, Failed>;

// The stop flag of one connection loop: false when made, set once from any thread, read by the
// loop that owns it. The socket that the loop serves registers a waker, so that setting the flag
// ends the socket at once instead of at the platform's next message.
class Stop {
public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_relaxed); }

    // Calls wake once the flag is set (at once when it is set already); the waker must not block.
    // Replaces an earlier waker. Any thread.
    void on_set(std::function<void()> wake);
    // Drops the waker; after it returns the waker is never called again.
    void clear_waker();

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::function<void()> wake_;  // guarded by mutex_
};
using StopFlag = std::shared_ptr<Stop>;

class Socket;
struct SocketDeleter {
    void operator()(Socket* s) const noexcept;
};
using SocketPtr = std::unique_ptr<Socket, SocketDeleter>;

// Opens a socket: TCP, TLS for wss (system roots, SNI, host-name check), then the upgrade, all
// within timing.handshake. 401/403 give Unlinked; every other failure gives Failed.
asio::awaitable<std::variant<SocketPtr, Unlinked, Failed>> dial(const Request& req,
                                                               const Timing& timing);

// Serves one open socket until it ends; true when the platform closed it with 4409.
asio::awaitable<bool> serve(Socket& socket, const rpc::Context& ctx, const StopFlag& stop,
                            const Timing& timing);

// One attempt: dial "{base}/local-runtime/connect", then serve.
asio::awaitable<AttemptEnd> run(std::string_view base, std::string_view token, bool standby,
                                const rpc::Context& ctx, const StopFlag& stop,
                                const Timing& timing);

// The stop flag of the connection loop that runs now.
class ConnectionSlot {
public:
    // A new flag; the older one, if any, is set.
    StopFlag begin();
    // Takes the flag out and sets it.
    void end();

private:
    std::mutex mutex_;
    StopFlag flag_;  // guarded by mutex_
};

struct Link {
    std::string device_id;
    std::string device_token;
    std::uint64_t user_id = 0;
    bool operator==(const Link&) const = default;
};

// The running connection's stop flag and the current link, each under its own mutex; the two are
// never held together.
class AppState {
public:
    ConnectionSlot connection;

    std::optional<Link> linked() const;
    void set_linked(std::optional<Link> link);

private:
    mutable std::mutex linked_mutex_;
    std::optional<Link> linked_;  // guarded by linked_mutex_
};

// What a connection start reaches in the rest of the program. The application fills it once.
struct Deps {
    asio::any_io_executor executor;     // the asynchronous runtime
    std::string api_origin;             // fixed at build time
    std::function<std::filesystem::path()> workspace_root;  // the current setting
    std::shared_ptr<state::Hub> hub;
    std::shared_ptr<state::Events> events;  // "desktop://unlinked" goes here
    std::shared_ptr<credentials::CredentialStore> credentials;
    std::shared_ptr<rpc::Tunnels> tunnels;  // may be null
    rpc::Handler handle;                    // the request dispatcher
    rpc::Quick quick = nullptr;             // its requests answered on the runtime; null: none
    // Kills the process groups that an earlier run left in the workspace (jobs, then daemons).
    std::function<void(const std::filesystem::path& root)> reap_orphans;
    Timing timing;
    // How the loop waits; tests record the waits. Null: a timer.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// Starts a connection loop for the link, stopping the one that ran. Blocking (creates the
// workspace root and reaps leftovers on the caller's thread); the error is the I/O error's text
// when the workspace root cannot be created, and then nothing changes.
Result<void> start_connection(Link link, const Deps& deps, const std::shared_ptr<AppState>& state);

// The connection loop of one start. Exposed for tests; start_connection spawns it.
asio::awaitable<void> connection_loop(Deps deps, std::shared_ptr<AppState> state, Link link,
                                      std::string base, std::filesystem::path root,
                                      StopFlag stop);

}  // namespace korvo::ws

namespace korvo::web {

// The WebSocket base of an http(s) origin: "wss" for https, else "ws", with path "/api/v1".
// Stops the program for an origin that is not a URL or not http(s): it is fixed at build time.
std::string ws_base(std::string_view api_origin);

}  // namespace korvo::web
