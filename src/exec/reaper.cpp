#include "exec/reaper.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/text.hpp"

namespace korvo::reaper {

namespace asio = boost::asio;

void Activity::touch() {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    last_ = now;
}

bool Activity::idle(Clock::time_point now, Clock::duration ttl) const {
    Clock::time_point last;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    auto elapsed = now > last ? now - last : Clock::duration::zero();
    return elapsed >= ttl;
}

std::uint64_t parse_secs(const char* value, std::uint64_t fallback) {
    if (!value) return fallback;
    std::string_view raw(value);
    if (!text::valid(raw)) return fallback;
    auto s = text::trim(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) return fallback;
    return n;
}

std::uint64_t env_secs(const char* name, std::uint64_t fallback) {
    return parse_secs(std::getenv(name), fallback);
}

namespace {

// Whole seconds as a duration the timers can hold: huge values stand for "practically never".
std::chrono::seconds as_duration(std::uint64_t secs) {
    constexpr std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, cap)));
}

}  // namespace

Tuning Tuning::from_env() {
    return Tuning{
        .idle = as_duration(env_secs("KORVO_JOBS_IDLE_TTL_SEC", 3600)),
        .interval = as_duration(env_secs("KORVO_JOBS_REAP_INTERVAL_SEC", 60)),
        .grace = as_duration(env_secs("KORVO_JOBS_REAP_GRACE_SEC", 5)),
    };
}

std::string reaped_detail(std::size_t n) { return fmt::format("空闲太久, 停掉 {} 个后台任务", n); }

asio::awaitable<void> watch(const Activity& activity, std::shared_ptr<jobs::Jobs> jobs, Tuning tuning,
                            Stopped stopped) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(tuning.interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!activity.idle(Clock::now(), tuning.idle)) continue;
        auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(tuning.grace);
        // GCC 12 destroys a temporary inside a co_await operand twice, which would drop the
        // job table's reference count once per cycle: the lambda and the awaitable are named.
        // https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367
        auto reap = [jobs, grace] { return jobs->reap(grace); };
        auto pending = async::blocking(std::move(reap));
        auto ids = co_await std::move(pending);
        if (!ids || ids->empty()) continue;
        if (stopped) stopped(*ids);
    }
}

asio::awaitable<void> sweep(std::shared_ptr<jobs::Jobs> jobs, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        if (jobs->unwatched() == 0) continue;
        // Named, not a temporary in the co_await operand (GCC bug 101367, see watch above).
        auto finish = [jobs] { return jobs->sweep(); };
        auto pending = async::blocking(std::move(finish));
        // A sweep that found no thread either is tried again at the next turn.
        (void)co_await std::move(pending);
    }
}

}  // namespace korvo::reaper
