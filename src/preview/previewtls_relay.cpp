// The fronts' listeners and the relay of each connection: TLS on the client's side, plain TCP to
// the local application.
//
// OpenSSL works on the socket itself (no memory BIO pair in between): a call that would block
// reports which readiness it needs, the task waits for that on the socket, and calls again. Each
// direction copies through one buffer of kRelayBuffer bytes; OpenSSL releases its own record
// buffers while a connection is idle.
//
// The buffers hold 8 KiB, half a full TLS record, so a bulk transfer takes twice the sends it
// would with full records, and every send on loopback runs the receiver's side too and wakes it.
// While more bytes are known to follow at once (the application keeps filling the buffer;
// OpenSSL holds more of a record), a send is marked MSG_MORE and the kernel joins it with the
// next one; before a direction waits for its source, it pushes out whatever is still held back.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "preview/previewtls.hpp"
#include "preview/tunnel.hpp"

namespace korvo::previewtls {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;

// ---- a socket BIO that never raises SIGPIPE ----------------------------------------------
// OpenSSL's own socket BIO writes with write(2): a client that went away would kill the
// program with SIGPIPE. This one sends with MSG_NOSIGNAL, and with MSG_MORE while the relay says
// more follows at once. The descriptor stays the socket's.

struct Wire {
    int fd = -1;
    bool more = false;
};

int fd_of(BIO* bio) { return static_cast<Wire*>(BIO_get_data(bio))->fd; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    const auto* wire = static_cast<Wire*>(BIO_get_data(bio));
    const int flags = MSG_NOSIGNAL | (wire->more ? MSG_MORE : 0);
    const ssize_t n = ::send(wire->fd, data, static_cast<std::size_t>(len), flags);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd_of(bio), out, static_cast<std::size_t>(len), 0);
    if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvo preview socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// ---- TLS on a non-blocking socket ----------------------------------------------------------

struct Tls {
    tcp::socket socket;
    SslPtr ssl;
    Wire wire;
};

// Sends what earlier sends on the socket held back with MSG_MORE: switching TCP_NODELAY on (it
// is on already) pushes out pending data.
void push(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

[[noreturn]] void broken() { throw boost::system::system_error(asio::error::broken_pipe); }

// After an OpenSSL call returned `ret`: waits for the readiness it needs and answers true, or
// answers false when the call failed for good. The error queue is this thread's and every
// connection's on it: it is cleared before each call (see call()) so that no connection reads
// another's error.
asio::awaitable<bool> await_ready(Tls& tls, int ret) {
    const int err = SSL_get_error(tls.ssl.get(), ret);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return false;
    const auto what = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    auto [ec] = co_await tls.socket.async_wait(what, kTuple);
    co_return !ec;
}

template <class F>
int call(F f) {
    ERR_clear_error();
    return f();
}

asio::awaitable<bool> accept(Tls& tls) {
    for (;;) {
        const int r = call([&] { return SSL_accept(tls.ssl.get()); });
        if (r == 1) co_return true;
        if (!co_await await_ready(tls, r)) co_return false;
    }
}

// A direction's buffer, held only while bytes flow: a direction that waits for its source
// gives it back, so that an idle connection holds no relay buffer at all.
using Buffer = std::unique_ptr<char[]>;

// Writes all of the bytes; `more` marks them as followed at once by more. The socket is
// non-blocking and is written directly, waiting only while its send buffer is full: an
// asynchronous send would go once through the event loop for every buffer, an epoll_wait each.
asio::awaitable<void> send_all(tcp::socket& socket, const char* data, std::size_t n, bool more) {
    const asio::socket_base::message_flags flags = more ? MSG_MORE : 0;
    while (n > 0) {
        boost::system::error_code ec;
        const std::size_t sent = socket.send(asio::buffer(data, n), flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
            auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
            if (wec) broken();
            continue;
        }
        if (ec) broken();
        data += sent;
        n -= sent;
    }
}

// Decrypted client bytes to the application. The client's end of stream (its close
// notification, or the connection's end) shuts down the application's write side.
asio::awaitable<void> client_to_app(Tls& tls, tcp::socket& app) {
    Buffer buf;
    bool held = false;  // the application's socket holds back bytes sent with MSG_MORE
    for (;;) {
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
        const int n = call([&] { return SSL_read(tls.ssl.get(), buf.get(), static_cast<int>(kRelayBuffer)); });
        if (n > 0) {
            // OpenSSL still holding bytes means the next read returns at once.
            held = SSL_has_pending(tls.ssl.get()) == 1;
            co_await send_all(app, buf.get(), static_cast<std::size_t>(n), held);
            continue;
        }
        if (SSL_get_error(tls.ssl.get(), n) == SSL_ERROR_ZERO_RETURN) break;
        if (held) {
            push(app);
            held = false;
        }
        buf.reset();
        if (!co_await await_ready(tls, n)) broken();
    }
    // The shutdown sends what is held back first.
    boost::system::error_code ignored;
    app.shutdown(tcp::socket::shutdown_send, ignored);
}

// The application's bytes to the client, encrypted. The application's end of stream sends the
// client the TLS close notification.
asio::awaitable<void> app_to_client(tcp::socket& app, Tls& tls) {
    Buffer buf;
    bool full = false;  // the last read filled the buffer
    for (;;) {
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
        boost::system::error_code ec;
        const std::size_t n = app.read_some(asio::buffer(buf.get(), kRelayBuffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
            if (tls.wire.more) {
                push(tls.socket);
                tls.wire.more = false;
            }
            full = false;
            buf.reset();
            auto [wec] = co_await app.async_wait(tcp::socket::wait_read, kTuple);
            if (wec) broken();
            continue;
        }
        if (ec == asio::error::eof) break;
        if (ec) broken();
        // Two reads in a row that filled the buffer say the application is streaming: the record
        // goes out with the next one. A single full read (a reply of exactly the buffer's size)
        // goes out at once.
        tls.wire.more = n == kRelayBuffer && full;
        full = n == kRelayBuffer;
        // A write that has to wait is repeated with the same bytes, as OpenSSL requires.
        for (;;) {
            const int r = call([&] { return SSL_write(tls.ssl.get(), buf.get(), static_cast<int>(n)); });
            if (r > 0) break;
            if (!co_await await_ready(tls, r)) broken();
        }
    }
    // The close notification goes out at once, with whatever is held back before it.
    tls.wire.more = false;
    for (;;) {
        const int r = call([&] { return SSL_shutdown(tls.ssl.get()); });
        if (r >= 0) break;
        if (!co_await await_ready(tls, r)) broken();
    }
}

// `place` is the connection's place in its front's room, held to the connection's end.
asio::awaitable<void> relay(tcp::socket client, Acceptor acceptor, std::uint16_t target, Limits limits,
                            room::Place place) {
    boost::system::error_code ignored, ec;
    client.set_option(tcp::no_delay(true), ignored);
    // OpenSSL and the relay call the sockets directly: a blocking one would stall the runtime.
    client.non_blocking(true, ec);
    if (ec) co_return;
    Tls tls{std::move(client), SslPtr(SSL_new(acceptor.get())), {}};
    tls.wire.fd = tls.socket.native_handle();
    BIO* bio = BIO_new(socket_method());
    if (!tls.ssl || !bio) {
        BIO_free(bio);
        co_return;
    }
    BIO_set_data(bio, &tls.wire);
    SSL_set_bio(tls.ssl.get(), bio, bio);
    // A client that goes away without a close notification has ended its stream all the same;
    // browsers often do so.
    SSL_set_options(tls.ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    // Only the handshake has a time limit: relayed connections may idle for as long as the
    // application keeps them (development servers hold long-lived connections).
    asio::steady_timer deadline(tls.socket.get_executor(), limits.handshake);
    auto shaken = co_await (accept(tls) || deadline.async_wait(asio::use_awaitable));
    if (shaken.index() != 0 || !std::get<0>(shaken)) co_return;
    place.settled();

    auto app = co_await connect_app(target);
    if (!app) {
        // The application is not there: the client learns it from a clean close.
        (void)call([&] { return SSL_shutdown(tls.ssl.get()); });
        co_return;
    }
    app->set_option(tcp::no_delay(true), ignored);
    app->non_blocking(true, ec);
    if (ec) co_return;
    try {
        co_await (client_to_app(tls, *app) && app_to_client(*app, tls));
    } catch (const std::exception&) {
        // A failed read or write on either side ends the connection; nothing is reported.
    }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, Acceptor acceptor, std::uint16_t target, Limits limits,
                            std::shared_ptr<room::Room> room) {
    auto ex = co_await asio::this_coro::executor;
    if (!room) room = room::Room::make({.connections = limits.connections, .handshakes = limits.handshakes});
    for (;;) {
        // The place comes first: while the front is full, connections stay in the listen queue.
        room::Place place = co_await room->enter();
        std::optional<tcp::socket> accepted = co_await tunnel::accept_next(listener);
        if (!accepted) co_return;
        // A strand per connection: both directions use the same TLS session.
        asio::co_spawn(asio::make_strand(ex), relay(std::move(*accepted), acceptor, target, limits, std::move(place)),
                       asio::detached);
    }
}

asio::awaitable<Result<tcp::socket>> connect_app(std::uint16_t target) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code last;
    for (auto address : {asio::ip::address(asio::ip::address_v4::loopback()),
                         asio::ip::address(asio::ip::address_v6::loopback())}) {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(tcp::endpoint(address, target), kTuple);
        if (!ec) co_return std::move(socket);
        last = ec;
    }
    co_return fail(os_error(last));
}

}  // namespace korvo::previewtls
