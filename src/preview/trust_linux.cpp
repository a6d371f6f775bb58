// Consents in the user's keyring through the Secret Service (gnome-keyring, KWallet), reached
// through libsecret's blocking calls.

#include <libsecret/secret.h>

#include <string>

#include "preview/trust.hpp"

namespace korvo::trust {

namespace {

// Items are found by their two attributes only, whichever build of the program wrote them.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "cn.orvelstrand.korvo.desktop.PreviewTrust",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"fingerprint", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

const std::string kServiceText(Keyring::kService);

}  // namespace

Result<bool> Keyring::recorded(const std::string& fingerprint) {
    g_autoptr(GError) error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", kServiceText.c_str(),
                                               "fingerprint", fingerprint.c_str(), nullptr);
    if (value) {
        secret_password_free(value);
        return true;
    }
    if (error) return fail(error->message);
    return false;
}

Result<void> Keyring::record(const std::string& fingerprint) {
    // The item holds nothing secret: its value is the fingerprint itself.
    const std::string label = "korvo-desktop 本机预览证书 " + fingerprint;
    g_autoptr(GError) error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), fingerprint.c_str(),
                                             nullptr, &error, "service", kServiceText.c_str(), "fingerprint",
                                             fingerprint.c_str(), nullptr);
    if (!ok) return fail(error ? std::string(error->message) : std::string("secret store failed"));
    return {};
}

}  // namespace korvo::trust
