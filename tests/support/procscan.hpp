#pragma once
// What /proc shows about processes, for checks that jobs leave nothing behind.

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace korvo::testing {

// The processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group);

// This process's children that are zombies (ended but not reaped).
std::vector<pid_t> zombie_children();

// Waits until `ok()` holds, up to `limit`; gives its last answer.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace korvo::testing

#include <thread>

template <class F>
bool korvo::testing::eventually(F ok, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() >= until) return ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
