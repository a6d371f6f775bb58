#pragma once
// Test doubles of the desktop interfaces: an event sink that records every event, and a secret
// store in memory.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/credentials.hpp"
#include "link/hub.hpp"

namespace korvo::testing {

struct Event {
    std::string name;
    nlohmann::json payload;
};

class RecordingEvents : public state::Events {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override;

    std::vector<Event> all() const;
    std::vector<Event> named(std::string_view name) const;
    // Waits until some recorded event satisfies pred.
    bool wait_for(const std::function<bool(const Event&)>& pred,
                  std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;  // guarded by mutex_
};

class MemoryCredentials : public credentials::CredentialStore {
public:
    std::optional<std::string> load(std::string_view account) override;
    Result<void> save(std::string_view account, std::string_view secret) override;
    void forget(std::string_view account) override;

    std::map<std::string, std::string> entries() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace korvo::testing
