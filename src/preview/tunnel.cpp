#include "preview/tunnel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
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
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
#include "link/ws_frames.hpp"
#include "preview/room.hpp"

namespace korvo::tunnel {

namespace beast = boost::beast;
namespace frames = ws::frames;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using frames::Key;
using frames::random_keys;

// Room for the bytes of one read or one batch of frames: kSlots slots, each holding kHeaderRoom
// free bytes and then up to kChunk payload bytes, so that the frames built around the payloads
// go out in one write. A connection holds a block only while bytes are moving; idle, it holds
// none. Up to kKeptBlocks freed blocks are kept for the next taker on any thread (two for each
// of eight busy connections, one per direction), so that steady streams never go back to the
// allocator while the memory kept stays the same however many threads carry connections.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlot = frames::kHeaderRoom + kChunk;
constexpr std::size_t kKeptBlocks = 16;

class Block {
public:
    Block() {
        {
            std::lock_guard lock(shelf().mutex);
            auto& kept = shelf().blocks;
            if (!kept.empty()) {
                bytes_ = std::move(kept.back());
                kept.pop_back();
            }
        }
        if (!bytes_) bytes_ = std::make_unique_for_overwrite<unsigned char[]>(kSlots * kSlot);
    }
    ~Block() {
        std::lock_guard lock(shelf().mutex);
        auto& kept = shelf().blocks;
        if (kept.size() < kKeptBlocks) kept.push_back(std::move(bytes_));
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    unsigned char* payload(std::size_t slot) { return bytes_.get() + slot * kSlot + frames::kHeaderRoom; }
    std::array<asio::mutable_buffer, kSlots> payloads() {
        std::array<asio::mutable_buffer, kSlots> out;
        for (std::size_t i = 0; i < kSlots; ++i) out[i] = asio::buffer(payload(i), kChunk);
        return out;
    }
    asio::mutable_buffer whole() { return asio::buffer(bytes_.get(), kSlots * kSlot); }

private:
    struct Shelf {
        std::mutex mutex;
        std::vector<std::unique_ptr<unsigned char[]>> blocks;  // guarded by mutex
    };
    static Shelf& shelf() {
        // Never destroyed: carrier threads may free blocks until the process ends.
        static Shelf* kept = new Shelf();
        return *kept;
    }
    std::unique_ptr<unsigned char[]> bytes_;
};

// The sending side of a tunnel socket: data frames from the local side and the control frames
// that the platform's frames call for share it, one write at a time, in the order they asked.
template <class Wire>
class Sender {
public:
    explicit Sender(Wire& wire) : wire_(wire), wake_(wire.get_executor()) {}

    template <class Buffers>
    asio::awaitable<bool> send(const Buffers& buffers) {
        const std::uint64_t ticket = next_++;
        while (serving_ != ticket) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake_.async_wait(kTuple);
        }
        auto [ec, n] = co_await asio::async_write(wire_, buffers, kTuple);
        ++serving_;
        wake_.cancel();
        co_return !ec;
    }

    asio::awaitable<bool> control(frames::Op op, std::span<const unsigned char> payload) {
        std::array<Key, 1> key;
        if (!random_keys(key)) co_return false;
        std::string frame = frames::frame(op, payload, key[0]);
        co_return co_await send(asio::buffer(frame));
    }

    // The close frame, sent once whoever asks first.
    asio::awaitable<void> close(std::span<const unsigned char> payload) {
        if (close_sent_) co_return;
        close_sent_ = true;
        (void)co_await control(frames::Op::Close, payload);
    }

private:
    Wire& wire_;
    asio::steady_timer wake_;
    std::uint64_t next_ = 0;     // the ticket the next sender draws
    std::uint64_t serving_ = 0;  // the ticket whose write may go now
    bool close_sent_ = false;
};

// The close frame's payload for a normal end (code 1000).
constexpr unsigned char kNormal[] = {0x03, 0xe8};
// ... and for a platform that broke the protocol (code 1002).
constexpr unsigned char kProtocolError[] = {0x03, 0xea};

// The next bytes of `wire` into the block: for a plain socket only once it is readable, so that
// an idle connection holds no block; a TLS stream may hold decrypted bytes that no readiness of
// its socket announces, so it reads at once. Zero bytes: nothing yet, try again.
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_into(tcp::socket& wire,
                                                                     asio::mutable_buffer into) {
    beast::error_code ec;
    std::size_t n = wire.read_some(into, ec);
    if (ec == asio::error::would_block) co_return std::pair{beast::error_code{}, std::size_t{0}};
    co_return std::pair{ec, n};
}

template <class Tls>
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_into(Tls& wire, asio::mutable_buffer into) {
    auto [ec, n] = co_await wire.async_read_some(into, kTuple);
    co_return std::pair{ec, n};
}

asio::awaitable<bool> readable(tcp::socket& wire) {
    auto [ec] = co_await wire.async_wait(tcp::socket::wait_read, kTuple);
    co_return !ec;
}

template <class Tls>
asio::awaitable<bool> readable(Tls&) {
    co_return true;
}

// Local to platform. Every read takes up to kSlots * kChunk bytes and sends them as binary
// messages of at most kChunk bytes each, built in place and written together. At the local end
// of stream (or any failure) a close message goes out; the platform's answering close ends the
// bridge through the other direction, and a platform that never answers is dropped after
// kCloseWait.
template <class Wire>
asio::awaitable<void> upstream(tcp::socket& local, Sender<Wire>& sender) {
    beast::error_code ignored;
    local.non_blocking(true, ignored);
    bool ended = false;
    while (!ended) {
        if (!co_await readable(local)) break;
        Block block;
        for (;;) {
            beast::error_code ec;
            const std::size_t n = local.read_some(block.payloads(), ec);
            if (ec == asio::error::would_block) break;
            if (ec || n == 0) {
                ended = true;
                break;
            }
            std::array<Key, kSlots> keys;
            if (!random_keys(keys)) {
                ended = true;
                break;
            }
            std::array<asio::const_buffer, kSlots> out;
            std::size_t count = 0;
            for (std::size_t at = 0; at < n; at += kChunk, ++count)
                out[count] = frames::frame_in_place(frames::Op::Binary, block.payload(count),
                                                    std::min(kChunk, n - at), keys[count]);
            if (!co_await sender.send(std::span(out.data(), count))) {
                ended = true;
                break;
            }
        }
    }
    co_await sender.close(kNormal);
    asio::steady_timer answer(local.get_executor(), kCloseWait);
    (void)co_await answer.async_wait(kTuple);
}

// Platform to local: binary payload is written to the local side from where it was read; text
// and pong frames are dropped, pings answered. The platform's close (answered with the same
// payload unless a close went out already), the end of the stream or any failure shuts down the
// local write side, so the local program sees end of stream after all earlier data. `first`
// holds the bytes that came with the upgrade's answer.
template <class Wire>
asio::awaitable<void> downstream(tcp::socket& local, Wire& wire, Sender<Wire>& sender,
                                 beast::flat_buffer first) {
    frames::Reader reader;
    frames::Reader::Out out;
    auto deliver = [&]() -> asio::awaitable<bool> {
        if (!out.data.empty()) {
            auto [ec, n] = co_await asio::async_write(local, out.data, kTuple);
            if (ec) co_return false;
        }
        for (const auto& ping : out.pings) {
            if (!co_await sender.control(frames::Op::Pong,
                                         {reinterpret_cast<const unsigned char*>(ping.data()), ping.size()}))
                co_return false;
        }
        out.data.clear();
        out.pings.clear();
        co_return true;
    };
    bool going = true;
    if (first.size() > 0) {
        auto bytes = first.cdata();
        reader.feed({static_cast<const unsigned char*>(bytes.data()), bytes.size()}, out);
        going = co_await deliver();
    }
    first = beast::flat_buffer();
    while (going && reader.state() == frames::Reader::State::Open) {
        if (!co_await readable(wire)) break;
        Block block;
        auto [ec, n] = co_await read_into(wire, block.whole());
        if (ec) break;
        if (n == 0) continue;
        reader.feed({static_cast<const unsigned char*>(block.whole().data()), n}, out);
        going = co_await deliver();
    }
    if (reader.state() == frames::Reader::State::Closed) {
        co_await sender.close({reinterpret_cast<const unsigned char*>(out.close.data()), out.close.size()});
    } else if (reader.state() == frames::Reader::State::Broken) {
        co_await sender.close(kProtocolError);
    }
    beast::error_code ignored;
    local.shutdown(tcp::socket::shutdown_send, ignored);
}

// Relays between the local connection and the transport once it is upgraded.
template <class Stream>
asio::awaitable<void> relay(tcp::socket& local, Stream& stream, const ws::Request& req) {
    beast::flat_buffer rest;
    auto upgrading = ws::upgrade(stream, req, rest);
    const ws::Upgrade up = co_await std::move(upgrading);
    if (!up.accepted) co_return;
    beast::get_lowest_layer(stream).expires_never();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // Plain sockets are read and written directly, past the stream's time-out machinery.
        tcp::socket& wire = stream.socket();
        wire.non_blocking(true);
        Sender<tcp::socket> sender(wire);
        co_await (upstream(local, sender) || downstream(local, wire, sender, std::move(rest)));
    } else {
        Sender<Stream> sender(stream);
        co_await (upstream(local, sender) || downstream(local, stream, sender, std::move(rest)));
    }
}

// The io threads that carry tunnel connections, each running an io_context of its own; a
// connection stays on one thread from its accept to its end, so that it never needs a wake-up
// across threads. A connection goes to an idle thread, and a new thread starts when every thread
// carries one already, up to kMaxCarriers: busy connections then run side by side as separate
// relaying processes would, and hold their share of a loaded machine's cores (a handful of
// threads each serving many busy connections fell to 0.8 of such processes under load). Threads
// are kept for the program's life.
class Carriers {
public:
    static constexpr std::size_t kMaxCarriers = 64;

    static Carriers& get() {
        // Never destroyed: its threads run until the process ends.
        static Carriers* carriers = new Carriers();
        return *carriers;
    }

    // A thread's claim on behalf of one connection; the connection keeps it to its end.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(std::atomic<std::size_t>* live) : live_(live) {}
        Lease(Lease&& other) noexcept : live_(std::exchange(other.live_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept {
            std::swap(live_, other.live_);
            return *this;
        }
        ~Lease() {
            if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        std::atomic<std::size_t>* live_ = nullptr;
    };

    // The executor of the thread that takes the next connection, with its lease; nullopt when
    // no thread could be started.
    std::optional<std::pair<asio::any_io_executor, Lease>> take() {
        std::lock_guard lock(mutex_);
        Carrier* least = nullptr;
        for (auto& c : carriers_)
            if (!least || c->live.load(std::memory_order_relaxed) < least->live.load(std::memory_order_relaxed))
                least = c.get();
        if ((!least || least->live.load(std::memory_order_relaxed) > 0) && carriers_.size() < kMaxCarriers) {
            if (Carrier* started = start()) least = started;
        }
        if (!least) return std::nullopt;
        least->live.fetch_add(1, std::memory_order_relaxed);
        return std::pair{least->context->get_executor(), Lease(&least->live)};
    }

private:
    struct Carrier {
        std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>(1);
        std::atomic<std::size_t> live{0};  // connections it carries
    };

    Carrier* start() {
        auto carrier = std::make_unique<Carrier>();
        asio::io_context* context = carrier->context.get();
        auto guard = asio::make_work_guard(*context);
        try {
            std::thread([context, guard = std::move(guard)] {
                for (;;) {
                    try {
                        context->run();
                        return;
                    } catch (...) {
                        // One connection's fault ends that connection, never the others.
                    }
                }
            }).detach();
        } catch (const std::system_error&) {
            return nullptr;  // the user's process limit: make do with the threads there are
        }
        carriers_.push_back(std::move(carrier));
        return carriers_.back().get();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Carrier>> carriers_;  // guarded by mutex_; never shrinks
};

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
    // Connections that the companion closed first keep the port in TIME_WAIT for a minute after
    // it ends; without address reuse the next start could not reopen a saved tunnel there. A port
    // that something still listens on stays refused, and port sharing (SO_REUSEPORT) is never
    // asked for.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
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
                                  std::shared_ptr<EndpointCell> endpoint, std::size_t connections) {
    auto own = co_await asio::this_coro::executor;
    auto room = room::Room::make({.connections = connections, .handshakes = connections});
    for (;;) {
        // The place comes first: while the tunnel is full, connections stay in the listen queue.
        room::Place place = co_await room->enter();
        std::optional<tcp::socket> accepted = co_await accept_next(listener);
        if (!accepted) co_return;
        auto current = endpoint->get();
        if (!current) {
            // No platform connection has started yet: nobody to carry the bytes to.
            beast::error_code ignored;
            accepted->close(ignored);
            continue;
        }
        // Both directions of the bridge run on the carrier thread that the socket is moved to;
        // on the runtime's own executor (no carrier could start) a strand keeps them together.
        auto carrier = Carriers::get().take();
        if (!carrier) {
            asio::co_spawn(asio::make_strand(own),
                           [](tcp::socket local, Endpoint ep, std::string to, room::Place) -> asio::awaitable<void> {
                               co_await connection(std::move(local), std::move(ep), std::move(to));
                           }(std::move(*accepted), std::move(*current), target, std::move(place)),
                           asio::detached);
            continue;
        }
        beast::error_code ec;
        const auto protocol = accepted->local_endpoint(ec).protocol();
        const int fd = ec ? -1 : accepted->release(ec);
        if (ec || fd < 0) {
            accepted->close(ec);
            continue;
        }
        tcp::socket socket(carrier->first);
        if (socket.assign(protocol, fd, ec); ec) {
            ::close(fd);
            continue;
        }
        asio::co_spawn(carrier->first,
                       [](tcp::socket local, Endpoint ep, std::string to, Carriers::Lease,
                          room::Place) -> asio::awaitable<void> {
                           co_await connection(std::move(local), std::move(ep), std::move(to));
                       }(std::move(socket), std::move(*current), target, std::move(carrier->second), std::move(place)),
                       asio::detached);
    }
}

asio::awaitable<void> connection(tcp::socket local, Endpoint endpoint, std::string target) {
    beast::error_code ignored;
    local.set_option(tcp::no_delay(true), ignored);
    auto request = ws::platform_request(tunnel_url(endpoint.base, target), endpoint.token);
    if (!request) co_return;
    const auto bound = ws::Timing{}.handshake;
    auto connecting = ws::connect(*request, std::chrono::steady_clock::now() + bound, bound);
    Result<ws::Transport> transport = co_await std::move(connecting);
    if (!transport) co_return;
    if (auto* plain = std::get_if<beast::tcp_stream>(&*transport)) {
        co_await relay(local, *plain, *request);
    } else {
        co_await relay(local, std::get<beast::ssl_stream<beast::tcp_stream>>(*transport), *request);
    }
}

}  // namespace korvo::tunnel
