// The life of one open platform socket: the receive loop, the writer, the ping task, the
// silence watch and the stop watch, all on the socket's strand.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "link/ws_socket.hpp"

namespace korvo::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kReplacedCode = 4409;

// The most replies the writer lets a corked socket hold: a queue that never runs dry must not
// keep the first replies of a burst back until a whole segment is full.
constexpr int kCorkedFrames = 16;

// Waits until cancelled. Tasks that must not end the socket by finishing park here.
asio::awaitable<void> park() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
class Session {
public:
    Session(Stream& ws, const rpc::Context& ctx, const StopFlag& stop, const Timing& timing)
        : ws_(ws),
          ctx_(ctx),
          stop_(stop),
          timing_(timing),
          shared_ctx_(std::make_shared<const rpc::Context>(ctx)),
          stop_bell_(std::make_shared<Bell>(ws.get_executor(), 1)) {}

    asio::awaitable<bool> serve() {
        auto ex = co_await asio::this_coro::executor;
        const auto id = ctx_.hub->connection_up();
        out_ = std::make_shared<rpc::Outbox>(ex);
        heard_ = Clock::now();
        // Pings and pongs of the platform count as heard too; Beast answers pings itself.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) {
            heard_ = Clock::now();
        });
        // The stop flag may be set on any thread; the bell carries it onto the socket's strand.
        stop_->on_set([bell = stop_bell_] { (void)bell->try_send(boost::system::error_code{}); });
        try {
            co_await (receive() || write() || ping() || watch() || stopped());
        } catch (const std::exception&) {
            // A task of the socket failed unexpectedly: the socket ends as if it had dropped.
        }
        stop_->clear_waker();
        if (silent_) {
            ctx_.hub->activity("warn", "ws_idle",
                               fmt::format("{} 秒没收到平台的消息, 断开重连",
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               timing_.silence)
                                               .count()));
        }
        // Replies of requests still running are dropped from now on.
        out_->close();
        ctx_.hub->connection_down(id);
        ws_.control_callback();
        drop_socket();
        co_return replaced_;
    }

private:
    void drop_socket() {
        ending_ = true;
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    asio::awaitable<void> receive() {
        beast::flat_buffer buf;
        for (;;) {
            if (stop_->is_set()) break;
            auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
            // A message that completes after the stop is never taken in: the loop may have
            // been told to stop while this read was already finishing.
            if (stop_->is_set()) break;
            heard_ = Clock::now();
            if (ec == websocket::error::closed) {
                replaced_ = ws_.reason().code == kReplacedCode;
                break;
            }
            if (ec) break;
            if (ws_.got_text()) {
                auto data = buf.cdata();
                rpc::intake(std::string_view(static_cast<const char*>(data.data()), data.size()),
                            shared_ctx_, out_);
            }
            buf.consume(buf.size());
        }
        // Fails a write that is under way so that the writer can be stopped at once.
        drop_socket();
    }

    // While more replies wait in the queue, the socket holds back partial segments (TCP_CORK),
    // and it sends them as soon as the queue runs dry: a burst of replies then leaves in a few
    // packets instead of costing one delivery and one wake-up of the platform's reader per reply.
    // Best effort: a socket that refuses the option sends every frame at once, as before.
    void cork(bool on) {
        int v = on ? 1 : 0;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    asio::awaitable<void> write() {
        bool corked = false;
        int held = 0;  // frames written since the socket was corked
        for (;;) {
            auto frame = co_await out_->next();
            if (!frame) break;
            if (!corked && out_->pending()) {
                cork(true);
                corked = true;
            }
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame),
                                                    asio::as_tuple(asio::use_awaitable));
            if (corked && (!out_->pending() || ++held >= kCorkedFrames)) {
                cork(false);
                corked = false;
                held = 0;
            }
            if (ec) {
                if (!ending_) ctx_.hub->activity("error", "send_error", ec.message());
                // Queued and later replies are lost; the receive loop goes on to the socket's end.
                out_->close();
                break;
            }
        }
        co_await park();
    }

    asio::awaitable<void> ping() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto due = Clock::now() + timing_.ping;
        for (;;) {
            timer.expires_at(due);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // cancelled with the socket
            if (!out_->push(rpc::ping_frame())) break;
            due += timing_.ping;
        }
        co_await park();
    }

    // Ends the socket as soon as the loop's stop flag is set: the platform's pings would keep a
    // stopped socket open, and its next request would still run.
    asio::awaitable<void> stopped() {
        auto [ec] = co_await stop_bell_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the socket ended for another reason
        drop_socket();
    }

    asio::awaitable<void> watch() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_at(heard_ + timing_.silence);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (Clock::now() >= heard_ + timing_.silence) {
                silent_ = true;
                co_return;
            }
        }
    }

    Stream& ws_;
    const rpc::Context& ctx_;
    const StopFlag& stop_;
    const Timing& timing_;
    // The same context, shared by the request jobs of this socket, which may outlive it.
    const std::shared_ptr<const rpc::Context> shared_ctx_;
    std::shared_ptr<rpc::Outbox> out_;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Bell> stop_bell_;
    Clock::time_point heard_;
    bool replaced_ = false;
    bool silent_ = false;
    bool ending_ = false;
};

}  // namespace

asio::awaitable<bool> serve(Socket& socket, const rpc::Context& ctx, const StopFlag& stop,
                            const Timing& timing) {
    if (auto* plain = std::get_if<Socket::Plain>(&socket.stream)) {
        Session<Socket::Plain> s(*plain, ctx, stop, timing);
        co_return co_await s.serve();
    }
    Session<Socket::Tls> s(std::get<Socket::Tls>(socket.stream), ctx, stop, timing);
    co_return co_await s.serve();
}

asio::awaitable<AttemptEnd> run(std::string_view base, std::string_view token, bool standby,
                                const rpc::Context& ctx, const StopFlag& stop,
                                const Timing& timing) {
    auto req = platform_request(fmt::format("{}/local-runtime/connect", base), token);
    if (!req) co_return Failed{req.error()};
    if (standby) req->set("x-korvo-standby", "1");
    auto dialed = co_await dial(*req, timing);
    if (std::holds_alternative<Unlinked>(dialed)) co_return Unlinked{};
    if (auto* f = std::get_if<Failed>(&dialed)) co_return std::move(*f);
    auto& sock = std::get<SocketPtr>(dialed);
    bool replaced = co_await serve(*sock, ctx, stop, timing);
    co_return Closed{replaced};
}

}  // namespace korvo::ws
