#pragma once
// Hands addresses and paths to the desktop's default handlers, without waiting for them.
// Main thread.

#include <memory>
#include <string>

#include "base/result.hpp"

namespace korvo::ui {

class Opener {
public:
    virtual ~Opener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
    // Shows a file or folder selected in its folder (or, failing that, opens the folder).
    virtual Result<void> reveal(const std::string& path) = 0;
    // Opens a file or folder with its default application: its file: address through open_url.
    virtual Result<void> open_path(const std::string& path);
};

// The GIO default handlers.
std::unique_ptr<Opener> system_opener();

}  // namespace korvo::ui
