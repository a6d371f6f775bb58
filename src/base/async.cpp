#include "base/async.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvo::async {

struct Pool::State {
    std::mutex mutex;
    std::condition_variable wake;   // a job arrived or the pool stops
    std::condition_variable gone;   // a thread (or the starter) exited
    std::condition_variable took;   // a job was taken, told only while the starter waits for it
    std::condition_variable start;  // the starter may have threads to start, or the pool stops
    std::size_t takers_awaited = 0;  // guarded by mutex
    struct Queued {
        Job run;
        Refusal refused;
    };
    std::deque<Queued> jobs;  // guarded by mutex
    std::size_t threads = 0;   // guarded by mutex; running or being started
    // Threads the starter has begun to start that have not looked at the queue yet: each will
    // take a job as it does.
    std::size_t starting = 0;  // guarded by mutex
    std::size_t idle = 0;      // guarded by mutex
    bool stopping = false;     // guarded by mutex
    bool starter = false;      // guarded by mutex: whether the starter runs
    // Threads that just finished a job and poll `queued` for a moment before they sleep: a job
    // they can take needs no wake-up, which costs far more than the job itself for short
    // handlers (a futex wake and a context switch, more under a hypervisor).
    std::size_t spinning = 0;            // guarded by mutex
    std::atomic<std::size_t> queued{0};  // mirrors jobs.size() for the spinners
    std::size_t cap;
    std::chrono::milliseconds idle_time;

    // Queued jobs that no thread is about to take: none polls, sleeps or is being started for
    // them. Called under the lock.
    std::size_t unserved() const {
        const std::size_t serving = spinning + idle + starting;
        return jobs.size() > serving ? jobs.size() - serving : 0;
    }
};

namespace {

// How long a thread that ran out of jobs keeps looking before it sleeps, and how many threads
// may look at once (more would only burn processors the job producers need).
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr std::size_t kSpinners = 2;
// How long jobs that find no thread, when none can be started, wait for a busy thread to take them.
constexpr auto kTakeGrace = std::chrono::milliseconds(50);

// Polls for a queued job without the lock until kSpin has passed.
void spin(Pool::State& s) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (s.queued.load(std::memory_order_relaxed) == 0 &&
           std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void worker(std::shared_ptr<Pool::State> s) {
    std::unique_lock lock(s->mutex);
    --s->starting;
    bool spun = false;
    for (;;) {
        if (!s->jobs.empty()) {
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            s->queued.store(s->jobs.size(), std::memory_order_relaxed);
            if (s->takers_awaited > 0) s->took.notify_all();
            lock.unlock();
            job.refused = nullptr;
            job.run();
            job.run = nullptr;  // Destroy captures outside the lock.
            lock.lock();
            spun = false;
            continue;
        }
        if (s->stopping) break;
        if (!spun && s->spinning < kSpinners) {
            // Counted while it polls, so that submit leaves a job to it instead of waking a
            // sleeper; it looks at the queue under the lock once more after it stops counting.
            ++s->spinning;
            lock.unlock();
            spin(*s);
            lock.lock();
            --s->spinning;
            spun = true;
            continue;
        }
        ++s->idle;
        bool woke = s->wake.wait_for(lock, s->idle_time,
                                     [&] { return !s->jobs.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;
    }
    --s->threads;
    s->gone.notify_all();
}

// Starts a thread for every queued job that no thread is about to take, up to the cap, for as
// long as the pool lives. While the pool stops, it goes on until every queued job has a thread.
void starter(std::shared_ptr<Pool::State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        auto more = [&] { return s->unserved() > 0 && s->threads < s->cap; };
        s->start.wait(lock, [&] { return more() || s->stopping; });
        if (!more()) break;  // stopping, with every job served
        ++s->threads;
        ++s->starting;
        lock.unlock();
        std::string failure;
        try {
            std::thread(worker, s).detach();
        } catch (const std::system_error& e) {
            failure = std::string("no thread can be started for it: ") + e.code().message();
        }
        lock.lock();
        if (failure.empty()) continue;
        --s->threads;
        --s->starting;
        s->gone.notify_all();
        // The user's process limit, most likely. A thread that has just finished its job is
        // neither idle nor polling until it takes the lock again: the pool's threads have a
        // moment to take the jobs before they fail.
        if (s->threads > 0) {
            ++s->takers_awaited;
            s->took.wait_for(lock, kTakeGrace, [&] { return s->unserved() == 0; });
            --s->takers_awaited;
        }
        // The latest jobs fail, as many as no thread takes; their captures go outside the lock.
        std::vector<Pool::State::Queued> dropped;
        for (std::size_t n = s->unserved(); n > 0; --n) {
            dropped.push_back(std::move(s->jobs.back()));
            s->jobs.pop_back();
        }
        s->queued.store(s->jobs.size(), std::memory_order_relaxed);
        lock.unlock();
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
            it->run = nullptr;
            if (it->refused) it->refused(failure);
        }
        dropped.clear();
        lock.lock();
    }
    s->starter = false;
    s->gone.notify_all();
}

// Starts the starter unless it runs; fails when no thread can be started for it. Called under
// the lock.
Result<void> ensure_starter(const std::shared_ptr<Pool::State>& s) {
    if (s->starter) return {};
    try {
        std::thread(starter, s).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("no thread can be started for it: ") + e.code().message());
    }
    s->starter = true;
    return {};
}

}  // namespace

Pool::Pool(std::size_t cap, std::chrono::milliseconds idle) : state_(std::make_shared<State>()) {
    state_->cap = cap;
    state_->idle_time = idle;
    // Without a starter now (the user's process limit), the first submit tries again.
    std::lock_guard lock(state_->mutex);
    (void)ensure_starter(state_);
}

Pool::~Pool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->start.notify_all();
    state_->gone.wait(lock, [&] { return state_->threads == 0 && !state_->starter; });
}

Result<void> Pool::submit(Job job, Refusal refused) {
    std::unique_lock lock(state_->mutex);
    if (auto started = ensure_starter(state_); !started) {
        lock.unlock();
        // The job's captures go outside the lock.
        job = nullptr;
        refused = nullptr;
        return started;
    }
    State& s = *state_;
    s.jobs.push_back({std::move(job), std::move(refused)});
    s.queued.store(s.jobs.size(), std::memory_order_relaxed);
    // A polling thread, or one being started, takes the job without being woken.
    const std::size_t coming = s.spinning + s.starting;
    if (coming >= s.jobs.size()) return {};
    // Every queued job beyond those and the idle threads gets a thread of its own, up to the cap.
    if (coming + s.idle >= s.jobs.size()) {
        s.wake.notify_one();
        return {};
    }
    if (s.threads < s.cap) s.start.notify_one();
    return {};
}

std::size_t Pool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

Pool& pool(Lane lane) {
    // Never destroyed: detached work may still be finishing while static objects go away.
    static Pool* own = new Pool(kOwnThreads);
    static Pool* requests = new Pool(kRequestThreads);
    return lane == Lane::Requests ? *requests : *own;
}

Runtime::Runtime(std::size_t threads) : guard_(io_.get_executor()) {
    // The lanes and their starters exist before any task needs them, so that the runtime's
    // thread never starts a thread itself.
    (void)pool(Lane::Own);
    (void)pool(Lane::Requests);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            platform::make_heap_room(kHeapRoom);
            io_.run();
        });
}

Runtime::~Runtime() {
    stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    settle(io_);
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
    // The initiation is a named local: GCC 12 destroys temporaries in a co_await operand twice
    // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    auto init = [this](auto handler) {
        // The waiter resumes through its own executor, never inside unlock()'s caller.
        auto resume = [handler = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
        };
        std::unique_lock lock(mutex_);
        if (held_) {
            waiters_.push_back(std::move(resume));
            return;
        }
        held_ = true;
        lock.unlock();
        resume();
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                             asio::use_awaitable);
    co_await std::move(op);
    co_return Guard(this);
}

void Mutex::unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The lock passes straight to the first waiter; it stays held.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();
}

void settle(asio::execution_context& ctx) {
    auto active = asio::use_service<detail::Handoffs>(ctx).active;
    while (active->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Runtime::stop() {
    guard_.reset();
    io_.stop();
}

}  // namespace korvo::async
