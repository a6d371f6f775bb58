#pragma once
// The asynchronous runtime: one io_context run by a few threads, and the growable blocking pool
// that request handlers, keychain calls, file and process work run on.
//
// Any thread may post to the pool or spawn on the runtime.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace korvo::async {

namespace asio = boost::asio;

// A pool of threads made on demand up to a cap; a thread that stays idle for a while exits.
class Pool {
public:
    explicit Pool(std::size_t cap = 512,
                  std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~Pool();  // Runs what is queued, then waits for every thread to exit.
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void submit(std::move_only_function<void()> job);

    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide blocking pool.
Pool& pool();

// Runs fn on the blocking pool and resumes the coroutine on its executor with fn's value, or
// with the text of the exception fn threw.
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<Result<T>> blocking(F fn) {
    auto ex = co_await asio::this_coro::executor;
    auto initiation = [ex, fn = std::move(fn)](auto handler) mutable {
            auto work = asio::make_work_guard(ex);
            pool().submit([handler = std::move(handler), fn = std::move(fn),
                           work = std::move(work)]() mutable {
                Result<T> out = [&]() -> Result<T> {
                    try {
                        if constexpr (std::is_void_v<T>) {
                            fn();
                            return {};
                        } else {
                            return fn();
                        }
                    } catch (const std::exception& e) {
                        return fail(e.what());
                    } catch (...) {
                        return fail("unknown exception");
                    }
                }();
                auto hex = asio::get_associated_executor(handler, work.get_executor());
                asio::dispatch(hex, [handler = std::move(handler), out = std::move(out),
                                     work = std::move(work)]() mutable {
                    std::move(handler)(std::move(out));
                });
            });
        };
    // The initiation is a named local on purpose: GCC 12 destroys a temporary with a
    // non-trivial destructor inside a co_await expression twice.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        std::move(initiation), asio::use_awaitable);
}

// One io_context run by a few threads until stop() or destruction.
class Runtime {
public:
    explicit Runtime(std::size_t threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace korvo::async
