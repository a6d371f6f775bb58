#include "preview/trust.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"

namespace korvo::trust {

namespace {

using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

// The certificate as PEM, or the certificate reader's text when the bytes are none.
Result<std::string> to_pem(std::string_view der) {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail(ssl_error("not a certificate"));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return fail(ssl_error("PEM writer failed"));
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string keyring_error(std::string_view why) { return fmt::format("本机预览证书放不进钥匙串: {}", why); }

}  // namespace

std::string fingerprint(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

Trust::Trust(std::shared_ptr<Desk> desk, std::shared_ptr<Consents> consents)
    : desk_(std::move(desk)), consents_(std::move(consents)) {}

bool Trust::trusted(std::string_view der) {
    const std::string fp = fingerprint(der);
    {
        std::lock_guard lock(mutex_);
        if (!allowed_.contains(fp)) return false;
    }
    // A consent removed from the keyring since counts as none: the user is asked again.
    auto recorded = consents_->recorded(fp);
    return recorded && *recorded;
}

Result<void> Trust::allow(const std::string& pem, const std::string& fp) {
    TRY(desk_->allow(pem));
    std::lock_guard lock(mutex_);
    allowed_.insert(fp);
    return {};
}

Result<void> Trust::ensure(std::string_view der) {
    // Bytes that are no certificate are refused before anything is asked or recorded.
    const std::string pem = TRY(to_pem(der));
    if (trusted(der)) return {};
    const std::string fp = fingerprint(der);
    // When the keyring cannot even be asked, a consent could not be kept: the user is not
    // asked for nothing.
    auto recorded = consents_->recorded(fp);
    if (!recorded) return fail(keyring_error(recorded.error()));
    if (!*recorded) {
        if (!desk_->ask_consent(fp)) return fail(std::string(kDeclined));
        if (auto kept = consents_->record(fp); !kept) return fail(keyring_error(kept.error()));
    }
    if (auto allowed = allow(pem, fp); !allowed)
        return fail(fmt::format("信任本机预览证书失败: {}", allowed.error()));
    if (!trusted(der)) return fail("已经信任了本机预览证书, 系统仍不认它");
    return {};
}

void Trust::allow_recorded(std::string_view der) {
    const std::string fp = fingerprint(der);
    auto pem = to_pem(der);
    auto recorded = consents_->recorded(fp);
    if (pem && recorded && *recorded) (void)allow(*pem, fp);
}

}  // namespace korvo::trust
