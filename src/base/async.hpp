#pragma once
// The asynchronous runtime: one io_context, and the growable blocking pool
// that request handlers, keychain calls, file and process work run on.
//
// Any thread may post to the pool or spawn on the runtime.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace korvo::async {

namespace asio = boost::asio;

// A pool of threads made on demand up to a cap; a thread that stays idle for a while exits.
// At the cap, further jobs wait in order for a thread to finish its job.
//
// The pool starts its threads on a thread of its own (the starter), never on the thread that
// submits: starting a thread maps its stack, and while a burst of commands keeps the process's
// address-space lock busy, that mapping alone could hold the submitter (the runtime's thread)
// for a good part of a second.
class Pool {
public:
    using Job = std::move_only_function<void()>;
    // Told why a job was dropped unrun.
    using Refusal = std::move_only_function<void(std::string)>;

    // Starts the pool's starter thread.
    explicit Pool(std::size_t cap = 512,
                  std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~Pool();  // Runs what is queued, then waits for every thread to exit.
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues the job and returns at once. When it needs a thread of its own (none is idle and
    // the cap is not reached), the starter starts one. When no thread can be started (the
    // user's process limit, say), the pool's busy threads have a moment (50 ms) to take it;
    // then the job is dropped, and `refused` is told why on the starter's thread. Fails at once,
    // with the job dropped unrun and `refused` not called, only when the pool has no starter and
    // none can be started; nothing else changes then.
    [[nodiscard]] Result<void> submit(Job job, Refusal refused = nullptr);

    // The threads that run jobs (the starter not counted).
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The blocking pool has two lanes that share nothing but their code: platform requests run in
// a lane of their own, so that however many of them block (slow commands, waits for jobs), the
// program's own work (the idle reaper, state rescans, tunnel opens, keychain calls, window
// commands) never waits behind them.
enum class Lane {
    Own,       // the program's own work; at most kOwnThreads threads
    Requests,  // platform requests; at most kRequestThreads threads
};
inline constexpr std::size_t kOwnThreads = 64;
inline constexpr std::size_t kRequestThreads = 512;

// The process-wide pool of a lane.
Pool& pool(Lane lane = Lane::Own);

namespace detail {

// Counts the blocking calls whose result is still to be handed back to an io_context, so that
// the context is not destroyed while a pool thread is still posting into it.
class Handoffs : public asio::detail::execution_context_service_base<Handoffs> {
public:
    explicit Handoffs(asio::execution_context& ctx)
        : asio::detail::execution_context_service_base<Handoffs>(ctx) {}
    void shutdown() override {}
    // Shared with the pool jobs, which count down after their hand-off even if the context (and
    // this service) is gone by then.
    const std::shared_ptr<std::atomic<long>> active = std::make_shared<std::atomic<long>>(0);
};

}  // namespace detail

// Waits until no blocking call started from `ctx` is still handing its result back; an owner of
// a bare io_context calls it before destroying the context (Runtime does so itself).
void settle(asio::execution_context& ctx);

// Runs fn on a lane of the blocking pool without waiting for it. Until fn has returned, `ex`'s
// context counts it as a hand-off: a Runtime (or an owner that calls settle) does not destroy the
// context under it, so fn may still post to the context or complete operations on it. fn must not
// throw. When no thread can be started for it, fn is dropped unrun and `refused` is called with
// the reason instead: on the pool's starter thread, or before offload returns when the pool has
// no starter. refused must not throw either.
template <class F, class R>
void offload(const asio::any_io_executor& ex, F fn, Lane lane, R refused) {
    auto handoffs =
        asio::use_service<detail::Handoffs>(asio::query(ex, asio::execution::context)).active;
    ++*handoffs;
    // Either the job or the refusal runs, never both; each ends the hand-off.
    auto refusal = std::make_shared<R>(std::move(refused));
    auto queued = pool(lane).submit(
        [fn = std::move(fn), handoffs]() mutable {
            fn();
            // The context may be destroyed as soon as this drops to zero.
            --*handoffs;
        },
        [refusal, handoffs](std::string why) {
            (*refusal)(std::move(why));
            --*handoffs;
        });
    if (!queued) {
        (*refusal)(std::move(queued).error());
        --*handoffs;
    }
}

// Runs fn on the blocking pool's own lane and resumes the coroutine on its executor with fn's
// value, or with the text of the exception fn threw, or with the pool's error when no thread
// could be started for it.
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<Result<T>> blocking(F fn) {
    auto ex = co_await asio::this_coro::executor;
    // The initiation and the awaitable are named locals, never temporaries inside the co_await
    // operand: GCC 12 destroys such temporaries twice, which ran fn's captures' destructors twice
    // (a shared_ptr captured by fn lost a reference per call).
    // https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367
    auto init = [ex, fn = std::move(fn)](auto completion) mutable {
        // Shared by the pool job and the refusal: whichever runs takes it.
        auto slot = std::make_shared<std::optional<decltype(completion)>>(std::move(completion));
        auto work = std::make_shared<decltype(asio::make_work_guard(ex))>(asio::make_work_guard(ex));
        auto job = [slot, fn = std::move(fn), work]() mutable {
            auto handler = std::move(**slot);
            slot->reset();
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
            auto hex = asio::get_associated_executor(handler, work->get_executor());
            asio::dispatch(hex, [handler = std::move(handler), out = std::move(out),
                                 work]() mutable { std::move(handler)(std::move(out)); });
        };
        // Posted, never dispatched: a refusal may come before offload returns, inside the
        // initiation.
        auto refused = [slot, work](std::string why) {
            if (!*slot) return;
            auto handler = std::move(**slot);
            slot->reset();
            auto hex = asio::get_associated_executor(handler, work->get_executor());
            asio::post(hex, [handler = std::move(handler), why = std::move(why), work]() mutable {
                std::move(handler)(Result<T>(fail(std::move(why))));
            });
        };
        offload(ex, std::move(job), Lane::Own, std::move(refused));
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
}

// A lock for coroutines: a task that finds it held waits without blocking its thread, and
// waiting tasks get it in the order they asked. Any thread may lock and release it; a waiter
// resumes on its own executor. Waiting cannot be cancelled.
class Mutex {
public:
    // Holds the lock until destroyed.
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        friend class Mutex;
        explicit Guard(Mutex* m) : m_(m) {}
        Mutex* m_;
    };

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    asio::awaitable<Guard> lock();

private:
    void unlock();

    std::mutex mutex_;
    bool held_ = false;                                  // guarded by mutex_
    std::deque<std::move_only_function<void()>> waiters_;  // guarded by mutex_
};

namespace platform {

// Gives the calling thread's share of the C library's heap room to grow by `bytes` without
// changing the process's mappings (async_linux.cpp says why). Each runtime thread calls it as
// it starts.
void make_heap_room(std::size_t bytes);

}  // namespace platform

// The heap room of each runtime thread: far more than what the requests of a burst of a
// thousand commands keep while they run, which is what the thread allocates meanwhile.
inline constexpr std::size_t kHeapRoom = 32 * 1024 * 1024;

// One io_context run by its threads until stop() or destruction. Destruction waits for the
// blocking calls and offloaded jobs started from it to finish their hand-off.
//
// The program runs it on one thread: nothing on it blocks (blocking work goes to the pool), and
// with more threads every socket operation and every hand-off from the pool wakes another thread,
// which made the platform link and the tunnels markedly slower, not faster.
class Runtime {
public:
    explicit Runtime(std::size_t threads = 1);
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
