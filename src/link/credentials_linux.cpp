// The keychain on the Secret Service of the desktop session (gnome-keyring, KWallet), reached
// through libsecret's blocking calls.

#include <libsecret/secret.h>

#include <string>

#include "link/credentials.hpp"

namespace korvo::credentials {

namespace {

// Items are found by their two attributes only. The schema name is not matched, so an item
// written by another build of the program under the same service and account is found too.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "cn.orvelstrand.korvo.desktop.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

const std::string kServiceText(Keychain::kService);

}  // namespace

std::optional<std::string> Keychain::load(std::string_view account) {
    const std::string acc(account);
    g_autoptr(GError) error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                kServiceText.c_str(), "account", acc.c_str(),
                                                nullptr);
    // A missing item, a locked keyring and an absent service all read as no secret.
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

Result<void> Keychain::save(std::string_view account, std::string_view secret) {
    const std::string acc(account);
    const std::string value(secret);
    const std::string label = "korvo-desktop " + acc;
    g_autoptr(GError) error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &error, "service",
                                             kServiceText.c_str(), "account", acc.c_str(), nullptr);
    if (!ok) return fail(error ? std::string(error->message) : std::string("secret store failed"));
    return {};
}

void Keychain::forget(std::string_view account) {
    const std::string acc(account);
    g_autoptr(GError) error = nullptr;
    // Every failure, a missing item included, is ignored.
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kServiceText.c_str(),
                                     "account", acc.c_str(), nullptr);
}

}  // namespace korvo::credentials
