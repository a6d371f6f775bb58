#include "support/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct Endpoint {
    std::deque<Answer> next;
    Answer fallback = Accept{};
    std::vector<Handshake> handshakes;
    std::deque<std::shared_ptr<Peer>> opened;
};

struct Platform::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Endpoint, std::less<>> endpoints;  // guarded by mutex
    std::map<std::string, std::function<HttpResponse(const HttpRequest&)>, std::less<>>
        routes;                                                   // guarded by mutex
    std::map<std::string, std::vector<HttpRequest>, std::less<>> requests;  // guarded by mutex

    asio::awaitable<void> listen();
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> serve_http(beast::tcp_stream& stream,
                                     http::request<http::string_body> req);
};

// The server-side state of one open WebSocket. Lives on the server's thread; the test thread
// reaches it through posts and the received-frame queue.
struct Peer::Conn : std::enable_shared_from_this<Peer::Conn> {
    struct Text { std::string data; };
    struct Binary { std::string data; };
    struct Ping {};
    struct Close { std::uint16_t code; std::string reason; };
    using Out = std::variant<Text, Binary, Ping, Close>;

    Conn(websocket::stream<beast::tcp_stream> s, Handshake h)
        : ws(std::move(s)), handshake(std::move(h)) {}

    websocket::stream<beast::tcp_stream> ws;
    Handshake handshake;
    std::deque<Out> out;  // server thread only
    bool writing = false; // server thread only

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> inbox;     // guarded by mutex
    std::vector<std::string> all;      // guarded by mutex
    bool ended = false;                // guarded by mutex

    void push(Out o) {
        asio::post(ws.get_executor(), [self = shared_from_this(), o = std::move(o)]() mutable {
            self->out.push_back(std::move(o));
            if (!self->writing) {
                self->writing = true;
                asio::co_spawn(self->ws.get_executor(), self->write_all(), asio::detached);
            }
        });
    }

    asio::awaitable<void> write_all() {
        auto self = shared_from_this();
        try {
            while (!out.empty()) {
                Out o = std::move(out.front());
                out.pop_front();
                if (auto* t = std::get_if<Text>(&o)) {
                    ws.text(true);
                    co_await ws.async_write(asio::buffer(t->data), asio::use_awaitable);
                } else if (auto* b = std::get_if<Binary>(&o)) {
                    ws.binary(true);
                    co_await ws.async_write(asio::buffer(b->data), asio::use_awaitable);
                } else if (std::holds_alternative<Ping>(o)) {
                    co_await ws.async_ping({}, asio::use_awaitable);
                } else if (auto* c = std::get_if<Close>(&o)) {
                    websocket::close_reason reason(static_cast<websocket::close_code>(c->code), c->reason);
                    co_await ws.async_close(reason, asio::use_awaitable);
                }
            }
        } catch (const std::exception&) {
            out.clear();
        }
        writing = false;
    }

    asio::awaitable<void> read_all() {
        auto self = shared_from_this();
        beast::flat_buffer buf;
        try {
            for (;;) {
                co_await ws.async_read(buf, asio::use_awaitable);
                if (ws.got_text()) {
                    std::string frame = beast::buffers_to_string(buf.data());
                    std::lock_guard lock(mutex);
                    inbox.push_back(frame);
                    all.push_back(std::move(frame));
                    changed.notify_all();
                }
                buf.consume(buf.size());
            }
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
};

Peer::Peer(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

Peer::~Peer() {
    // The connection is released on the server's thread, where its operations run.
    auto ex = conn_->ws.get_executor();
    asio::post(ex, [c = std::move(conn_)] {});
}

const Handshake& Peer::handshake() const { return conn_->handshake; }
void Peer::send(std::string text) { conn_->push(Conn::Text{std::move(text)}); }
void Peer::send_binary(std::string bytes) { conn_->push(Conn::Binary{std::move(bytes)}); }
void Peer::send_ping() { conn_->push(Conn::Ping{}); }
void Peer::close(std::uint16_t code, std::string reason) {
    conn_->push(Conn::Close{code, std::move(reason)});
}

void Peer::kill() {
    asio::post(conn_->ws.get_executor(), [c = conn_] {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(c->ws).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    });
}

std::optional<std::string> Peer::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(conn_->mutex);
    conn_->changed.wait_for(lock, wait, [&] { return !conn_->inbox.empty() || conn_->ended; });
    if (conn_->inbox.empty()) return std::nullopt;
    std::string frame = std::move(conn_->inbox.front());
    conn_->inbox.pop_front();
    return frame;
}

std::vector<std::string> Peer::received() const {
    std::lock_guard lock(conn_->mutex);
    return conn_->all;
}

bool Peer::wait_closed(std::chrono::milliseconds wait) {
    std::unique_lock lock(conn_->mutex);
    return conn_->changed.wait_for(lock, wait, [&] { return conn_->ended; });
}

bool Peer::closed() const {
    std::lock_guard lock(conn_->mutex);
    return conn_->ended;
}

Platform::Platform(std::string address) : impl_(std::make_shared<Impl>()), address_(std::move(address)) {
    tcp::endpoint ep(asio::ip::make_address(address_), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Platform::~Platform() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    impl_->io.stop();
    impl_->thread.join();
    // Peers still queued hold connections; release them before the context goes.
    std::lock_guard lock(impl_->mutex);
    impl_->endpoints.clear();
}

std::string Platform::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
std::string Platform::ws_base() const {
    return "ws://" + address_ + ":" + std::to_string(port_) + "/api/v1";
}

void Platform::answer(std::string_view endpoint, Answer a) {
    std::lock_guard lock(impl_->mutex);
    impl_->endpoints[std::string(endpoint)].fallback = std::move(a);
}

void Platform::answer_next(std::string_view endpoint, Answer a) {
    std::lock_guard lock(impl_->mutex);
    impl_->endpoints[std::string(endpoint)].next.push_back(std::move(a));
}

std::shared_ptr<Peer> Platform::accept(std::string_view endpoint, std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    auto& ep = impl_->endpoints[std::string(endpoint)];
    impl_->changed.wait_for(lock, wait, [&] { return !ep.opened.empty(); });
    if (ep.opened.empty()) return nullptr;
    auto peer = std::move(ep.opened.front());
    ep.opened.pop_front();
    return peer;
}

std::vector<Handshake> Platform::handshakes(std::string_view endpoint) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->endpoints.find(endpoint);
    return it == impl_->endpoints.end() ? std::vector<Handshake>{} : it->second.handshakes;
}

std::size_t Platform::dials(std::string_view endpoint) const {
    return handshakes(endpoint).size();
}

bool Platform::wait_dials(std::size_t n, std::string_view endpoint,
                          std::chrono::milliseconds wait) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, wait, [&] {
        auto it = impl_->endpoints.find(endpoint);
        return it != impl_->endpoints.end() && it->second.handshakes.size() >= n;
    });
}

void Platform::route(std::string path, std::function<HttpResponse(const HttpRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

std::vector<HttpRequest> Platform::http_requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->requests.find(path);
    return it == impl_->requests.end() ? std::vector<HttpRequest>{} : it->second;
}

asio::awaitable<void> Platform::Impl::listen() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Platform::Impl::session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string path = path_of(req.target());
    bool ws_endpoint = path == kConnect || path == kTunnel;
    if (!(ws_endpoint && websocket::is_upgrade(req))) {
        co_await serve_http(stream, std::move(req));
        co_return;
    }

    Handshake hs{std::string(req.target()), headers_of(req)};
    Answer answer;
    {
        std::lock_guard lock(mutex);
        auto& ep = endpoints[path];
        ep.handshakes.push_back(hs);
        if (!ep.next.empty()) {
            answer = std::move(ep.next.front());
            ep.next.pop_front();
        } else {
            answer = ep.fallback;
        }
        changed.notify_all();
    }

    if (auto* refuse = std::get_if<Refuse>(&answer)) {
        http::response<http::string_body> res{static_cast<http::status>(refuse->status),
                                              req.version()};
        res.set(http::field::connection, "close");
        res.body() = refuse->body;
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    if (std::holds_alternative<Silent>(answer)) {
        // Holds the connection without a word until the platform stops or the peer goes.
        char byte;
        (void)co_await stream.socket().async_read_some(asio::buffer(&byte, 1),
                                                       asio::as_tuple(asio::use_awaitable));
        co_return;
    }

    auto conn = std::make_shared<Peer::Conn>(websocket::stream<beast::tcp_stream>(std::move(stream)),
                                             std::move(hs));
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The server side never times a socket out by itself: tests decide when it ends.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = std::chrono::seconds(30);
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    conn->ws.set_option(none);
    auto [aec] = co_await conn->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
        std::lock_guard lock(mutex);
        endpoints[path].opened.push_back(std::make_shared<Peer>(conn));
        changed.notify_all();
    }
    co_await conn->read_all();
}

asio::awaitable<void> Platform::Impl::serve_http(beast::tcp_stream& stream,
                                                 http::request<http::string_body> req) {
    HttpRequest r{std::string(req.method_string()), std::string(req.target()), headers_of(req),
                  req.body()};
    std::string path = path_of(req.target());
    std::function<HttpResponse(const HttpRequest&)> handler;
    {
        std::lock_guard lock(mutex);
        requests[path].push_back(r);
        if (auto it = routes.find(path); it != routes.end()) handler = it->second;
    }
    HttpResponse missing;
    missing.status = 404;
    missing.body = "not found";
    HttpResponse out = handler ? handler(r) : missing;
    auto head = [&](auto& res) {
        res.set(http::field::content_type, out.content_type);
        res.set(http::field::connection, "close");
        for (const auto& [k, v] : out.headers) res.set(k, v);
    };
    if (!out.file.empty()) {
        // Sent in large pieces: Beast's file body reads 4 KiB at a time, which would make the
        // server, not the client, the measure of a download.
        std::ifstream in(out.file, std::ios::binary);
        std::error_code size_ec;
        auto size = std::filesystem::file_size(out.file, size_ec);
        http::response<http::empty_body> res{static_cast<http::status>(out.status), req.version()};
        head(res);
        res.content_length(size_ec ? 0 : size);
        http::response_serializer<http::empty_body> sr{res};
        auto [hec, hn] =
            co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        std::vector<char> chunk(1 << 20);
        while (!hec && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
    } else {
        http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
        head(res);
        res.body() = std::move(out.body);
        res.prepare_payload();
        if (out.cut) {
            // The header announces the whole body; only its first bytes follow.
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
            auto part = std::string_view(res.body()).substr(0, *out.cut);
            co_await asio::async_write(stream, asio::buffer(part.data(), part.size()),
                                       asio::as_tuple(asio::use_awaitable));
        } else {
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        }
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace korvo::testing
