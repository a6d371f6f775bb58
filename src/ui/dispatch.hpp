#pragma once
// The one way into the main thread (the GTK main loop) from other threads.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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

// Runs fn on the main thread and waits at most `limit` for its value: nullopt when the main loop
// did not run it in time (it may still run later, so fn must own what it uses). For threads that
// must not hang when the main loop has stopped; never call it from the main thread itself.
template <class F, class T = std::invoke_result_t<F&>>
std::optional<T> call_within(std::chrono::milliseconds limit, F fn) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    post([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

}  // namespace korvo::ui
