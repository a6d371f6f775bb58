#pragma once
// os.open: opening a file or folder with its default application.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::osopen {

// Hands a path to the desktop's default application. The window shell implements it; tests use
// a recording double. Called on request threads of the blocking pool, so an implementation must
// be safe to call from any thread.
class Opener {
public:
    virtual ~Opener() = default;

    // Checks again that the path exists and starts its default application without waiting for
    // it; the error is the failure's text.
    virtual Result<void> open(const std::filesystem::path& path) = 0;
};

// os.open {"path"} -> {"opened": true} or {"opened": false, "error"}. The path must be absolute
// ("path must be absolute: {path}") and must exist (fsops::io_error text); a failing opener is
// reported inside the reply, not as the request's error. Never throws.
Reply open(const nlohmann::json& params, Opener& opener);

}  // namespace korvo::osopen
