#include "ui/dispatch.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace korvo::ui {

namespace {
std::atomic<std::thread::id> main_id{};
}

void claim_main_thread() { main_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void post(std::move_only_function<void()> fn) {
    auto* job = new std::move_only_function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::move_only_function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

}  // namespace korvo::ui
