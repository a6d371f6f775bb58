#include "preview/tunnel.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/handle.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/storefile.hpp"
#include "exec/callbacks.hpp"
#include "exec/jobs.hpp"
#include "link/ws.hpp"
#include "link/ws_socket.hpp"

namespace korvo::tunnel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Local to platform: one buffer of kChunk bytes for the connection; every read becomes one
// binary message. At the local end of stream (or any failure) the socket's sending half is
// closed with a close message.
template <class Stream>
asio::awaitable<void> upstream(tcp::socket& local, Stream& ws) {
    std::vector<char> buf(kChunk, 0);
    for (;;) {
        auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), kTuple);
        if (ec || n == 0) break;
        // The write completes before the next read refills the buffer, so the message can be
        // sent from the buffer itself; the client's masking works on a copy of its own.
        auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
    }
    (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
}

// Platform to local: binary messages are written whole; text messages are dropped (control
// frames never reach here). A close, the end of the stream or any failure shuts down the local
// write side, so the local program sees end of stream after all earlier data.
template <class Stream>
asio::awaitable<void> downstream(tcp::socket& local, Stream& ws) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, kTuple);
        if (ec) break;
        if (ws.got_binary()) {
            auto [wec, wn] = co_await asio::async_write(local, buf.data(), kTuple);
            if (wec) break;
        }
        buf.consume(buf.size());
    }
    beast::error_code ignored;
    local.shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Stream>
asio::awaitable<void> bridge_stream(tcp::socket& local, Stream& ws) {
    ws.binary(true);
    ws.auto_fragment(false);
    // One masked write per message instead of one per 4 KiB.
    ws.write_buffer_bytes(kChunk);
    co_await (upstream(local, ws) || downstream(local, ws));
}

}  // namespace

void EndpointCell::set(std::optional<Endpoint> e) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(e);
}

std::optional<Endpoint> EndpointCell::get() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

Tunnels::Tunnels(std::filesystem::path path, asio::any_io_executor executor)
    : path_(std::move(path)),
      executor_(std::move(executor)),
      endpoint_(std::make_shared<EndpointCell>()) {}

void Tunnels::set_endpoint(std::optional<Endpoint> endpoint) { endpoint_->set(std::move(endpoint)); }

void Tunnels::set_endpoint(std::string ws_base, std::string device_token) {
    set_endpoint(Endpoint{std::move(ws_base), std::move(device_token)});
}

std::string serialise(const Table& table) { return json::dump_pretty(json::Value(table)); }

std::optional<Table> parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    Table out;
    for (const auto& [target, port] : value->items()) {
        auto n = json::as_u64(port);
        if (!n || *n > 65535) return std::nullopt;
        out[target] = static_cast<std::uint16_t>(*n);
    }
    return out;
}

Table Tunnels::load() const {
    auto text = jobs::read_text(path_);
    if (!text) return {};
    return parse(*text).value_or(Table{});
}

Result<void> Tunnels::save(const Table& table) const {
    if (path_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return fail(os_error(ec));
    }
    // Replaced in one step: truncating in place would lose every saved port to a crash or a
    // full disk in the middle of the write.
    return storefile::replace(path_, serialise(table));
}

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port,
                                    const asio::ip::address& address) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint ep(address, port);
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(os_error(ec.value()));
    return acceptor;
}

Result<tcp::acceptor> bind_any(const asio::any_io_executor& ex) { return bind_loopback(ex, 0); }

Result<std::uint16_t> Tunnels::open_now(const std::string& target) {
    std::lock_guard lock(running_mutex_);
    if (auto it = running_.find(target); it != running_.end()) return it->second;

    Table table = load();
    std::optional<tcp::acceptor> listener;
    if (auto saved = table.find(target); saved != table.end()) {
        // A saved port that another program took meanwhile is not an error: a new one replaces it.
        if (auto bound = bind_loopback(executor_, saved->second)) listener.emplace(std::move(*bound));
    }
    if (!listener) listener.emplace(TRY(bind_any(executor_)));

    beast::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec) return fail(os_error(ec.value()));
    const std::uint16_t port = local.port();

    // A tunnel never runs unless its port is saved: the listener closes with this scope.
    if (auto [slot, added] = table.try_emplace(target, port); added || slot->second != port) {
        slot->second = port;
        TRY(save(table));
    }

    asio::co_spawn(executor_, accept_loop(std::move(*listener), target, endpoint_), asio::detached);
    running_.emplace(target, port);
    return port;
}

asio::awaitable<Result<std::uint16_t>> Tunnels::open(std::string target) {
    // The table is read and written (with a flush to disk) on the blocking pool, never on the
    // runtime's thread, which every socket shares.
    auto body = [this, target = std::move(target)] { return open_now(target); };
    auto done = co_await async::blocking(std::move(body));
    if (!done) co_return fail(done.error());
    co_return std::move(*done);
}

asio::awaitable<void> Tunnels::restore() {
    const Table saved = load();
    for (const auto& entry : saved) {
        Result<std::uint16_t> ignored = co_await open(entry.first);
        (void)ignored;
    }
}

std::string tunnel_url(std::string_view base, std::string_view target) {
    std::string text = fmt::format("{}/local-runtime/tunnel", base);
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return text;
    boost::urls::url u(*parsed);
    std::string pair = "target=" + jobs::form_encode(target);
    std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    u.set_encoded_query(query.empty() ? pair : query + "&" + pair);
    return std::string(u.buffer());
}

asio::awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& listener) {
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(kTuple);
        if (!ec) co_return std::move(socket);
        if (!listener.is_open()) co_return std::nullopt;
        asio::steady_timer pause(listener.get_executor(), 100ms);
        (void)co_await pause.async_wait(kTuple);
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string target,
                                  std::shared_ptr<EndpointCell> endpoint) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::optional<tcp::socket> accepted = co_await accept_next(listener);
        if (!accepted) co_return;
        tcp::socket socket = std::move(*accepted);
        auto current = endpoint->get();
        if (!current) {
            // No platform connection has started yet: nobody to carry the bytes to.
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // A strand per connection: both directions of the bridge touch the same socket pair.
        asio::co_spawn(asio::make_strand(ex), connection(std::move(socket), std::move(*current), target),
                       asio::detached);
    }
}

asio::awaitable<void> connection(tcp::socket local, Endpoint endpoint, std::string target) {
    beast::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    auto request = ws::platform_request(tunnel_url(endpoint.base, target), endpoint.token);
    if (!request) co_return;
    const ws::Timing timing{};
    auto dialed = co_await ws::dial(*request, timing);
    auto* socket = std::get_if<ws::SocketPtr>(&dialed);
    if (!socket) co_return;
    co_await bridge(local, **socket);
}

asio::awaitable<void> bridge(tcp::socket& local, ws::Socket& socket) {
    if (auto* plain = std::get_if<ws::Socket::Plain>(&socket.stream)) {
        beast::error_code ignored;
        beast::get_lowest_layer(*plain).socket().set_option(tcp::no_delay(true), ignored);
        co_await bridge_stream(local, *plain);
    } else {
        auto& tls = std::get<ws::Socket::Tls>(socket.stream);
        beast::error_code ignored;
        beast::get_lowest_layer(tls).socket().set_option(tcp::no_delay(true), ignored);
        co_await bridge_stream(local, tls);
    }
}

}  // namespace korvo::tunnel
