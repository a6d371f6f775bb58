#include "support/secrets.hpp"

#include <libsecret/secret.h>

namespace korvo::testing {

std::optional<std::string> secret_with(const std::vector<std::pair<std::string, std::string>>& attributes) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(attrs, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    GError* error = nullptr;
    gchar* secret = secret_password_lookupv_sync(nullptr, attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

}  // namespace korvo::testing
