#pragma once
// The open platform socket, plain or TLS. Internal to the ws module.

#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "link/ws.hpp"

namespace korvo::ws {

class Socket {
public:
    using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Tls = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    template <class... Args>
    explicit Socket(Args&&... args) : stream(std::forward<Args>(args)...) {}

    std::variant<Plain, Tls> stream;
};

// A connection to a request's host before any upgrade: TCP, secured for "wss".
using Transport =
    std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Resolves (unless the host is an address literal), connects without Nagle's delay and, for
// "wss", secures the connection (system roots, SNI, host-name check), all before the deadline.
// The lowest layer still expires at the deadline: the caller's upgrade falls under it too, and
// the caller clears it afterwards. Failures are readable texts.
asio::awaitable<Result<Transport>> connect(const Request& req,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds bound);

}  // namespace korvo::ws
