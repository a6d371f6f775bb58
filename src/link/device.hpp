#pragma once
// The device credential: the platform's id and secret token of this computer, one stored entry
// per platform user. The entry's account is the API origin without trailing "/", "#" and the
// user id; its secret is {"device_id":"…","device_token":"…"}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "link/credentials.hpp"

namespace korvo::device {

struct DeviceCredential {
    std::string device_id;
    std::string device_token;
    bool operator==(const DeviceCredential&) const = default;
};

// What the page needs to register this computer: its name and the build's platform ("linux").
struct Registration {
    std::string device_name;
    std::string platform;
};

// {"device_name":"…","platform":"…"}, compact.
std::string serialise(const Registration& r);

// The answer of device_resume: linked with this device id, or what registering needs. The page
// tells them apart by their keys.
struct Linked {
    std::string device_id;
};
using ResumeReply = std::variant<Linked, Registration>;
nlohmann::json to_json(const ResumeReply& reply);

// The entry's account: the origin without trailing "/", "#" and the user id in decimal.
std::string account(std::string_view origin, std::uint64_t user_id);

// The stored credential; a missing entry or one that is not an object with both keys as strings
// counts as none.
std::optional<DeviceCredential> load(credentials::CredentialStore& store, std::string_view origin,
                                     std::uint64_t user_id);
Result<void> save(credentials::CredentialStore& store, std::string_view origin,
                  std::uint64_t user_id, const DeviceCredential& cred);
void forget(credentials::CredentialStore& store, std::string_view origin, std::uint64_t user_id);

}  // namespace korvo::device
