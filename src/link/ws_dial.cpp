// The handshake of a platform socket: the authorised request and the dial.

#include "link/ws.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "link/ws_socket.hpp"

namespace korvo::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A header value may hold visible characters, spaces and tabs; any other control character
// (CR and LF above all) would let the value end the header early.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// One context for every TLS socket of the program: loading the system roots costs milliseconds.
ssl::context& tls_context() {
    static ssl::context* ctx = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return *ctx;
}

std::string timeout_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0)
        return fmt::format("WebSocket handshake timed out after {}s", bound.count() / 1000);
    return fmt::format("WebSocket handshake timed out after {}ms", bound.count());
}

}  // namespace

void SocketDeleter::operator()(Socket* s) const noexcept { delete s; }

void Request::set(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (beast::iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

Result<Request> platform_request(std::string_view url, std::string_view token) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(fmt::format("invalid URL: {}", parsed.error().message()));
    const auto& u = *parsed;
    Request req;
    std::string scheme(u.scheme());
    if (scheme == "wss") {
        req.tls = true;
    } else if (scheme != "ws") {
        return fail(fmt::format("URL scheme is not ws or wss: {}", scheme));
    }
    if (!u.has_authority() || u.host().empty()) return fail("URL has no host");
    if (u.has_userinfo()) return fail("URL must not carry user information");
    req.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                             : std::string(u.host_address());
    req.port = u.has_port() ? std::string(u.port()) : std::string(req.tls ? "443" : "80");
    req.host_header = std::string(u.encoded_host_and_port());
    req.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) req.target += "?" + std::string(u.encoded_query());

    std::string authorization = fmt::format("Bearer {}", token);
    // The value carries the secret token: the error names the header, never the value.
    if (!valid_header_value(authorization)) return fail("invalid value for header authorization");
    req.set("authorization", std::move(authorization));
    req.set("user-agent", std::string(kUserAgent));
    return req;
}

namespace {

template <class Stream>
void decorate(Stream& ws, const Request& req) {
    ws.set_option(websocket::stream_base::decorator(
        [headers = req.headers](websocket::request_type& r) {
            for (const auto& [k, v] : headers) r.set(k, v);
        }));
    // The socket's own time-outs stay off: the serving loop watches silence itself.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
}

// What a failed upgrade means: 401/403 unlink, anything else is a failure with a readable text.
std::variant<SocketPtr, Unlinked, Failed> refused(const beast::error_code& ec,
                                                  const websocket::response_type& res,
                                                  std::chrono::milliseconds bound) {
    if (ec == beast::error::timeout) {
        return Failed{timeout_text(bound)};
    }
    if (ec == websocket::error::upgrade_declined) {
        unsigned status = res.result_int();
        if (status == 401 || status == 403) return Unlinked{};
        return Failed{fmt::format("WebSocket handshake refused: HTTP {} {}", status,
                                  std::string(res.reason()))};
    }
    return Failed{fmt::format("WebSocket handshake failed: {}", ec.message())};
}

// Connects the TCP layer of `stream` (a tcp_stream or an ssl_stream over one) and secures it
// when it is TLS, all before the deadline.
template <class Stream>
asio::awaitable<Result<Transport>> secure(Stream stream, const std::vector<tcp::endpoint>& endpoints,
                                          std::chrono::steady_clock::time_point deadline,
                                          const Request& req, std::chrono::milliseconds bound) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_at(deadline);
    auto [cec, ep] =
        co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec == beast::error::timeout) co_return fail(timeout_text(bound));
    if (cec) co_return fail(fmt::format("cannot connect to {}: {}", req.host_header, cec.message()));
    // Frames are small and answered one by one: with Nagle's algorithm a frame could wait for
    // the peer's delayed acknowledgement of the one before (tens of milliseconds).
    beast::error_code nec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nec);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        // SNI names the host; an address literal is not sent as a server name.
        beast::error_code lec;
        (void)asio::ip::make_address(req.host, lec);
        if (lec && !SSL_set_tlsext_host_name(stream.native_handle(), req.host.c_str()))
            co_return fail("TLS: cannot set the server name");
        stream.set_verify_callback(ssl::host_name_verification(req.host));
        auto [tec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
        if (tec == beast::error::timeout) co_return fail(timeout_text(bound));
        if (tec) co_return fail(fmt::format("TLS handshake failed: {}", tec.message()));
    }
    co_return Transport(std::move(stream));
}

// Upgrades a connected transport held in `sock` before the deadline that its lowest layer
// carries. `ws` lives in `sock`.
template <class Stream>
asio::awaitable<std::variant<SocketPtr, Unlinked, Failed>> upgrade(SocketPtr sock, Stream& ws,
                                                                   const Request& req,
                                                                   std::chrono::milliseconds bound) {
    decorate(ws, req);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, req.host_header, req.target,
                                             asio::as_tuple(asio::use_awaitable));
    if (hec) co_return refused(hec, res, bound);
    beast::get_lowest_layer(ws).expires_never();
    co_return std::move(sock);
}

}  // namespace

asio::awaitable<Result<Transport>> connect(const Request& req,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds bound) {
    auto ex = co_await asio::this_coro::executor;

    // An address literal needs no resolver (and no resolver thread).
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    auto literal = asio::ip::make_address(req.host, ec);
    unsigned short port = 0;
    try {
        port = static_cast<unsigned short>(std::stoul(req.port));
    } catch (const std::exception&) {
        co_return fail(fmt::format("invalid port: {}", req.port));
    }
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(req.host, req.port,
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail(fmt::format("cannot resolve {}: {}", req.host, rec.message()));
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(timeout_text(bound));

    // The awaitable is named before it is awaited (see async::blocking).
    if (!req.tls) {
        auto secured = secure(beast::tcp_stream(ex), endpoints, deadline, req, bound);
        co_return co_await std::move(secured);
    }
    auto secured =
        secure(beast::ssl_stream<beast::tcp_stream>(ex, tls_context()), endpoints, deadline, req, bound);
    co_return co_await std::move(secured);
}

asio::awaitable<std::variant<SocketPtr, Unlinked, Failed>> dial(const Request& req,
                                                               const Timing& timing) {
    const auto bound = timing.handshake;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto connecting = connect(req, deadline, bound);
    Result<Transport> transport = co_await std::move(connecting);
    if (!transport) co_return Failed{std::move(transport.error())};

    // The stream is named before the socket moves into the call, and the awaitable before it is
    // awaited (see async::blocking).
    if (auto* plain = std::get_if<beast::tcp_stream>(&*transport)) {
        SocketPtr sock(new Socket(std::in_place_type<Socket::Plain>, std::move(*plain)));
        auto& ws = std::get<Socket::Plain>(sock->stream);
        auto upgrading = upgrade(std::move(sock), ws, req, bound);
        co_return co_await std::move(upgrading);
    }
    auto& tls = std::get<beast::ssl_stream<beast::tcp_stream>>(*transport);
    SocketPtr sock(new Socket(std::in_place_type<Socket::Tls>, std::move(tls)));
    auto& ws = std::get<Socket::Tls>(sock->stream);
    auto upgrading = upgrade(std::move(sock), ws, req, bound);
    co_return co_await std::move(upgrading);
}

}  // namespace korvo::ws
