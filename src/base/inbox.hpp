#pragma once
// A blocking first-in first-out channel between threads: any number of senders, one receiver
// that waits with a deadline. Shared by a shared_ptr between both ends; once the receiver closes
// it, what is sent is dropped, so a late sender (a callback of the window shell that runs after
// its waiter gave up) never blocks and never reaches a dead waiter.
//
// Every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvo {

template <class T>
class Inbox {
public:
    // Queues a value; false (and the value dropped) once the inbox is closed.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest value, waiting for one until the deadline; nullopt when none came in time.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    std::optional<T> receive_for(std::chrono::steady_clock::duration limit) {
        return receive_until(std::chrono::steady_clock::now() + limit);
    }

    // Throws away everything queued so far.
    void clear() {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }

    // Drops what is queued and everything sent later.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

}  // namespace korvo
