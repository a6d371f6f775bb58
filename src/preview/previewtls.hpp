#pragma once
// The preview certificate and the local HTTPS fronts.
//
// The platform's web page embeds the user's local development servers over HTTPS on the host
// "localhost": every target port gets a front, a TLS listener on 127.0.0.1 (and ::1 when it can
// be bound) that relays each connection to the plain server. The fronts share one self-signed
// certificate, kept in the "preview-tls" directory and reused across runs, which the user trusts
// once (see trust.hpp).
//
// PreviewTls's coroutines run on the asynchronous runtime; their file and trust work runs on the
// blocking pool. load_or_issue and Issued's members block and may run on any thread.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/async.hpp"
#include "base/result.hpp"
#include "preview/room.hpp"
#include "preview/trust.hpp"

namespace korvo::previewtls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The TLS server configuration that every front shares; never changed once built.
using Acceptor = std::shared_ptr<SSL_CTX>;

// The common name of the certificate's subject and issuer.
inline constexpr std::string_view kCommonName = "AI柯沃岚本机预览";
// The validity around the issuing moment: one day back, 800 days ahead.
inline constexpr std::chrono::seconds kBackdate{86'400};
inline constexpr std::chrono::seconds kLifetime{69'120'000};
// A certificate with no more than this left is issued anew.
inline constexpr std::chrono::seconds kRenewBefore{2'592'000};
// A front ends a TLS handshake that has not finished by then.
inline constexpr std::chrono::seconds kHandshakeLimit{30};
// The connections one front (its 127.0.0.1 and ::1 listeners together) holds at once, and how
// many of them may be in their handshake. A browser opens a handful of connections per page and
// a development server's live reload one more; a relayed connection costs two descriptors, so a
// front holds at most 512. The fronts and tunnels of the program together keep to the budget of
// room.hpp (a quarter of the descriptor limit), which binds first at a limit of 1,024. Further
// connections wait in the listen queue until one ends.
inline constexpr std::size_t kFrontConnections = 256;
inline constexpr std::size_t kFrontHandshakes = 64;
// Each relayed connection has one buffer of this size per direction, and nothing more.
inline constexpr std::size_t kRelayBuffer = 8192;

// The certificate and its key as PEM text.
struct Issued {
    std::string cert_pem;
    std::string key_pem;

    // The DER bytes of the first certificate block of cert_pem, or the PEM reader's error text.
    Result<std::string> cert() const;
    // The server configuration: TLS 1.2 and 1.3 with the library's default suites and groups, no
    // client certificates, this certificate alone as the chain, ALPN "http/1.1" only. Errors
    // are the PEM reader's or the TLS library's text.
    Result<Acceptor> acceptor() const;
};

// The certificate in `dir` ("cert.pem", "key.pem", "expires") when all three files read as
// UTF-8 and "expires" (Unix seconds, signed decimal, surrounding white space ignored) lies more
// than 30 days after `now`; otherwise a new one issued at `now` and written there, "key.pem"
// with mode 0600. A write failure is the operating system's text and leaves what was written.
Result<Issued> load_or_issue(const std::filesystem::path& dir,
                             std::chrono::system_clock::time_point now);

// The shared preview state: one per program, created at start-up over the application data
// directory's "preview-tls".
class PreviewTls {
public:
    // Touches no file.
    PreviewTls(std::filesystem::path dir, std::shared_ptr<trust::Trust> trust);
    PreviewTls(const PreviewTls&) = delete;
    PreviewTls& operator=(const PreviewTls&) = delete;

    // The server configuration, built at the first success of the run and kept: the certificate
    // is loaded or issued and trusted first (which may ask the user). Concurrent callers wait
    // for the first one and share its result. Once the user declined during this run, a call
    // with `ask` false answers "TRUST_DECLINED" at once.
    asio::awaitable<Result<Acceptor>> acceptor(bool ask);

    // The HTTPS address of a local plain-HTTP address: the front of its port (80 when it names
    // none), started on first use. `url` has been checked by the caller.
    asio::awaitable<Result<std::string>> embed(boost::urls::url_view url, bool ask);

    // The front port of `target`, starting its front with `acceptor` when it has none yet.
    asio::awaitable<Result<std::uint16_t>> proxy(std::uint16_t target, Acceptor acceptor);

    // Target port to front port of every front started in this run.
    asio::awaitable<std::map<std::uint16_t, std::uint16_t>> fronts();

    // Lets the webviews accept the certificate already in `dir` when the user trusted it in an
    // earlier run, without issuing or asking anything. Blocking: for the start-up, off the main
    // thread.
    void allow_recorded();

    const std::filesystem::path& dir() const { return dir_; }
    bool declined() const { return declined_.load(); }

private:
    const std::filesystem::path dir_;
    const std::shared_ptr<trust::Trust> trust_;
    // Held across the whole of acceptor(), the blocking work included.
    async::Mutex acceptor_mutex_;
    Acceptor acceptor_;                // guarded by acceptor_mutex_
    std::atomic<bool> declined_{false};  // written only under acceptor_mutex_
    // Held across binding and starting a front; taken only after acceptor_mutex_ is released.
    async::Mutex fronts_mutex_;
    std::map<std::uint16_t, std::uint16_t> fronts_;  // guarded by fronts_mutex_
};

// How long a front lets a client take over its handshake, and how many connections it holds;
// tests shorten and lower them.
struct Limits {
    std::chrono::milliseconds handshake = kHandshakeLimit;
    std::size_t connections = kFrontConnections;
    std::size_t handshakes = kFrontHandshakes;
};

// The accept loop of one front listener: every connection is relayed to 127.0.0.1 (else ::1)
// at `target` by a task of its own, while the room has a place for it (a room of its own with
// the limits' caps when none is given; a front's listeners share one). An accept that fails is
// retried after 100 ms. Never ends while the listener is open.
asio::awaitable<void> serve(tcp::acceptor listener, Acceptor acceptor, std::uint16_t target,
                            Limits limits = {}, std::shared_ptr<room::Room> room = nullptr);

// A connection to the local application: 127.0.0.1 first, then ::1.
asio::awaitable<Result<tcp::socket>> connect_app(std::uint16_t target);

// The address with scheme "https", host "localhost" and port `front`; user information, path,
// query and fragment stay.
boost::urls::url https_url(boost::urls::url_view url, std::uint16_t front);

}  // namespace korvo::previewtls
