#pragma once
// The idle reaper: once the platform has been silent for the idle time, background jobs are
// stopped. `Activity` holds the time of the last platform request; `watch` is the task that
// checks it at a fixed interval.
//
// Activity may be touched and asked from any thread. `watch` runs on the asynchronous runtime
// and does its stopping on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exec/jobs.hpp"

namespace korvo::reaper {

using Clock = std::chrono::steady_clock;

class Activity {
public:
    Activity() : last_(Clock::now()) {}
    explicit Activity(Clock::time_point at) : last_(at) {}

    // Records a platform request now.
    void touch();
    // Whether at least `ttl` passed from the last request to `now` (a `now` before it counts as
    // no time at all).
    bool idle(Clock::time_point now, Clock::duration ttl) const;

private:
    mutable std::mutex mutex_;
    Clock::time_point last_;  // guarded by mutex_
};

// One environment variable as whole seconds: an optional "+" and decimal digits, white space
// around allowed. Unset, unparsable or 0 gives the default.
std::uint64_t env_secs(const char* name, std::uint64_t fallback);
// The same rule applied to a value (nothing stands for an unset variable).
std::uint64_t parse_secs(const char* value, std::uint64_t fallback);

struct Tuning {
    std::chrono::seconds idle{3600};
    std::chrono::seconds interval{60};
    std::chrono::seconds grace{5};

    // KORVO_JOBS_IDLE_TTL_SEC, KORVO_JOBS_REAP_INTERVAL_SEC, KORVO_JOBS_REAP_GRACE_SEC.
    static Tuning from_env();
};

// Called with the ids of the jobs a check stopped (never with an empty list).
using Stopped = std::function<void(const std::vector<std::string>&)>;

// The reaper task: never returns on its own; it ends when its executor stops or it is cancelled.
// The activity must outlive it (the host holds both).
boost::asio::awaitable<void> watch(const Activity& activity, std::shared_ptr<jobs::Jobs> jobs,
                                   Tuning tuning, Stopped stopped);

// How often the sweep looks for background jobs that no waiter thread follows.
inline constexpr std::chrono::seconds kSweepEvery{5};

// The sweep task: every `period`, when some background job has no waiter thread (none could be
// started), finishes those that have ended (Jobs::sweep) on the blocking pool. Never returns on
// its own; it ends when its executor stops or it is cancelled.
boost::asio::awaitable<void> sweep(std::shared_ptr<jobs::Jobs> jobs, std::chrono::milliseconds period);

// The activity entry's detail for a reap that stopped n jobs.
std::string reaped_detail(std::size_t n);

}  // namespace korvo::reaper
