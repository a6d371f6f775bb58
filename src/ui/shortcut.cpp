#include "ui/shortcut.hpp"

#include <gdk/gdk.h>
#include <keybinder.h>

#include <mutex>

#include <fmt/format.h>

namespace korvo::ui {

namespace {

void pressed(const char*, void* data) {
    // A copy: the handler may end the application, and with it this binding.
    auto on_press = *static_cast<std::function<void()>*>(data);
    if (on_press) on_press();
}

}  // namespace

Result<std::unique_ptr<Shortcut>> Shortcut::bind(std::string accelerator, std::function<void()> on_press) {
    if (!keybinder_supported())
        return fail(fmt::format("全局快捷键 {} 只能在 X11 桌面上注册", accelerator));
    static std::once_flag ready;
    std::call_once(ready, [] { keybinder_init(); });
    auto* box = new std::function<void()>(std::move(on_press));
    if (!keybinder_bind_full(accelerator.c_str(), pressed, box,
                             [](void* data) { delete static_cast<std::function<void()>*>(data); })) {
        // keybinder keeps nothing (and frees nothing) when the grab fails.
        delete box;
        return fail(fmt::format("全局快捷键 {} 注册不了: 按键无效或已被别的程序占用", accelerator));
    }
    return std::unique_ptr<Shortcut>(new Shortcut(std::move(accelerator)));
}

Shortcut::~Shortcut() { keybinder_unbind(accelerator_.c_str(), pressed); }

}  // namespace korvo::ui
