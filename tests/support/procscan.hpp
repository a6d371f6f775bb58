#pragma once
// A look at the process table through /proc, for tests that check what processes were left.

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <vector>

namespace korvo::testing {

struct Proc {
    pid_t pid = 0;
    char state = 0;  // 'Z' for a zombie
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// Every process the kernel lists right now.
std::vector<Proc> processes();

// Processes of the group that still run. A killed process whose new parent does not reap it
// stays a zombie, but it has ended, so zombies do not count.
int live_in_group(pid_t group);

// The processes whose process group is `group`, zombies included.
std::vector<pid_t> group_members(pid_t group);

// Zombie children of this process.
int zombie_children();

// Signals are delivered and detached waiters reap asynchronously: polls for a bounded while
// (about 10 s unless told) until the condition holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvo::testing
