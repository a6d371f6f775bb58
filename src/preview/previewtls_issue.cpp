// The preview certificate: reusing the one on disk, issuing a new one, and the TLS server
// configuration built from it.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"
#include "exec/jobs.hpp"
#include "preview/previewtls.hpp"

namespace korvo::previewtls {

namespace fs = std::filesystem;

namespace {

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

// A signed 64-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_seconds(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // from_chars takes the "-" itself but refuses a "+".
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

BioPtr reader(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Result<X509Ptr> read_cert(std::string_view pem) {
    ERR_clear_error();
    auto in = reader(pem);
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) return fail(ssl_error("no certificate in the PEM text"));
    return cert;
}

// The first private-key block ("PRIVATE KEY", or an algorithm's own such as "EC PRIVATE KEY").
// OpenSSL's key decoder reports a text without any block as an unsupported format; reading the
// block first gives the PEM reader's own complaint.
Result<KeyPtr> read_key(std::string_view pem) {
    ERR_clear_error();
    auto in = reader(pem);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) return fail(ssl_error("no private key in the PEM text"));
        const bool is_key = std::string_view(name).ends_with("PRIVATE KEY");
        KeyPtr key;
        if (is_key) {
            const unsigned char* p = data;
            key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!is_key) continue;
        if (!key) return fail(ssl_error("unreadable private key"));
        return key;
    }
}

Result<void> add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(ssl_error("cannot add an extension"));
    return {};
}

// A fresh P-256 key and the self-signed certificate of the preview profile, as PEM.
Result<Issued> issue(std::int64_t now) {
    ERR_clear_error();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(ssl_error("cannot generate a key"));
    X509Ptr cert(X509_new());
    if (!cert) return fail(ssl_error("cannot make a certificate"));
    X509_set_version(cert.get(), X509_VERSION_3);

    // A random positive serial of 128 bits, so that no two issued certificates share one.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail(ssl_error("no random bytes"));
    serial[0] &= 0x7f;
    serial[0] |= 0x40;
    std::unique_ptr<BIGNUM, Free<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        return fail(ssl_error("cannot set the serial number"));

    // The name is set as a UTF8String by type, never left to the library's string mask.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                   static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return fail(ssl_error("cannot set the name"));

    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - kBackdate.count())) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + kLifetime.count())))
        return fail(ssl_error("cannot set the validity"));
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(ssl_error("cannot set the key"));

    TRY(add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
    TRY(add_extension(cert.get(), NID_key_usage, "critical,digitalSignature"));
    TRY(add_extension(cert.get(), NID_ext_key_usage, "serverAuth"));
    TRY(add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(ssl_error("cannot sign"));

    BioPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
    if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(ssl_error("cannot write PEM"));
    return Issued{.cert_pem = drain(cert_out.get()), .key_pem = drain(key_out.get())};
}

// Opens with create and truncate (a new file gets `mode` before the umask; an existing one keeps
// its mode) and writes the whole text.
Result<void> write_file(const fs::path& path, std::string_view text, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(os_error(errno));
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) return fail(os_error(errno));
    return {};
}

// Picks "http/1.1" when the client offers it; a client that offers only other protocols gets
// no protocol rather than a failed handshake.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::string> Issued::cert() const {
    auto cert = TRY(read_cert(cert_pem));
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return fail(ssl_error("cannot encode the certificate"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

Result<Acceptor> Issued::acceptor() const {
    auto key = TRY(read_key(key_pem));
    auto cert = TRY(read_cert(cert_pem));

    Acceptor ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return fail(ssl_error("cannot make a TLS context"));
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(c, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
        return fail(ssl_error("the certificate and key do not make a TLS configuration"));
    SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // No renegotiation: a client could make the server do a handshake's work at will.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    // Idle connections hold no record buffers, and resumption uses stateless tickets only, so
    // that nothing grows with the number of connections served.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Whole records are read with one system call instead of a header and a body.
    SSL_CTX_set_read_ahead(c, 1);
    return ctx;
}

Result<Issued> load_or_issue(const fs::path& dir, std::chrono::system_clock::time_point now) {
    const std::int64_t now_s = unix_seconds(now);
    auto cert = jobs::read_text(dir / "cert.pem");
    auto key = jobs::read_text(dir / "key.pem");
    auto expires = jobs::read_text(dir / "expires");
    if (cert && key && expires) {
        auto until = parse_seconds(text::trim(*expires));
        // Exactly 30 days left counts as too few. A difference beyond 64 bits can only be a
        // date far in the future or far in the past.
        std::int64_t left = 0;
        const bool beyond = until && __builtin_sub_overflow(*until, now_s, &left);
        if (until && (beyond ? *until > now_s : left > kRenewBefore.count()))
            return Issued{.cert_pem = std::move(*cert), .key_pem = std::move(*key)};
    }

    Issued fresh = TRY(issue(now_s));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error(ec));
    TRY(write_file(dir / "key.pem", fresh.key_pem, 0600));
    TRY(write_file(dir / "cert.pem", fresh.cert_pem, 0666));
    TRY(write_file(dir / "expires", std::to_string(now_s + kLifetime.count()), 0666));
    return fresh;
}

}  // namespace korvo::previewtls
