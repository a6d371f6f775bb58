#pragma once
// The test platform: a loopback server on Beast that plays the hosted platform's side of the
// link. It serves the WebSocket endpoints /api/v1/local-runtime/connect and
// /api/v1/local-runtime/tunnel, each scriptable (accept, refuse with any status, or stay silent
// at the upgrade), records every handshake and every frame it receives, and lets a test send
// frames, close with any code or drop a socket. Plain HTTP routes on the same port serve the
// later needs (web origin page, console script, callbacks, update manifest and packages).
//
// The server runs on a thread of its own; every method may be called from any test thread.
// Destroy peers before their platform.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace korvo::testing {

using namespace std::chrono_literals;

// Header names are stored in lower case.
using Headers = std::map<std::string, std::string>;

// The header fields of a Beast request or response, names in lower case.
template <class Fields>
Headers headers_of(const Fields& fields) {
    Headers out;
    for (const auto& f : fields) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[std::move(name)] = std::string(f.value());
    }
    return out;
}

struct Handshake {
    std::string target;
    Headers headers;
};

// How the platform answers the next WebSocket upgrade on an endpoint.
struct Accept {};
struct Refuse {
    explicit Refuse(int s = 403, std::string b = {}) : status(s), body(std::move(b)) {}
    int status;
    std::string body;
};
// Reads the upgrade request and never answers it; the TCP connection stays open.
struct Silent {};
using Answer = std::variant<Accept, Refuse, Silent>;

// One accepted WebSocket, driven from the test thread.
class Peer {
public:
    struct Conn;
    explicit Peer(std::shared_ptr<Conn> conn);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const Handshake& handshake() const;

    void send(std::string text);
    void send_binary(std::string bytes);
    void send_ping();
    // A closing handshake with this code.
    void close(std::uint16_t code, std::string reason = {});
    // Drops the TCP connection without a closing handshake.
    void kill();

    // The next text frame received (in arrival order), or nullopt when none came within `wait`
    // or the socket ended.
    std::optional<std::string> next(std::chrono::milliseconds wait = 10s);
    // Every text frame received so far.
    std::vector<std::string> received() const;
    // Waits until the companion's side ended the socket (read failed or closed).
    bool wait_closed(std::chrono::milliseconds wait = 10s);
    bool closed() const;

private:
    std::shared_ptr<Conn> conn_;
};

struct HttpRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body{};
    Headers headers{};
    // When set, the response announces the whole body's length but sends only this many of its
    // bytes, then closes the connection: a download cut short.
    std::optional<std::size_t> cut{};
    // When set, the body is this file's content, read while it is sent (large downloads).
    std::filesystem::path file{};
};

class Platform {
public:
    static constexpr std::string_view kConnect = "/api/v1/local-runtime/connect";
    static constexpr std::string_view kTunnel = "/api/v1/local-runtime/tunnel";

    // Listens on `address` (a loopback address: 127.0.0.1 unless a test needs a second host).
    explicit Platform(std::string address = "127.0.0.1");
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://{address}:{port}"
    std::string origin() const;
    // "ws://{address}:{port}/api/v1", the WebSocket base the companion dials under.
    std::string ws_base() const;

    // The answer to every later upgrade on the endpoint (Accept until set).
    void answer(std::string_view endpoint, Answer a);
    // A one-time answer, used before the default; several queue up in order.
    void answer_next(std::string_view endpoint, Answer a);

    // The next socket opened on the endpoint, or nullptr when none opened within `wait`.
    std::shared_ptr<Peer> accept(std::string_view endpoint = kConnect,
                                 std::chrono::milliseconds wait = 10s);
    // Every upgrade request seen on the endpoint, whatever its answer.
    std::vector<Handshake> handshakes(std::string_view endpoint = kConnect) const;
    std::size_t dials(std::string_view endpoint = kConnect) const;
    // Waits until at least n upgrade requests arrived on the endpoint.
    bool wait_dials(std::size_t n, std::string_view endpoint = kConnect,
                    std::chrono::milliseconds wait = 10s) const;

    // Plain HTTP: the handler for a path (the target without its query). Runs on the server's
    // thread. Unrouted paths answer 404.
    void route(std::string path, std::function<HttpResponse(const HttpRequest&)> handler);
    std::vector<HttpRequest> http_requests(std::string_view path) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::string address_;
    std::uint16_t port_ = 0;
};

}  // namespace korvo::testing
