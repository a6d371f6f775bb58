#pragma once
// The one way into the main thread (the GTK main loop) from other threads.

#include <functional>
#include <future>
#include <type_traits>

namespace korvo::ui {

// Marks the calling thread as the main thread; the Application does this when it is made.
void claim_main_thread();
bool on_main_thread();

// Runs fn on the main loop soon. Any thread; fn runs even when posted from the main thread
// itself (never inline).
void post(std::move_only_function<void()> fn);

// Runs fn on the main thread and waits for its value. From the main thread it runs inline;
// from another thread the main loop must be running.
template <class F, class T = std::invoke_result_t<F&>>
T call(F fn) {
    if (on_main_thread()) return fn();
    std::promise<T> done;
    auto result = done.get_future();
    post([&done, &fn]() {
        if constexpr (std::is_void_v<T>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return result.get();
}

}  // namespace korvo::ui
