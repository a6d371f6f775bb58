#pragma once
// The open platform socket, plain or TLS. Internal to the ws module.

#include <variant>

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

}  // namespace korvo::ws
