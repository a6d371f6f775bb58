#pragma once
// Local TCP tunnels: the platform asks for a local port that leads to a target of its choosing;
// every connection a local program makes to that port is carried over a WebSocket of its own to
// the platform, which forwards the bytes to the target. The table of targets and their ports is
// kept in "tunnels.json" so that a tunnel reopens on the same port at the next start.
//
// Every listener and every connection is a task of the asynchronous runtime. Tunnels may be used
// from any thread; open() runs as a coroutine on the runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "link/rpc.hpp"

namespace korvo::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Where tunnel connections dial: the platform's WebSocket base and the device token.
struct Endpoint {
    std::string base;
    std::string token;
};

// The endpoint shared by the table and every listener, so that a replaced endpoint is seen by all
// tunnels at their next accepted connection. The lock is held only to replace or copy the value.
class EndpointCell {
public:
    void set(std::optional<Endpoint> e);
    std::optional<Endpoint> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<Endpoint> endpoint_;  // guarded by mutex_
};

// Target text to local port. The order carries no meaning.
using Table = std::map<std::string, std::uint16_t>;

// The largest binary message a tunnel sends: one read of the local connection.
inline constexpr std::size_t kChunk = 65536;

// How long a tunnel waits for the platform to answer its close after the local end of stream
// before it drops both connections.
inline constexpr std::chrono::seconds kCloseWait{3};

class Tunnels : public rpc::Tunnels {
public:
    // Touches no file. Listeners and connections run on `executor`.
    Tunnels(std::filesystem::path path, asio::any_io_executor executor);
    Tunnels(const Tunnels&) = delete;
    Tunnels& operator=(const Tunnels&) = delete;

    // Replaces the endpoint; later accepted connections dial with it.
    void set_endpoint(std::optional<Endpoint> endpoint);
    void set_endpoint(std::string ws_base, std::string device_token) override;

    // The saved table; a missing, unreadable or damaged file gives an empty one.
    Table load() const;
    // Writes the table through a temporary file and a rename.
    Result<void> save(const Table& table) const;

    // The local port of the target's tunnel, opening it when it is not running: on its saved port
    // when that port can be bound, else on a new one, which is saved before the tunnel runs.
    asio::awaitable<Result<std::uint16_t>> open(std::string target) override;
    // Reopens every saved tunnel, one after the other.
    asio::awaitable<void> restore();

    const std::filesystem::path& path() const { return path_; }

private:
    Result<std::uint16_t> open_now(const std::string& target);

    const std::filesystem::path path_;
    const asio::any_io_executor executor_;
    const std::shared_ptr<EndpointCell> endpoint_;
    // Held across the whole of an open, which never waits inside: opens never overlap and one
    // target is never bound twice.
    std::mutex running_mutex_;
    std::map<std::string, std::uint16_t> running_;  // guarded by running_mutex_
};

// A listener on a loopback address (127.0.0.1 unless told) at the port (0: any free port).
Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port,
                                    const asio::ip::address& address = asio::ip::address_v4::loopback());
Result<tcp::acceptor> bind_any(const asio::any_io_executor& ex);

// The listener's next connection. A failed accept (out of descriptors, a connection that died in
// the queue) is tried again after 100 ms, unreported; nothing once the listener is closed.
asio::awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& listener);

// "{base}/local-runtime/tunnel" with the query pair target={form-encoded target} appended.
std::string tunnel_url(std::string_view base, std::string_view target);

// The table's file text: two-space indentation, "{}" when empty, no final line break.
std::string serialise(const Table& table);
// The table from the file's text; nullopt unless it is one object of unsigned 16-bit integers.
std::optional<Table> parse(std::string_view text);

// The connections one tunnel holds at once: each costs two descriptors (the local socket and
// the platform's) and a socket at the platform, so a tunnel holds at most 512 descriptors, and
// all tunnels and fronts together keep to the budget of room.hpp. Further connections wait in
// the listen queue until one ends. A tunnel has no handshake of its own on the local side: its
// dial to the platform has the link's time limit, so its room counts every connection as in
// its handshake.
inline constexpr std::size_t kTunnelConnections = 256;

// The listener task of one tunnel. Never ends by itself. Each connection it accepts, while the
// tunnel holds fewer than `connections`, runs on an io thread kept for tunnel connections, an
// idle one or else a new one up to a cap (on the listener's executor when none can be started),
// where it stays to its end.
asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string target,
                                  std::shared_ptr<EndpointCell> endpoint,
                                  std::size_t connections = kTunnelConnections);

// One accepted connection: dials the tunnel socket with the endpoint and relays bytes both ways
// until one direction has ended; the other is then abandoned. Local end of stream sends the
// socket's close and waits at most kCloseWait for the platform's answer; the platform's close (or
// end) shuts down the local write side. Failures close the local connection silently.
asio::awaitable<void> connection(tcp::socket local, Endpoint endpoint, std::string target);

}  // namespace korvo::tunnel
