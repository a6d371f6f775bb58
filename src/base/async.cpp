#include "base/async.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvo::async {

struct Pool::State {
    std::mutex mutex;
    std::condition_variable wake;  // a job arrived or the pool stops
    std::condition_variable gone;  // a thread exited
    std::condition_variable took;  // a job was taken, told only while a submit waits for it
    std::size_t takers_awaited = 0;  // guarded by mutex
    std::uint64_t pushed = 0;  // jobs submitted so far, guarded by mutex
    struct Queued {
        std::uint64_t ticket;  // the order of submission
        std::move_only_function<void()> run;
    };
    std::deque<Queued> jobs;  // guarded by mutex
    std::size_t threads = 0;                 // guarded by mutex
    std::size_t idle = 0;                    // guarded by mutex
    bool stopping = false;                   // guarded by mutex
    // Threads that just finished a job and poll `queued` for a moment before they sleep: a job
    // they can take needs no wake-up, which costs far more than the job itself for short
    // handlers (a futex wake and a context switch, more under a hypervisor).
    std::size_t spinning = 0;            // guarded by mutex
    std::atomic<std::size_t> queued{0};  // mirrors jobs.size() for the spinners
    std::size_t cap;
    std::chrono::milliseconds idle_time;
};

namespace {

// How long a thread that ran out of jobs keeps looking before it sleeps, and how many threads
// may look at once (more would only burn processors the job producers need).
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr std::size_t kSpinners = 2;
// How long a job that finds no thread and cannot start one waits for a busy thread to take it.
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
    bool spun = false;
    for (;;) {
        if (!s->jobs.empty()) {
            auto job = std::move(s->jobs.front().run);
            s->jobs.pop_front();
            s->queued.store(s->jobs.size(), std::memory_order_relaxed);
            if (s->takers_awaited > 0) s->took.notify_all();
            lock.unlock();
            job();
            job = nullptr;  // Destroy captures outside the lock.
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

}  // namespace

Pool::Pool(std::size_t cap, std::chrono::milliseconds idle) : state_(std::make_shared<State>()) {
    state_->cap = cap;
    state_->idle_time = idle;
}

Pool::~Pool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

Result<void> Pool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t ticket = ++state_->pushed;
    state_->jobs.push_back({ticket, std::move(job)});
    state_->queued.store(state_->jobs.size(), std::memory_order_relaxed);
    // A polling thread takes the job without being woken.
    const std::size_t polling = state_->spinning;
    if (polling >= state_->jobs.size()) return {};
    // Every queued job beyond the polling and idle threads gets a thread of its own, up to the
    // cap.
    if (polling + state_->idle >= state_->jobs.size()) {
        state_->wake.notify_one();
        return {};
    }
    if (state_->threads >= state_->cap) return {};
    try {
        std::thread(worker, state_).detach();
    } catch (const std::system_error& e) {
        // The user's process limit, most likely. A thread that has just finished its job is
        // neither idle nor polling until it takes the lock again: give the pool's threads a
        // moment to take the job before it fails.
        auto mine = [&] {
            return std::ranges::find(state_->jobs, ticket, &State::Queued::ticket);
        };
        if (state_->threads > 0) {
            ++state_->takers_awaited;
            const bool taken = state_->took.wait_for(lock, kTakeGrace, [&] { return mine() == state_->jobs.end(); });
            --state_->takers_awaited;
            if (taken) return {};
        }
        // Only this job fails; its captures go outside the lock.
        auto at = mine();
        auto dropped = std::move(at->run);
        state_->jobs.erase(at);
        state_->queued.store(state_->jobs.size(), std::memory_order_relaxed);
        lock.unlock();
        dropped = nullptr;
        return fail(std::string("no thread can be started for it: ") + e.code().message());
    }
    ++state_->threads;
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
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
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
