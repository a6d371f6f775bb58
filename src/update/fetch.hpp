#pragma once
// HTTP GET over libcurl for the update manifest and the update package: HTTP and HTTPS only,
// the system's trust roots, redirects followed but never from HTTPS down to HTTP, and a cap on
// the body's size. Blocking; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::update {

struct Limits {
    std::uint64_t max_bytes = 0;  // a longer body fails the transfer
    // The whole transfer's time-out; zero for none (a package may take long on a slow line).
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds connect = std::chrono::seconds(15);
    // A transfer that moves no byte for this long fails.
    std::chrono::milliseconds stalled = std::chrono::seconds(60);
};

// Receives the body in pieces, in order; returning an error text stops the transfer with it.
using Sink = std::function<Result<void>(std::string_view piece)>;

// Fetches `url` into `sink`. Fails with the transfer's error text, "HTTP {status}" for a final
// status outside 2xx (the body is not passed on then), or the sink's own error text.
Result<void> get(const std::string& url, const Limits& limits, const Sink& sink);

// The whole body as text.
Result<std::string> get_text(const std::string& url, const Limits& limits);

}  // namespace korvo::update
