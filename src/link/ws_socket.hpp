#pragma once
// The open platform socket, plain or TLS. Internal to the ws module.

#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "link/ws.hpp"

namespace korvo::ws {

// A connection to a request's host before any upgrade: TCP, secured for "wss".
using Transport =
    std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// An open platform socket: the upgraded transport and the bytes that came after the upgrade's
// answer in the same read (the platform may speak first). The companion frames its messages
// itself from here on.
class Socket {
public:
    Socket(Transport t, boost::beast::flat_buffer r) : transport(std::move(t)), rest(std::move(r)) {}

    Transport transport;
    boost::beast::flat_buffer rest;
};

// What an upgrade came to: `ec` when the transport failed (a time-out included); otherwise the
// answer's status and reason, and whether it accepted the upgrade (101 with the right headers
// and key).
struct Upgrade {
    boost::beast::error_code ec;
    unsigned status = 0;
    std::string reason;
    bool accepted = false;
};

// Upgrades a connected transport (a tcp_stream or an ssl_stream over one) under the deadline
// that its lowest layer carries, sending req's headers. Done here rather than by the WebSocket
// library so that the bytes which follow the answer in the same read stay ours (`rest`).
template <class Stream>
asio::awaitable<Upgrade> upgrade(Stream& stream, const Request& req, boost::beast::flat_buffer& rest);


// Resolves (unless the host is an address literal), connects without Nagle's delay and, for
// "wss", secures the connection (system roots, SNI, host-name check), all before the deadline.
// The lowest layer still expires at the deadline: the caller's upgrade falls under it too, and
// the caller clears it afterwards. Failures are readable texts.
asio::awaitable<Result<Transport>> connect(const Request& req,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds bound);

}  // namespace korvo::ws
