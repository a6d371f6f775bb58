#pragma once
// Secret storage by account name. The program's implementation keeps the secrets in the user's
// keyring under service "korvo-desktop"; tests use a map.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::credentials {

// Blocking: call it off the asynchronous runtime's threads.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, or nullopt when it is missing or cannot be read.
    virtual std::optional<std::string> load(std::string_view account) = 0;
    virtual Result<void> save(std::string_view account, std::string_view secret) = 0;
    // Deletes the secret; a missing one and every error are ignored.
    virtual void forget(std::string_view account) = 0;
};

// The store of the program: the user's keyring through the Secret Service (libsecret), one item
// per account with the attributes service "korvo-desktop" and the account, the secret as the
// item's value. It holds no state; every call asks the service anew. When no Secret Service
// answers, load gives nullopt and save gives libsecret's error text.
class Keychain : public CredentialStore {
public:
    static constexpr std::string_view kService = "korvo-desktop";

    std::optional<std::string> load(std::string_view account) override;
    Result<void> save(std::string_view account, std::string_view secret) override;
    void forget(std::string_view account) override;
};

}  // namespace korvo::credentials
