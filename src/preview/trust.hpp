#pragma once
// Trusting the preview certificate on the desktop.
//
// A certificate is trusted when the user consented to it (by its SHA-256 fingerprint), recorded
// in the user's keyring, and the webviews of this run accept it for the host "localhost". The
// user is asked once per certificate; a later run finds the consent and only tells the webviews.
//
// Everything here blocks and runs on the blocking pool; the desktop's side (the question and the
// webviews) is reached through Desk, which the window shell implements on the main thread.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::trust {

// The answer when the user does not trust the certificate.
inline constexpr std::string_view kDeclined = "TRUST_DECLINED";

// The desktop's part. Both calls block their caller while the main thread does the work.
class Desk {
public:
    virtual ~Desk() = default;
    // Asks the user whether to trust the certificate with this fingerprint; true when they do.
    virtual bool ask_consent(const std::string& fingerprint) = 0;
    // Makes the webviews accept the certificate (PEM) for the host "localhost".
    virtual Result<void> allow(const std::string& cert_pem) = 0;
};

// Where the user's consents are kept, by fingerprint.
class Consents {
public:
    virtual ~Consents() = default;
    // Whether a consent is recorded; an error text when the store cannot be asked.
    virtual Result<bool> recorded(const std::string& fingerprint) = 0;
    virtual Result<void> record(const std::string& fingerprint) = 0;
};

// The user's keyring through the Secret Service: one item per consent with the attributes
// service "korvo-desktop-preview-trust" and fingerprint. A locked keyring reads as no consent;
// errors are libsecret's text.
class Keyring : public Consents {
public:
    static constexpr std::string_view kService = "korvo-desktop-preview-trust";

    Result<bool> recorded(const std::string& fingerprint) override;
    Result<void> record(const std::string& fingerprint) override;
};

// The lower-case hexadecimal SHA-256 of the bytes.
std::string fingerprint(std::string_view der);

class Trust {
public:
    Trust(std::shared_ptr<Desk> desk, std::shared_ptr<Consents> consents);

    // Whether the webviews of this run accept the certificate and its consent is recorded.
    bool trusted(std::string_view der);

    // Makes the certificate trusted: nothing when it is; the webviews are told at once when a
    // consent is recorded; otherwise the user is asked ("TRUST_DECLINED" when they refuse) and
    // their consent recorded ("本机预览证书放不进钥匙串: {}" when the keyring fails) before the
    // webviews are told. Bytes that are no certificate give the certificate reader's text.
    Result<void> ensure(std::string_view der);

    // Tells the webviews about a certificate whose consent is recorded; asks nothing and
    // ignores every failure.
    void allow_recorded(std::string_view der);

private:
    Result<void> allow(const std::string& pem, const std::string& fp);

    const std::shared_ptr<Desk> desk_;
    const std::shared_ptr<Consents> consents_;
    std::mutex mutex_;
    std::set<std::string> allowed_;  // fingerprints the webviews accept; guarded by mutex_
};

}  // namespace korvo::trust
