// The life of one open platform socket: the receive loop, the writer, the ping task, the
// silence watch and the stop watch, all on the socket's strand. The socket frames its messages
// itself (see ws_frames.hpp).

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "link/ws_frames.hpp"
#include "link/ws_socket.hpp"

namespace korvo::ws {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint16_t kReplacedCode = 4409;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;
constexpr std::uint16_t kTooBig = 1009;
// The largest message taken from the platform.
constexpr std::size_t kMessageMax = 16 * 1024 * 1024;
// One read from the platform.
constexpr std::size_t kReadSize = 64 * 1024;
// The most frames one write carries: two buffers each, so that a plain socket sends a whole
// batch with one system call (64 buffers at most).
constexpr std::size_t kBatch = 32;
// Frames up to this size are gathered into one buffer for a TLS write.
constexpr std::size_t kFlatMax = 16 * 1024;
// How long an answer to the platform's close may take to leave before the socket is dropped.
constexpr auto kCloseWait = 1s;

// Waits until cancelled. Tasks that must not end the socket by finishing park here.
asio::awaitable<void> park() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(kTuple);
}

std::string close_payload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// One open socket. `Wire` is the upgraded stream the frames travel on: the plain TCP socket,
// or the TLS stream; `sock` is the TCP socket under it.
template <class Wire>
class Session {
public:
    Session(Wire& wire, tcp::socket& sock, beast::flat_buffer& first, const rpc::Context& ctx,
            const StopFlag& stop, const Timing& timing)
        : wire_(wire),
          sock_(sock),
          first_(first),
          ctx_(ctx),
          stop_(stop),
          timing_(timing),
          shared_ctx_(std::make_shared<const rpc::Context>(ctx)),
          stop_bell_(std::make_shared<Bell>(sock.get_executor(), 1)),
          flushed_(sock.get_executor()) {}

    asio::awaitable<bool> serve() {
        auto ex = co_await asio::this_coro::executor;
        const auto id = ctx_.hub->connection_up();
        out_ = std::make_shared<rpc::Outbox>(ex);
        heard_ = Clock::now();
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
        drop_socket();
        co_return replaced_;
    }

private:
    void drop_socket() {
        ending_ = true;
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

    // Takes in the next bytes from the platform: each whole text message is a request for
    // intake, pings are answered. False when the socket is to end: the platform closed it,
    // broke the protocol, sent a message too long or text that is not UTF-8, or the loop stops.
    bool take_in(std::span<const unsigned char> bytes) {
        reader_.feed(bytes, in_);
        std::size_t next = 0;
        bool going = true;
        for (std::size_t end : in_.ends) {
            std::string_view text;
            if (message_.empty() && end == next + 1) {
                // The whole message lies in these bytes: it is read where it is.
                text = {static_cast<const char*>(in_.data[next].data()), in_.data[next].size()};
            } else {
                for (std::size_t i = next; i < end; ++i)
                    message_.append(static_cast<const char*>(in_.data[i].data()), in_.data[i].size());
                text = message_;
            }
            next = end;
            if (text.size() > kMessageMax) {
                refusal_ = kTooBig;
            } else if (!text::valid(text)) {
                refusal_ = kInvalidText;
            }
            // A message that completes after the stop is never taken in: the loop may have been
            // told to stop while the read that brought it was already finishing.
            if (refusal_ || stop_->is_set()) {
                going = false;
                break;
            }
            rpc::intake(text, shared_ctx_, out_);
            message_.clear();
        }
        // The start of a message that goes on in later bytes.
        for (std::size_t i = next; going && i < in_.data.size(); ++i) {
            message_.append(static_cast<const char*>(in_.data[i].data()), in_.data[i].size());
            if (message_.size() > kMessageMax) {
                refusal_ = kTooBig;
                going = false;
            }
        }
        // Only the latest ping is answered when several wait, as the protocol allows: a
        // platform that pings without reading cannot make the answers pile up.
        if (!in_.pings.empty()) {
            pong_ = std::move(in_.pings.back());
            out_->wake();
        }
        in_.data.clear();
        in_.ends.clear();
        in_.pings.clear();
        if (reader_.state() == frames::Reader::State::Broken) refusal_ = kProtocolError;
        return going && reader_.state() == frames::Reader::State::Open;
    }

    asio::awaitable<void> receive() {
        bool going = true;
        if (first_.size() > 0) {
            auto bytes = first_.cdata();
            going = take_in({static_cast<const unsigned char*>(bytes.data()), bytes.size()});
            first_.consume(first_.size());
        }
        auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
        while (going && !stop_->is_set()) {
            auto [ec, n] = co_await wire_.async_read_some(asio::buffer(buf.get(), kReadSize), kTuple);
            if (stop_->is_set()) break;
            heard_ = Clock::now();
            if (ec) break;
            going = take_in({buf.get(), n});
        }
        if (reader_.state() == frames::Reader::State::Closed) {
            // The platform's close is answered with its own payload, as the protocol asks.
            replaced_ = frames::close_code(in_.close) == kReplacedCode;
            co_await answer_close(in_.close);
        } else if (refusal_) {
            co_await answer_close(close_payload(refusal_));
        }
        // Fails a write that is under way so that the writer can be stopped at once.
        drop_socket();
    }

    // Queues a close frame for the writer and waits a moment for it to leave.
    asio::awaitable<void> answer_close(std::string payload) {
        close_ = std::move(payload);
        out_->wake();
        flushed_.expires_after(kCloseWait);
        (void)co_await flushed_.async_wait(kTuple);
    }

    // Writes what is queued: control frames first, then replies, up to kBatch frames in one
    // write, each framed and masked where it lies. A burst of replies then costs one system
    // call and one wake-up of the platform's reader instead of one per reply. Nothing follows
    // a close.
    asio::awaitable<void> write() {
        struct Outgoing {
            frames::Op op;
            std::string payload;
        };
        std::vector<Outgoing> batch;
        std::vector<std::string> replies;
        std::vector<asio::const_buffer> buffers;
        std::string flat;  // a TLS stream writes one contiguous buffer at a time
        unsigned char heads[kBatch][frames::kHeaderRoom];
        std::array<frames::Key, kBatch> keys;
        for (;;) {
            if (!pong_ && !close_) co_await out_->wait();
            batch.clear();
            replies.clear();
            if (pong_) batch.push_back({frames::Op::Pong, *std::exchange(pong_, std::nullopt)});
            if (close_) batch.push_back({frames::Op::Close, *std::exchange(close_, std::nullopt)});
            if (!out_->take(replies, kBatch - batch.size())) break;  // the socket is ending
            for (auto& r : replies) batch.push_back({frames::Op::Text, std::move(r)});
            if (batch.empty()) continue;
            if (!frames::random_keys(std::span(keys).first(batch.size()))) {
                ctx_.hub->activity("error", "send_error", "no random bytes for the frame masks");
                out_->close();
                break;
            }
            buffers.clear();
            bool closing = false;
            for (std::size_t i = 0; i < batch.size() && !closing; ++i) {
                auto& payload = batch[i].payload;
                const std::size_t h = frames::header(batch[i].op, payload.size(), keys[i], heads[i]);
                frames::mask({reinterpret_cast<unsigned char*>(payload.data()), payload.size()}, keys[i]);
                buffers.emplace_back(heads[i], h);
                buffers.emplace_back(payload.data(), payload.size());
                closing = batch[i].op == frames::Op::Close;
            }
            beast::error_code ec;
            if constexpr (std::is_same_v<Wire, tcp::socket>) {
                auto [wec, n] = co_await asio::async_write(wire_, buffers, kTuple);
                ec = wec;
            } else {
                // Small frames are gathered into one buffer; a large payload goes out from where
                // it lies, so that a burst of large replies is not held twice.
                flat.clear();
                for (std::size_t i = 0; i < buffers.size() && !ec; ++i) {
                    if (buffers[i].size() > kFlatMax) {
                        auto [wec, n] = co_await asio::async_write(wire_, buffers[i], kTuple);
                        ec = wec;
                        continue;
                    }
                    flat.append(static_cast<const char*>(buffers[i].data()), buffers[i].size());
                    if (i + 1 < buffers.size() && buffers[i + 1].size() <= kFlatMax) continue;
                    auto [wec, n] = co_await asio::async_write(wire_, asio::buffer(flat), kTuple);
                    ec = wec;
                    flat.clear();
                }
                if (flat.capacity() > 4 * kFlatMax) flat = std::string();
            }
            if (ec) {
                if (!ending_) ctx_.hub->activity("error", "send_error", ec.message());
                // Queued and later replies are lost; the receive loop goes on to the socket's end.
                out_->close();
                break;
            }
            if (closing) {
                flushed_.cancel();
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
            auto [ec] = co_await timer.async_wait(kTuple);
            if (ec) co_return;  // cancelled with the socket
            if (!out_->push(rpc::ping_frame())) break;
            due += timing_.ping;
        }
        co_await park();
    }

    // Ends the socket as soon as the loop's stop flag is set: the platform's pings would keep a
    // stopped socket open, and its next request would still run.
    asio::awaitable<void> stopped() {
        auto [ec] = co_await stop_bell_->async_receive(kTuple);
        if (ec) co_return;  // the socket ended for another reason
        drop_socket();
    }

    asio::awaitable<void> watch() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_at(heard_ + timing_.silence);
            auto [ec] = co_await timer.async_wait(kTuple);
            if (ec) co_return;
            if (Clock::now() >= heard_ + timing_.silence) {
                silent_ = true;
                co_return;
            }
        }
    }

    Wire& wire_;
    tcp::socket& sock_;
    beast::flat_buffer& first_;  // bytes that came with the upgrade's answer
    const rpc::Context& ctx_;
    const StopFlag& stop_;
    const Timing& timing_;
    // The same context, shared by the request jobs of this socket, which may outlive it.
    const std::shared_ptr<const rpc::Context> shared_ctx_;
    std::shared_ptr<rpc::Outbox> out_;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Bell> stop_bell_;
    frames::Reader reader_{frames::Op::Text};
    frames::Reader::Out in_;
    std::string message_;          // the start of a message that goes on in later bytes
    std::uint16_t refusal_ = 0;    // the close code of a stream this side refuses
    // The answer to the latest ping and the close, sent ahead of replies.
    std::optional<std::string> pong_;
    std::optional<std::string> close_;
    asio::steady_timer flushed_;   // cancelled once the close has left
    Clock::time_point heard_;
    bool replaced_ = false;
    bool silent_ = false;
    bool ending_ = false;
};

}  // namespace

asio::awaitable<bool> serve(Socket& socket, const rpc::Context& ctx, const StopFlag& stop,
                            const Timing& timing) {
    if (auto* plain = std::get_if<beast::tcp_stream>(&socket.transport)) {
        // Plain sockets are read and written directly, past the stream's time-out machinery.
        Session<tcp::socket> s(plain->socket(), plain->socket(), socket.rest, ctx, stop, timing);
        co_return co_await s.serve();
    }
    auto& tls = std::get<beast::ssl_stream<beast::tcp_stream>>(socket.transport);
    Session<beast::ssl_stream<beast::tcp_stream>> s(tls, tls.next_layer().socket(), socket.rest,
                                                    ctx, stop, timing);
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
