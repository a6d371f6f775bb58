#include "support/recorder.hpp"

namespace korvo::testing {

void RecordingEvents::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), payload});
    changed_.notify_all();
}

std::vector<Event> RecordingEvents::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> RecordingEvents::named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

bool RecordingEvents::wait_for(const std::function<bool(const Event&)>& pred,
                               std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
        for (const auto& e : events_)
            if (pred(e)) return true;
        return false;
    });
}

std::optional<std::string> MemoryCredentials::load(std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

Result<void> MemoryCredentials::save(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_[std::string(account)] = std::string(secret);
    return {};
}

void MemoryCredentials::forget(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
}

std::map<std::string, std::string> MemoryCredentials::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace korvo::testing
