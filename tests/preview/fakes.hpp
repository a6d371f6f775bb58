#pragma once
// Stand-ins for the desktop and the keyring in trust tests: they record what was asked of them
// and answer as told.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "preview/trust.hpp"

namespace korvo::testing {

class FakeDesk : public trust::Desk {
public:
    bool ask_consent(const std::string& fingerprint) override {
        {
            std::lock_guard lock(mutex);
            asked.push_back(fingerprint);
        }
        if (answer_after.count() > 0) std::this_thread::sleep_for(answer_after);
        return consent.load();
    }
    Result<void> allow(const std::string& cert_pem) override {
        std::lock_guard lock(mutex);
        if (!allow_error.empty()) return fail(allow_error);
        allowed.push_back(cert_pem);
        return {};
    }
    std::size_t asks() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    std::size_t allows() {
        std::lock_guard lock(mutex);
        return allowed.size();
    }

    std::atomic<bool> consent{true};
    std::chrono::milliseconds answer_after{0};
    std::mutex mutex;
    std::vector<std::string> asked;    // guarded by mutex
    std::vector<std::string> allowed;  // guarded by mutex
    std::string allow_error;           // guarded by mutex
};

class FakeConsents : public trust::Consents {
public:
    Result<bool> recorded(const std::string& fingerprint) override {
        std::lock_guard lock(mutex);
        if (!lookup_error.empty()) return fail(lookup_error);
        return !forgetful && kept.contains(fingerprint);
    }
    Result<void> record(const std::string& fingerprint) override {
        std::lock_guard lock(mutex);
        if (!record_error.empty()) return fail(record_error);
        kept.insert(fingerprint);
        ++records;
        return {};
    }

    std::mutex mutex;
    std::set<std::string> kept;  // guarded by mutex
    int records = 0;             // guarded by mutex
    std::string lookup_error;    // guarded by mutex
    std::string record_error;    // guarded by mutex
    bool forgetful = false;      // lookups never find a consent (a locked keyring); guarded by mutex
};

}  // namespace korvo::testing
