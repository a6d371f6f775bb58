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
    pid_t session = 0;  // 0 for a session led from outside this pid namespace
};

// Every process the kernel lists right now.
std::vector<Proc> processes();

// Processes of the group that still run. A killed process whose new parent does not reap it
// stays a zombie, but it has ended, so zombies do not count.
int live_in_group(pid_t group);

// Every process of the group right now, zombies included.
std::vector<pid_t> group_members(pid_t group);

// As process 1 of a pid namespace of its own (Isolation::Namespace) this process adopts every
// orphan of the namespace, and must reap them as init would: a group killed as a whole (a login
// shell cut off by its time-out, with the subshells it had started) leaves its members to it.
// Reaps the zombies it adopted, never one it started itself: those lead a session of their own
// (every child proctree starts) or stay in this process's session. Elsewhere does nothing.
// Returns how many were reaped.
int reap_adopted();

// Zombie children of this process, once the orphans it adopted are reaped (reap_adopted).
int zombie_children();

// Signals are delivered and detached waiters reap asynchronously: polls for a bounded while
// (about 10 s) until the condition holds.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace korvo::testing
