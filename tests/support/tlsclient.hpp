#pragma once
// A blocking TLS client for tests and benchmarks (OpenSSL): it trusts one certificate given as
// PEM, checks the host name, and can offer ALPN protocols and limit the protocol versions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle.hpp"
#include "base/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace korvo::testing {

struct TlsOptions {
    std::string address = "127.0.0.1";  // or "::1"
    std::string host = "localhost";     // the name sent and checked
    std::vector<std::string> alpn{};    // offered protocols, none when empty
    int min_version = 0;                // TLS1_2_VERSION etc.; 0: the library's default
    int max_version = 0;
};

// A client configuration: the trusted certificate and the options. Made once, used for many
// connections (no session is resumed: every connection makes a full handshake).
class TlsConfig {
public:
    TlsConfig(const std::string& ca_pem, TlsOptions options = {});
    SSL_CTX* native() const { return ctx_.get(); }
    const TlsOptions& options() const { return options_; }

private:
    std::shared_ptr<SSL_CTX> ctx_;
    TlsOptions options_;
};

class TlsClient {
public:
    // Connects to the options' address at `port` and completes the handshake; the error is
    // OpenSSL's text (or "connect failed").
    static Result<TlsClient> connect(const TlsConfig& config, std::uint16_t port);

    TlsClient(TlsClient&&) noexcept;
    TlsClient& operator=(TlsClient&&) noexcept;
    ~TlsClient();

    bool write_all(std::string_view bytes);
    // Up to n bytes; 0 at the end of the stream; nullopt on an error.
    std::optional<std::size_t> read_some(char* out, std::size_t n);
    // Everything until the end of the stream; nullopt on an error.
    std::optional<std::string> read_to_end();
    // Sends the close notification (the write side's end of stream).
    bool shutdown_send();
    // Whether the server ended its stream with a close notification (after read_to_end).
    bool closed_cleanly() const { return clean_; }

    std::string version() const;  // "TLSv1.3"
    std::string alpn() const;     // the selected protocol, empty for none
    std::string cipher() const;
    int fd() const { return fd_.get(); }
    SSL* native() const { return ssl_; }

private:
    TlsClient() = default;
    Fd fd_;
    SSL* ssl_ = nullptr;
    bool clean_ = false;
};

}  // namespace korvo::testing
