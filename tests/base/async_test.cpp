#include "base/async.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/rerun.hpp"
#include "support/sanitized.hpp"

namespace korvo::async {
namespace {

// A thread takes the name of the thread that started it.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Runs fn on the runtime's thread and gives its value.
template <class F>
auto on_runtime(Runtime& rt, F fn) {
    std::promise<decltype(fn())> done;
    asio::post(rt.executor(), [&] { done.set_value(fn()); });
    return done.get_future().get();
}

TEST(Async, BlockingGivesTheValueOrTheThrownText) {
    Runtime rt(2);
    std::promise<std::pair<Result<int>, Result<int>>> done;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto good = co_await blocking([] { return 42; });
            auto bad = co_await blocking([]() -> int { throw std::runtime_error("boom"); });
            done.set_value({good, bad});
        },
        asio::detached);
    auto [good, bad] = done.get_future().get();
    EXPECT_EQ(good, 42);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "boom");
}

TEST(Async, BlockingCallsFromTheRuntimeNeverStartAThreadOnTheRuntimesThread) {
    // Starting a thread maps its stack: on the runtime's thread that could wait for the
    // address-space lock behind a burst of commands. The pools are made afresh in a new process.
    KORVO_RERUN(testing::Isolation::Plain, "the run with pools of its own");
    Runtime rt;
    on_runtime(rt, [] { return pthread_setname_np(pthread_self(), "korvo-runtime"); });
    std::promise<Result<std::string>> name;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> { name.set_value(co_await blocking([] { return thread_name(); })); },
        asio::detached);
    const auto ran_on = name.get_future().get();
    ASSERT_TRUE(ran_on.has_value()) << ran_on.error();
    EXPECT_NE(*ran_on, "korvo-runtime");
}

TEST(Async, ARuntimeThreadsAllocationsFitInItsHeapWithoutChangingAMapping) {
    if (korvo::testing::kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep no per-thread heaps";
    // Every growth of a thread's heap in the C library is an mprotect under the process's
    // address-space lock. What the runtime's thread allocates while a burst of requests runs lies
    // within mappings it already had.
    Runtime rt;
    struct Range {
        std::uintptr_t from, to;
    };
    auto writable = [] {
        std::vector<Range> out;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream in(line);
            std::string span, perms;
            in >> span >> perms;
            if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
            const auto dash = span.find('-');
            out.push_back({std::stoull(span.substr(0, dash), nullptr, 16),
                           std::stoull(span.substr(dash + 1), nullptr, 16)});
        }
        return out;
    };
    const std::size_t outside = on_runtime(rt, [&] {
        const auto before = writable();
        // A thousand requests' worth of small allocations, all kept alive at once.
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(2'000);
        std::size_t count = 0;
        for (int i = 0; i < 2'000; ++i) {
            blocks.push_back(std::make_unique<char[]>(4'000));
            const auto at = reinterpret_cast<std::uintptr_t>(blocks.back().get());
            const bool known = std::any_of(before.begin(), before.end(), [&](const Range& r) {
                return at >= r.from && at + 4'000 <= r.to;
            });
            if (!known) ++count;
        }
        return count;
    });
    EXPECT_EQ(outside, 0u) << "blocks outside the writable mappings the thread started with";
}

TEST(Async, PoolGrowsForBlockedJobsAndShrinksWhenIdle) {
    Pool p(64, std::chrono::milliseconds(50));
    std::atomic<int> started{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(p.submit([&, gate] {
                         ++started;
                         gate.wait();
                     }).has_value());
    // Twenty jobs that block all run at once: one thread each.
    while (started < 20) std::this_thread::yield();
    EXPECT_EQ(p.threads(), 20u);
    release.set_value();
    for (int i = 0; i < 200 && p.threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.threads(), 0u);
}

TEST(Async, APoolStartsItsThreadsOnAThreadOfItsOwn) {
    Pool p(8, std::chrono::milliseconds(50));
    std::promise<std::string> ran_on;
    std::thread submitter([&] {
        pthread_setname_np(pthread_self(), "korvo-submitter");
        ASSERT_TRUE(p.submit([&] { ran_on.set_value(thread_name()); }).has_value());
    });
    submitter.join();
    EXPECT_NE(ran_on.get_future().get(), "korvo-submitter");
}

TEST(Async, APoolNeverGrowsBeyondItsCapAndRunsTheRestInOrderAsThreadsFree) {
    Pool p(4, std::chrono::milliseconds(50));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;  // guarded by mutex
    int released = 0;        // guarded by mutex: how many jobs may finish
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(p.submit([&, i] {
                         std::unique_lock lock(mutex);
                         order.push_back(i);
                         changed.notify_all();
                         changed.wait(lock, [&] { return released > 0; });
                         --released;
                     }).has_value());
    auto wait_started = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= n; });
    };
    ASSERT_TRUE(wait_started(4));
    // The three jobs beyond the cap have had ample time to start if the cap were not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order.size(), 4u);
        EXPECT_EQ(p.threads(), 4u);
    }
    // Each job that finishes hands its thread to the next queued one, in submission order.
    for (std::size_t n = 5; n <= 7; ++n) {
        {
            std::lock_guard lock(mutex);
            ++released;
            changed.notify_all();
        }
        ASSERT_TRUE(wait_started(n));
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::vector<int>(order.begin() + 4, order.end()), (std::vector<int>{4, 5, 6}));
        released += 4;
        changed.notify_all();
    }
    for (int i = 0; i < 300 && p.threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.threads(), 0u);
}

TEST(Async, JobsThatWaitForEachOtherAllRunWhetherThreadsPollOrSleep) {
    // Each round submits jobs that only finish once all of them have started, right after the
    // previous round's threads went back to polling, sleeping or a mix: a job left to a thread
    // that is busy with another would stall its round.
    Pool p(64, std::chrono::milliseconds(200));
    int stalled = 0;
    for (int round = 0; round < 300; ++round) {
        const int count = 1 + round % 5;
        std::atomic<int> arrived{0};
        std::atomic<int> finished{0};
        std::atomic<bool> stall{false};
        for (int i = 0; i < count; ++i)
            (void)p.submit([&] {
                ++arrived;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (arrived.load() < count) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        stall = true;
                        break;
                    }
                    std::this_thread::yield();
                }
                ++finished;
            });
        while (finished.load() < count) std::this_thread::yield();
        if (stall) ++stalled;
        // The threads poll for a short while after a round and sleep later: start the next
        // round at points all over that span.
        const auto pause = std::chrono::microseconds(round % 4 == 3 ? 2000 : (round % 12) * 8);
        for (auto until = std::chrono::steady_clock::now() + pause;
             std::chrono::steady_clock::now() < until;) {
        }
    }
    EXPECT_EQ(stalled, 0);
}

}  // namespace
}  // namespace korvo::async

namespace korvo::async {
namespace {

// Tasks that hold the lock across suspensions, recording who is inside.
struct Room {
    Mutex mutex;
    std::mutex record_mutex;
    std::vector<int> order;  // guarded by record_mutex
    std::atomic<int> inside{0}, most{0};

    asio::awaitable<void> visit(int id) {
        auto held = co_await mutex.lock();
        {
            std::lock_guard lock(record_mutex);
            order.push_back(id);
        }
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Suspends while holding the lock: the others must keep waiting.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::use_awaitable);
        --inside;
    }

    // Starts visitors 0 to n - 1 in that order and waits for all of them.
    void run(Runtime& runtime, int n) {
        std::vector<std::future<void>> done;
        for (int id = 0; id < n; ++id) done.push_back(asio::co_spawn(runtime.executor(), visit(id), asio::use_future));
        for (auto& d : done) d.get();
    }
};

TEST(AsyncMutex, WaitersGetTheLockOneAtATimeInTheOrderTheyAsked) {
    // One thread: the tasks ask in the order they were started.
    Runtime runtime(1);
    Room room;
    room.run(runtime, 8);
    EXPECT_EQ(room.most.load(), 1);
    EXPECT_EQ(room.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Free again afterwards.
    auto again = asio::co_spawn(runtime.executor(), room.visit(8), asio::use_future);
    EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(AsyncMutex, KeepsTasksOfSeveralThreadsApart) {
    Runtime runtime(4);
    Room room;
    room.run(runtime, 40);
    EXPECT_EQ(room.most.load(), 1);
    EXPECT_EQ(room.order.size(), 40u);
}

}  // namespace
}  // namespace korvo::async
