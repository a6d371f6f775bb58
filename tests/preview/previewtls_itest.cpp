// The HTTPS fronts with real peers: local servers on loopback behind a front, reached by a TLS
// client that trusts only the preview certificate.

#include "preview/previewtls.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "preview/fakes.hpp"
#include "preview/tunnel.hpp"
#include "support/listen.hpp"
#include "support/procscan.hpp"
#include "support/sockets.hpp"
#include "support/tempdir.hpp"
#include "support/tlsclient.hpp"

namespace korvo::previewtls {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsents;
using testing::FakeDesk;
using testing::TlsClient;
using testing::TlsConfig;
using testing::TlsOptions;

// A local server: every connection is served by `handle` on a thread of its own.
class Target {
public:
    using Handler = std::function<void(Fd)>;
    explicit Target(Handler handle) : handle_(std::move(handle)), thread_([this] { run(); }) {}
    ~Target() {
        stop_ = true;
        (void)testing::connect_tcp(listener_.port());
        thread_.join();
        for (auto& t : served_) t.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_.load(); }

private:
    void run() {
        for (;;) {
            Fd fd = listener_.accept();
            if (stop_) return;
            if (!fd) continue;
            ++connections_;
            served_.emplace_back([this, fd = std::move(fd)]() mutable { handle_(std::move(fd)); });
        }
    }
    Handler handle_;
    testing::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<std::thread> served_;  // touched by the accepting thread until it has ended
    std::thread thread_;
};

// Reads an HTTP request head.
std::string read_head(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    return head;
}

std::string response(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Answers each request with its own request line as the body, then closes.
void echo_request_line(Fd fd) {
    std::string head = read_head(fd.get());
    testing::write_all(fd.get(), response(head.substr(0, head.find("\r\n"))));
}

// A stream of pseudo-random bytes and the running SHA-256 of what was produced or consumed.
class Stream {
public:
    explicit Stream(std::uint64_t seed) : state_(seed), md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
    ~Stream() { EVP_MD_CTX_free(md_); }
    void fill(char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            state_ ^= state_ << 13, state_ ^= state_ >> 7, state_ ^= state_ << 17;
            out[i] = static_cast<char>(state_);
        }
        add(out, n);
    }
    void add(const char* data, std::size_t n) {
        EVP_DigestUpdate(md_, data, n);
        bytes_ += n;
    }
    std::string digest() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(md_, out, &len);
        return std::string(reinterpret_cast<char*>(out), len);
    }
    std::size_t bytes() const { return bytes_; }

private:
    std::uint64_t state_;
    EVP_MD_CTX* md_;
    std::size_t bytes_ = 0;
};

// A local server's connection that answers every line it reads, for as long as it lasts.
void echo_lines(Fd fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1) {
        line += c;
        if (c != '\n') continue;
        testing::write_all(fd.get(), line);
        line.clear();
    }
}

class FrontTest : public ::testing::Test {
protected:
    FrontTest() {
        auto issued = load_or_issue(dir_.path(), std::chrono::system_clock::now());
        if (!issued) throw std::runtime_error(issued.error());
        cert_pem_ = issued->cert_pem;
        acceptor_ = *issued->acceptor();
    }

    // A front of its own for `target` with the given limits.
    std::uint16_t front(std::uint16_t target, Limits limits = {}) {
        auto listener = tunnel::bind_loopback(runtime_.executor(), 0);
        if (!listener) throw std::runtime_error(listener.error());
        const std::uint16_t port = listener->local_endpoint().port();
        asio::co_spawn(runtime_.executor(), serve(std::move(*listener), acceptor_, target, limits), asio::detached);
        return port;
    }
    Result<std::uint16_t> proxy(PreviewTls& tls, std::uint16_t target) {
        return asio::co_spawn(runtime_.executor(), tls.proxy(target, acceptor_), asio::use_future).get();
    }

    TlsConfig config(TlsOptions options = {}) { return TlsConfig(cert_pem_, std::move(options)); }

    testing::TempDir dir_;
    std::string cert_pem_;
    Acceptor acceptor_;
    async::Runtime runtime_;
};

bool ipv6_loopback() {
    try {
        testing::listen_loopback(0, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST_F(FrontTest, AFrontServesTheLocalServerOnBothLoopbackAddressesAtOnePort) {
    Target target(echo_request_line);
    PreviewTls tls(dir_.path(), nullptr);
    auto port = proxy(tls, target.port());
    ASSERT_TRUE(port.has_value()) << port.error();

    std::vector<std::string> addresses{"127.0.0.1"};
    if (ipv6_loopback()) addresses.push_back("::1");
    for (const auto& address : addresses) {
        auto client = TlsClient::connect(config({.address = address}), *port);
        ASSERT_TRUE(client.has_value()) << address << ": " << client.error();
        ASSERT_TRUE(client->write_all("GET /hello?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        auto got = client->read_to_end();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, response("GET /hello?x=1 HTTP/1.1")) << address;
        // The server's end reaches the client as a close notification.
        EXPECT_TRUE(client->closed_cleanly()) << address;
    }
    EXPECT_EQ(target.connections(), static_cast<int>(addresses.size()));
}

TEST_F(FrontTest, WithTheServerDownTheHandshakeCompletesAndTheConnectionThenCloses) {
    const std::uint16_t down = testing::unused_port();
    const std::uint16_t port = front(down);
    auto client = TlsClient::connect(config(), port);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto got = client->read_to_end();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

TEST_F(FrontTest, OneHundredMebibytesGoBothWaysAtOnceIntact) {
    constexpr std::size_t kTotal = std::size_t(100) << 20;
    std::promise<std::string> target_got;
    std::string target_sent;
    Target target([&](Fd fd) {
        // The server reads everything while it writes its own 100 MiB, then ends its stream.
        std::thread reader([&, raw = fd.get()] {
            Stream in(0);
            std::vector<char> buf(1 << 16);
            ssize_t n;
            while ((n = ::read(raw, buf.data(), buf.size())) > 0) in.add(buf.data(), static_cast<std::size_t>(n));
            target_got.set_value(in.bytes() == kTotal ? in.digest() : "short");
        });
        Stream out(2);
        std::vector<char> buf(1 << 16);
        for (std::size_t sent = 0; sent < kTotal; sent += buf.size()) {
            out.fill(buf.data(), buf.size());
            if (!testing::write_all(fd.get(), std::string_view(buf.data(), buf.size()))) break;
        }
        target_sent = out.digest();
        ::shutdown(fd.get(), SHUT_WR);
        reader.join();
    });
    const std::uint16_t port = front(target.port());
    auto client = TlsClient::connect(config(), port);
    ASSERT_TRUE(client.has_value()) << client.error();
    SSL* ssl = client->native();
    ::fcntl(client->fd(), F_SETFL, ::fcntl(client->fd(), F_GETFL) | O_NONBLOCK);

    // The two directions end independently: the server may end its stream while the upload is
    // still under way (its reader lagging behind on a loaded machine), and the client then keeps
    // uploading until all of it is sent and its own close notification is out.
    Stream up(1), down(0);
    std::vector<char> chunk(1 << 16), in(1 << 16);
    std::size_t chunk_len = 0, sent = 0;
    bool shut = false, ended = false;
    while (!ended || !shut) {
        bool progress = false;
        if (sent < kTotal) {
            if (chunk_len == 0) {
                chunk_len = chunk.size();
                up.fill(chunk.data(), chunk_len);
            }
            const int w = SSL_write(ssl, chunk.data(), static_cast<int>(chunk_len));
            if (w > 0) {
                sent += static_cast<std::size_t>(w);
                chunk_len = 0;
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, w);
                ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << "write failed";
            }
        } else if (!shut) {
            const int d = SSL_shutdown(ssl);
            shut = progress = d >= 0;
            if (!shut) {
                const int e = SSL_get_error(ssl, d);
                ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << "close notification failed";
            }
        }
        if (!ended) {
            const int r = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
            if (r > 0) {
                down.add(in.data(), static_cast<std::size_t>(r));
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_ZERO_RETURN) ended = progress = true;
                else ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << "read failed";
            }
        }
        if (!progress) {
            const short events = static_cast<short>((ended ? 0 : POLLIN) | (shut ? 0 : POLLOUT));
            pollfd p{client->fd(), events, 0};
            ASSERT_GT(::poll(&p, 1, 30'000), 0) << "the relay stalled";
        }
    }
    EXPECT_EQ(down.bytes(), kTotal);
    auto got = target_got.get_future();
    ASSERT_EQ(got.wait_for(180s), std::future_status::ready) << "the application never got the end of the upload";
    EXPECT_EQ(got.get(), up.digest());
    EXPECT_EQ(down.digest(), target_sent);
}

TEST_F(FrontTest, EachSideEndsOnlyItsOwnDirection) {
    // An upload of many relay buffers, so that the relay reads on for many rounds after the
    // other direction has ended.
    std::string upload(std::size_t(1) << 20, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string answer = "the answer, then the end of it";
    struct Case {
        const char* name;
        bool server_first;  // the server ends its stream before it reads the upload
    } cases[] = {{"the client ends first", false}, {"the server ends first", true}};
    for (const auto& c : cases) {
        std::promise<std::string> server_got;
        Target target([&](Fd fd) {
            if (c.server_first) {
                testing::write_all(fd.get(), answer);
                ::shutdown(fd.get(), SHUT_WR);
                server_got.set_value(testing::read_to_end(fd.get()).value_or("read failed"));
            } else {
                // The answer waits for the end of the upload.
                server_got.set_value(testing::read_to_end(fd.get()).value_or("read failed"));
                testing::write_all(fd.get(), answer);
            }
        });
        const std::uint16_t port = front(target.port());
        auto client = TlsClient::connect(config(), port);
        ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error();
        if (c.server_first) {
            // The whole answer and its close notification arrive before the upload starts.
            EXPECT_EQ(client->read_to_end(), answer) << c.name;
            EXPECT_TRUE(client->closed_cleanly()) << c.name;
        }
        ASSERT_TRUE(client->write_all(upload)) << c.name;
        ASSERT_TRUE(client->shutdown_send()) << c.name;
        if (!c.server_first) {
            EXPECT_EQ(client->read_to_end(), answer) << c.name;
            EXPECT_TRUE(client->closed_cleanly()) << c.name;
        }
        auto got = server_got.get_future();
        ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << c.name << ": the server never saw the upload's end";
        const std::string received = got.get();
        EXPECT_EQ(received.size(), upload.size()) << c.name;
        EXPECT_TRUE(received == upload) << c.name;
    }
}

TEST_F(FrontTest, BytesThatFillTheRelayBuffersExactlyArriveWhileTheConnectionStaysOpen) {
    // The server echoes what it reads and never ends its stream; nothing that arrives whole here
    // was pushed out by an end of stream.
    Target target([](Fd fd) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
            if (!testing::write_all(fd.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return;
    });
    const std::uint16_t port = front(target.port());
    auto client = TlsClient::connect(config(), port);
    ASSERT_TRUE(client.has_value()) << client.error();
    for (std::size_t size : {kRelayBuffer, 2 * kRelayBuffer, std::size_t{1}, 3 * kRelayBuffer + 1, kRelayBuffer - 1}) {
        const std::string sent(size, static_cast<char>('a' + size % 26));
        ASSERT_TRUE(client->write_all(sent));
        std::string got(size, '\0');
        std::size_t have = 0;
        while (have < size) {
            auto n = client->read_some(got.data() + have, size - have);
            ASSERT_TRUE(n.has_value() && *n > 0) << size;
            have += *n;
        }
        EXPECT_EQ(got, sent) << size;
    }
}

TEST_F(FrontTest, AnUploadWaitsForAnApplicationThatReadsLate) {
    // More than the loopback sockets from the client through the front to the application hold:
    // while the application does not read, the front's sends to it find its socket full and
    // have to wait for room, and then go on where they stopped.
    std::string upload(std::size_t(32) << 20, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 13 + i / 8191);
    std::promise<std::string> server_got;
    Target target([&](Fd fd) {
        std::this_thread::sleep_for(1s);
        server_got.set_value(testing::read_to_end(fd.get()).value_or("read failed"));
    });
    const std::uint16_t port = front(target.port());
    auto client = TlsClient::connect(config(), port);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->write_all(upload));
    ASSERT_TRUE(client->shutdown_send());
    auto got = server_got.get_future();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the application never got the end of the upload";
    const std::string received = got.get();
    EXPECT_EQ(received.size(), upload.size());
    EXPECT_TRUE(received == upload);
}

TEST_F(FrontTest, AHandshakeThatDoesNotFinishEndsWhileRelayedConnectionsKeepNoLimit) {
    Target target(echo_lines);
    const std::uint16_t port = front(target.port(), Limits{.handshake = 300ms});

    // A client that never starts its handshake is cut off after the limit...
    Fd silent = testing::connect_tcp(port);
    ASSERT_TRUE(silent);
    // ...and meanwhile other clients are served.
    auto client = TlsClient::connect(config(), port);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->write_all("one\n"));
    char buf[16];
    auto n = client->read_some(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "one\n");

    pollfd p{silent.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the silent connection was never ended";
    EXPECT_EQ(::read(silent.get(), buf, sizeof buf), 0);

    // A relayed connection idle for several times the handshake limit still works.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(client->write_all("two\n"));
    n = client->read_some(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "two\n");
}

// Work on a thread of its own whose outcome the test waits for with a limit: a client that is
// never served fails the test instead of hanging it (the thread is then left behind).
template <class T>
class Later {
public:
    template <class F>
    explicit Later(F f) {
        auto promise = std::make_shared<std::promise<T>>();
        outcome_ = promise->get_future();
        std::thread([promise, f = std::move(f)]() mutable { promise->set_value(f()); }).detach();
    }
    // The outcome, when it comes within `wait` and was not taken before.
    std::optional<T> within(std::chrono::milliseconds wait) {
        if (!outcome_.valid() || outcome_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return outcome_.get();
    }

private:
    std::future<T> outcome_;
};

// Any local user may connect to a front. It holds at most its caps of connections, in their
// handshake and all together, whether they stay silent or finish the handshake and idle; further
// connections wait in the listen queue and are served once earlier ones end.
TEST_F(FrontTest, AFloodWaitsInTheListenQueueAndAFreshRequestIsServedOnceEarlierConnectionsEnd) {
    Target target(echo_lines);
    const Limits limits{.handshake = 30s, .connections = 6, .handshakes = 3};
    const std::uint16_t port = front(target.port(), limits);
    // A request of one line, which the server answers with the same line.
    auto ask = [this, port](std::string line) {
        return Later<std::string>([config = config(), port, line]() -> std::string {
            auto client = TlsClient::connect(config, port);
            if (!client || !client->write_all(line)) return "not served";
            char buf[64];
            auto n = client->read_some(buf, sizeof buf);
            return n ? std::string(buf, *n) : "not served";
        });
    };

    // Silent connections: the front takes as many as it lets handshake at once.
    const int before = testing::open_fds();
    std::vector<Fd> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(testing::connect_tcp(port));
        ASSERT_TRUE(silent.back());
    }
    ASSERT_TRUE(testing::eventually([&] { return testing::open_fds() - before >= 40 + 3; }));
    std::this_thread::sleep_for(300ms);  // room for any connection the front should not take
    EXPECT_EQ(testing::open_fds() - before - 40, 3) << "descriptors the front holds for 40 silent clients";
    auto fresh = ask("fresh\n");
    EXPECT_FALSE(fresh.within(300ms)) << "served while the front was full";
    silent.clear();
    auto served = fresh.within(20s);
    ASSERT_TRUE(served) << "the fresh request was never served";
    EXPECT_EQ(*served, "fresh\n");

    // Connections that finish their handshake and idle: as many as the front holds at all.
    std::vector<TlsClient> idle;
    for (std::size_t i = 0; i < limits.connections; ++i) {
        Later<Result<TlsClient>> connecting([c = config(), port] { return TlsClient::connect(c, port); });
        auto client = connecting.within(20s);
        ASSERT_TRUE(client && client->has_value()) << i;
        idle.push_back(std::move(**client));
    }
    auto waiting = ask("waiting\n");
    EXPECT_FALSE(waiting.within(300ms)) << "served while the front was full";
    idle.erase(idle.begin());
    served = waiting.within(20s);
    ASSERT_TRUE(served) << "the waiting request was never served";
    EXPECT_EQ(*served, "waiting\n");
}

TEST_F(FrontTest, ServesTls12And13WithHttp11AsTheOnlyApplicationProtocol) {
    Target target(echo_request_line);
    const std::uint16_t port = front(target.port());
    struct Case {
        const char* name;
        TlsOptions options;
        std::string version;  // empty: the handshake fails
        std::string alpn;
    } cases[] = {
        {"defaults", {}, "TLSv1.3", ""},
        {"TLS 1.2 only", {.min_version = TLS1_2_VERSION, .max_version = TLS1_2_VERSION}, "TLSv1.2", ""},
        {"TLS 1.3 only", {.min_version = TLS1_3_VERSION, .max_version = TLS1_3_VERSION}, "TLSv1.3", ""},
        {"TLS 1.1 at most", {.min_version = TLS1_VERSION, .max_version = TLS1_1_VERSION}, "", ""},
        {"h2 before http/1.1", {.alpn = {"h2", "http/1.1"}}, "TLSv1.3", "http/1.1"},
        {"http/1.1 over 1.2", {.alpn = {"http/1.1"}, .max_version = TLS1_2_VERSION}, "TLSv1.2", "http/1.1"},
        {"h2 only", {.alpn = {"h2"}}, "TLSv1.3", ""},
    };
    for (const auto& c : cases) {
        auto client = TlsClient::connect(config(c.options), port);
        if (c.version.empty()) {
            EXPECT_FALSE(client.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error();
        EXPECT_EQ(client->version(), c.version) << c.name;
        EXPECT_EQ(client->alpn(), c.alpn) << c.name;
        ASSERT_TRUE(client->write_all("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client->read_to_end(), response("GET / HTTP/1.1")) << c.name;
    }
}

TEST_F(FrontTest, AClientThatDoesNotTrustTheCertificateOrAsksForAnotherNameFails) {
    Target target(echo_request_line);
    const std::uint16_t port = front(target.port());
    testing::TempDir other;
    auto foreign = load_or_issue(other.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(foreign.has_value());
    EXPECT_FALSE(TlsClient::connect(TlsConfig(foreign->cert_pem), port).has_value());
    EXPECT_FALSE(TlsClient::connect(config({.host = "example.com"}), port).has_value());
    // The certificate names 127.0.0.1 too.
    auto by_address = TlsClient::connect(config({.host = "127.0.0.1"}), port);
    ASSERT_TRUE(by_address.has_value()) << by_address.error();
    ASSERT_TRUE(by_address->write_all("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(by_address->read_to_end(), response("GET / HTTP/1.1"));
    // Refused handshakes never reach the server.
    EXPECT_EQ(target.connections(), 1);
}

// ---- embedding, with the trust step's desktop played by fakes -----------------------------

class EmbedTest : public FrontTest {
protected:
    Result<std::string> embed(const std::string& url, bool ask) {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed) throw std::runtime_error("bad test URL");
        return asio::co_spawn(runtime_.executor(), tls_.embed(*parsed, ask), asio::use_future).get();
    }
    std::map<std::uint16_t, std::uint16_t> fronts() {
        return asio::co_spawn(runtime_.executor(), tls_.fronts(), asio::use_future).get();
    }

    std::shared_ptr<FakeDesk> desk_ = std::make_shared<FakeDesk>();
    std::shared_ptr<FakeConsents> consents_ = std::make_shared<FakeConsents>();
    testing::TempDir data_;
    PreviewTls tls_{data_ / "preview-tls", std::make_shared<trust::Trust>(desk_, consents_)};
};

TEST_F(EmbedTest, AddressesOfOnePortShareOneFrontThatReachesTheServer) {
    Target target(echo_request_line);
    const std::string p = std::to_string(target.port());
    auto first = embed("http://localhost:" + p + "/a", true);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto front = fronts().at(target.port());
    EXPECT_EQ(*first, "https://localhost:" + std::to_string(front) + "/a");
    auto second = embed("http://127.0.0.1:" + p + "/b?x=1#top", false);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "https://localhost:" + std::to_string(front) + "/b?x=1#top");
    EXPECT_EQ(fronts().size(), 1u);
    EXPECT_EQ(desk_->asks(), 1u);

    // The address works for a client that trusts the certificate in the data directory.
    auto client = TlsClient::connect(TlsConfig(testing::read_file(data_ / "preview-tls/cert.pem")), front);
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(client->write_all("GET /b?x=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client->read_to_end(), response("GET /b?x=1 HTTP/1.1"));

    // No port is port 80.
    auto plain = embed("http://localhost/", false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(fronts().contains(80));
    EXPECT_EQ(fronts().size(), 2u);
}

TEST_F(EmbedTest, ADeclinedCertificateStartsNoFront) {
    desk_->consent = false;
    auto asked = embed("http://localhost:3000/", true);
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error(), "TRUST_DECLINED");
    auto quiet = embed("http://localhost:3000/", false);
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error(), "TRUST_DECLINED");
    EXPECT_EQ(desk_->asks(), 1u);
    EXPECT_TRUE(fronts().empty());
}

TEST_F(EmbedTest, TwoEmbedsAtOnceAskOnceAndStartOneFront) {
    desk_->answer_after = 300ms;
    Target target(echo_request_line);
    const std::string url = "http://localhost:" + std::to_string(target.port()) + "/";
    auto a = boost::urls::parse_uri(url);
    auto one = asio::co_spawn(runtime_.executor(), tls_.embed(*a, true), asio::use_future);
    auto two = asio::co_spawn(runtime_.executor(), tls_.embed(*a, true), asio::use_future);
    auto r1 = one.get(), r2 = two.get();
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    EXPECT_EQ(*r1, *r2);
    EXPECT_EQ(desk_->asks(), 1u);
    EXPECT_EQ(fronts().size(), 1u);
}

}  // namespace
}  // namespace korvo::previewtls
