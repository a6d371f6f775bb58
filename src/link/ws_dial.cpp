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
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "base/base64.hpp"
#include "link/ws_frames.hpp"
#include "link/ws_socket.hpp"

namespace korvo::ws {

namespace beast = boost::beast;
namespace http = beast::http;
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

// What a failed upgrade means: 401/403 unlink, anything else is a failure with a readable text.
std::variant<SocketPtr, Unlinked, Failed> refused(const Upgrade& up, std::chrono::milliseconds bound) {
    if (up.ec == beast::error::timeout) return Failed{timeout_text(bound)};
    if (up.ec) return Failed{fmt::format("WebSocket handshake failed: {}", up.ec.message())};
    if (up.status != 101) {
        if (up.status == 401 || up.status == 403) return Unlinked{};
        return Failed{fmt::format("WebSocket handshake refused: HTTP {} {}", up.status, up.reason)};
    }
    return Failed{"WebSocket handshake failed: the answer is not a WebSocket upgrade"};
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

}  // namespace

template <class Stream>
asio::awaitable<Upgrade> upgrade(Stream& stream, const Request& req, beast::flat_buffer& rest) {
    Upgrade up;
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        up.ec = asio::error::no_memory;
        co_return up;
    }
    const std::string key = base64::encode({reinterpret_cast<const char*>(nonce), sizeof nonce});

    http::request<http::empty_body> out{http::verb::get, req.target, 11};
    out.set(http::field::host, req.host_header);
    out.set(http::field::upgrade, "websocket");
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::sec_websocket_key, key);
    out.set(http::field::sec_websocket_version, "13");
    for (const auto& [name, value] : req.headers) out.set(name, value);
    auto [wec, wn] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    if (wec) {
        up.ec = wec;
        co_return up;
    }
    http::response_parser<http::empty_body> parser;
    auto [rec, rn] =
        co_await http::async_read_header(stream, rest, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
        up.ec = rec;
        co_return up;
    }
    const auto& res = parser.get();
    const std::string expected = frames::accept_key(key);
    up.status = res.result_int();
    up.reason = std::string(res.reason());
    up.accepted = res.result() == http::status::switching_protocols &&
                  http::token_list(res[http::field::upgrade]).exists("websocket") &&
                  http::token_list(res[http::field::connection]).exists("upgrade") &&
                  !expected.empty() && res[http::field::sec_websocket_accept] == expected;
    co_return up;
}

template asio::awaitable<Upgrade> upgrade(beast::tcp_stream&, const Request&, beast::flat_buffer&);
template asio::awaitable<Upgrade> upgrade(beast::ssl_stream<beast::tcp_stream>&, const Request&,
                                          beast::flat_buffer&);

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

    // The awaitable is named before it is awaited (see async::blocking).
    beast::flat_buffer rest;
    Upgrade up;
    if (auto* plain = std::get_if<beast::tcp_stream>(&*transport)) {
        auto upgrading = upgrade(*plain, req, rest);
        up = co_await std::move(upgrading);
    } else {
        auto upgrading = upgrade(std::get<beast::ssl_stream<beast::tcp_stream>>(*transport), req, rest);
        up = co_await std::move(upgrading);
    }
    if (!up.accepted) co_return refused(up, bound);
    std::visit([](auto& stream) { beast::get_lowest_layer(stream).expires_never(); }, *transport);
    co_return SocketPtr(new Socket(std::move(*transport), std::move(rest)));
}

}  // namespace korvo::ws
