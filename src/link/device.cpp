#include "link/device.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace korvo::device {

std::string serialise(const Registration& r) {
    json::Record out;
    out["device_name"] = r.device_name;
    out["platform"] = r.platform;
    return json::dump(out);
}

nlohmann::json to_json(const ResumeReply& reply) {
    if (const auto* linked = std::get_if<Linked>(&reply)) {
        return nlohmann::json{{"device_id", linked->device_id}};
    }
    const auto& r = std::get<Registration>(reply);
    return nlohmann::json{{"device_name", r.device_name}, {"platform", r.platform}};
}

std::string account(std::string_view origin, std::uint64_t user_id) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return fmt::format("{}#{}", origin, user_id);
}

std::optional<DeviceCredential> load(credentials::CredentialStore& store, std::string_view origin,
                                     std::uint64_t user_id) {
    auto secret = store.load(account(origin, user_id));
    if (!secret) return std::nullopt;
    auto value = json::parse(*secret);
    if (!value || !value->is_object()) return std::nullopt;
    auto id = value->find("device_id");
    auto token = value->find("device_token");
    if (id == value->end() || token == value->end() || !id->is_string() || !token->is_string())
        return std::nullopt;
    return DeviceCredential{id->get<std::string>(), token->get<std::string>()};
}

Result<void> save(credentials::CredentialStore& store, std::string_view origin,
                  std::uint64_t user_id, const DeviceCredential& cred) {
    json::Record secret;
    secret["device_id"] = cred.device_id;
    secret["device_token"] = cred.device_token;
    return store.save(account(origin, user_id), json::dump(secret));
}

void forget(credentials::CredentialStore& store, std::string_view origin, std::uint64_t user_id) {
    store.forget(account(origin, user_id));
}

}  // namespace korvo::device
