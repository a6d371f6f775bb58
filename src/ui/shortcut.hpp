#pragma once
// A global keyboard shortcut: a key grab on the X11 root window (keybinder), so the shortcut
// works whichever program has the focus. Other display servers offer no such grab; there the
// registration fails with a text that says so. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace korvo::ui {

class Shortcut {
public:
    // `accelerator` in GTK's notation ("<Super>0"); `on_press` runs on the main thread when the
    // keys are pressed (their release does nothing).
    static Result<std::unique_ptr<Shortcut>> bind(std::string accelerator, std::function<void()> on_press);
    // Releases the grab.
    ~Shortcut();
    Shortcut(const Shortcut&) = delete;
    Shortcut& operator=(const Shortcut&) = delete;

    const std::string& accelerator() const { return accelerator_; }

private:
    explicit Shortcut(std::string accelerator) : accelerator_(std::move(accelerator)) {}
    std::string accelerator_;
};

}  // namespace korvo::ui
