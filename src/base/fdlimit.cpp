#include "base/fdlimit.hpp"

#include <atomic>

namespace korvo::fdlimit {

namespace {

// The soft limit from before raise(); RLIM_INFINITY while nothing was raised.
std::atomic<rlim_t> original{RLIM_INFINITY};

}  // namespace

void raise() {
    if (original.load() != RLIM_INFINITY) return;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= now.rlim_max) return;
    rlimit raised{.rlim_cur = now.rlim_max, .rlim_max = now.rlim_max};
    // Linux never grants more than fs.nr_open, whatever the hard limit says; the soft limit
    // then stays where it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    original.store(now.rlim_cur);
}

std::optional<rlimit> for_children() {
    const rlim_t soft = original.load();
    if (soft == RLIM_INFINITY) return std::nullopt;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
    return rlimit{.rlim_cur = soft < now.rlim_max ? soft : now.rlim_max, .rlim_max = now.rlim_max};
}

void restore() {
    auto limit = for_children();
    if (!limit) return;
    if (::setrlimit(RLIMIT_NOFILE, &*limit) == 0) original.store(RLIM_INFINITY);
}

rlim_t soft() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 1024;
    return now.rlim_cur;
}

}  // namespace korvo::fdlimit
