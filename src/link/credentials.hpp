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

}  // namespace korvo::credentials
