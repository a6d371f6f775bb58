#include "support/tlsclient.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/oserror.hpp"
#include "support/sockets.hpp"

namespace korvo::testing {

TlsConfig::TlsConfig(const std::string& ca_pem, TlsOptions options)
    : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), options_(std::move(options)) {
    SSL_CTX* c = ctx_.get();
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    BIO* in = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!ca || X509_STORE_add_cert(store, ca) != 1) throw std::runtime_error("bad CA certificate");
    X509_free(ca);
    if (options_.min_version) SSL_CTX_set_min_proto_version(c, options_.min_version);
    if (options_.max_version) {
        // Versions below 1.2 need the lowest security level to be offered at all.
        if (options_.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(c, 0);
        SSL_CTX_set_max_proto_version(c, options_.max_version);
    }
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (!options_.alpn.empty()) {
        std::string wire;
        for (const auto& p : options_.alpn) wire += static_cast<char>(p.size()) + p;
        SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
}

Result<TlsClient> TlsClient::connect(const TlsConfig& config, std::uint16_t port) {
    TlsClient client;
    client.fd_ = connect_tcp(port, config.options().address.c_str());
    if (!client.fd_) return fail("connect failed");
    client.ssl_ = SSL_new(config.native());
    SSL_set_fd(client.ssl_, client.fd_.get());
    SSL_set_tlsext_host_name(client.ssl_, config.options().host.c_str());
    SSL_set1_host(client.ssl_, config.options().host.c_str());
    ERR_clear_error();
    if (SSL_connect(client.ssl_) != 1) return fail(ssl_error("handshake failed"));
    return client;
}

TlsClient::TlsClient(TlsClient&& o) noexcept
    : fd_(std::move(o.fd_)), ssl_(std::exchange(o.ssl_, nullptr)), clean_(o.clean_) {}

TlsClient& TlsClient::operator=(TlsClient&& o) noexcept {
    if (this != &o) {
        if (ssl_) SSL_free(ssl_);
        fd_ = std::move(o.fd_);
        ssl_ = std::exchange(o.ssl_, nullptr);
        clean_ = o.clean_;
    }
    return *this;
}

TlsClient::~TlsClient() {
    if (ssl_) SSL_free(ssl_);
}

bool TlsClient::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::size_t> TlsClient::read_some(char* out, std::size_t n) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, out, static_cast<int>(n));
    if (r > 0) return static_cast<std::size_t>(r);
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
        clean_ = true;
        return 0;
    }
    // The connection's end without a close notification: OpenSSL 3 reports it as an error
    // whose reason is an unexpected end of file.
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
    return std::nullopt;
}

std::optional<std::string> TlsClient::read_to_end() {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = read_some(buf, sizeof buf);
        if (!n) return std::nullopt;
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

bool TlsClient::shutdown_send() {
    ERR_clear_error();
    return SSL_shutdown(ssl_) >= 0;
}

std::string TlsClient::version() const { return SSL_get_version(ssl_); }

std::string TlsClient::alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
}

std::string TlsClient::cipher() const { return SSL_get_cipher_name(ssl_); }

}  // namespace korvo::testing
