#include "support/relay.hpp"
#include "support/receiver.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
            return form_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

struct TunnelRelay::Impl {
    // One io_context per thread, a session staying on one from accept to end, as the platform's
    // side of a bulk relay would: a strand over a shared context moved every message between
    // threads, and that relay's hop cost more than the companion's.
    explicit Impl(std::size_t count) : contexts(make(count)) {}
    static std::vector<std::unique_ptr<asio::io_context>> make(std::size_t count) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            out.push_back(std::make_unique<asio::io_context>(1));
            // A timer brings up the context's reactor (and its descriptors) now, so that tests
            // counting descriptors see none appear with the first session on a context.
            (void)asio::steady_timer(*out.back());
        }
        return out;
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    asio::io_context& io = *contexts.front();
    tcp::acceptor acceptor{io};
    std::size_t turn = 0;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer answer = Accept{};            // guarded by mutex
    std::vector<Handshake> handshakes;   // guarded by mutex
    std::size_t ended = 0;               // guarded by mutex
    std::size_t largest = 0;             // guarded by mutex
    std::size_t messages = 0;            // guarded by mutex
    std::size_t closes = 0;              // guarded by mutex

    asio::awaitable<void> listen() {
        for (;;) {
            auto& into = *contexts[turn++ % contexts.size()];
            auto [ec, socket] = co_await acceptor.async_accept(into, kTuple);
            if (!acceptor.is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(into, session(std::move(socket)), asio::detached);
        }
    }

    void finish() {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
        if (ec) co_return;
        Handshake hs{std::string(req.target()), headers_of(req)};
        Answer a;
        {
            std::lock_guard lock(mutex);
            handshakes.push_back(hs);
            a = answer;
            changed.notify_all();
        }
        if (!std::holds_alternative<Accept>(a) || !websocket::is_upgrade(req)) {
            int status = 500;
            if (auto* r = std::get_if<Refuse>(&a)) status = r->status;
            http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
            res.set(http::field::connection, "close");
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            co_return;
        }

        // Dial the target first, as the platform would, and refuse when it cannot be reached.
        std::string target = query_value(req.target(), "target");
        auto colon = target.rfind(':');
        tcp::socket out(stream.get_executor());
        beast::error_code tec;
        if (colon != std::string::npos) {
            tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon), tec),
                             static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
            if (!tec) std::tie(tec) = co_await out.async_connect(ep, kTuple);
        } else {
            tec = asio::error::invalid_argument;
        }
        if (tec) {
            http::response<http::string_body> res{http::status::bad_gateway, req.version()};
            res.set(http::field::connection, "close");
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            co_return;
        }
        out.set_option(tcp::no_delay(true));
        beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));

        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.binary(true);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(65536);
        auto [aec] = co_await ws.async_accept(req, kTuple);
        if (aec) co_return;
        co_await (to_target(ws, out) && to_companion(ws, out));
        finish();
    }

    asio::awaitable<void> to_target(websocket::stream<beast::tcp_stream>& ws, tcp::socket& out) {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, kTuple);
            if (ec) {
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(mutex);
                    ++closes;
                }
                break;
            }
            if (ws.got_binary()) {
                {
                    std::lock_guard lock(mutex);
                    largest = std::max(largest, buf.size());
                    ++messages;
                }
                auto [wec, wn] = co_await asio::async_write(out, buf.data(), kTuple);
                if (wec) break;
            }
            buf.consume(buf.size());
        }
        beast::error_code ignored;
        out.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> to_companion(websocket::stream<beast::tcp_stream>& ws, tcp::socket& out) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), kTuple);
            if (ec || n == 0) break;
            auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), kTuple);
            if (wec) co_return;
        }
        if (ws.is_open()) (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
    }
};

TunnelRelay::TunnelRelay(std::size_t threads) : impl_(std::make_shared<Impl>(threads)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
    for (auto& context : impl_->contexts)
        impl_->threads.emplace_back([io = context.get()] {
            auto busy = asio::make_work_guard(*io);
            io->run();
        });
}

TunnelRelay::~TunnelRelay() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    for (auto& context : impl_->contexts) context->stop();
    for (auto& t : impl_->threads) t.join();
}

std::string TunnelRelay::ws_base() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

void TunnelRelay::answer(Answer a) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(a);
}

std::vector<Handshake> TunnelRelay::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

bool TunnelRelay::wait_ended(std::size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->ended >= n; });
}

std::size_t TunnelRelay::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

std::size_t TunnelRelay::largest_message() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->largest;
}

std::size_t TunnelRelay::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

std::size_t TunnelRelay::closes_received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

double TunnelRelay::cpu_seconds() const {
    double total = 0;
    for (auto& t : impl_->threads) {
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 &&
            clock_gettime(clock, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return total;
}

}  // namespace korvo::testing
