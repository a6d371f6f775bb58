#pragma once
// Running the current test again in a child process, for faults that must never reach this
// machine's real process table (the child runs in a user and pid namespace of its own, as its
// process 1) and for limits this process must not carry itself (a task limit under a user of its
// own, an address-space limit). The child is this test executable started again for this one test
// with KORVO_TEST_RERUN set; the test body asks rerun_child() to know which side it is on:
//
//   if (!rerun_child()) {
//       auto status = rerun(Isolation::Namespace);
//       if (!status) GTEST_SKIP() << status.error();
//       EXPECT_EQ(*status, 0);  // the child's own checks decide
//       return;
//   }
//   ... the scenario, with ordinary assertions ...

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvo::testing {

enum class Isolation {
    Plain,      // an ordinary child process of this one
    Namespace,  // new user, pid and mount namespaces with their own /proc; the test is process 1
};

// Whether this process is the rerun of a test.
bool rerun_child();

// Runs the current test again in a child process and waits for it. The child's output goes where
// this process writes. Gives the child's exit status (the signal number plus 128 when a signal
// ended it), or the reason why it could not run (no user namespaces here, for example).
Result<int> rerun(Isolation how);

// In a rerun child: becomes a user id of its own that owns no other process (which needs root)
// and lets that user own at most `more` tasks (processes and threads) beyond the threads this
// process has now. The files under `hand_over` are given to that user first. Fails with the
// reason when that is not possible.
Result<void> limit_tasks(rlim_t more, const std::vector<std::filesystem::path>& hand_over = {});

// Lowers this process's address-space limit (what `ulimit -v` sets). Fails under the sanitizers,
// which reserve terabytes of address space for themselves.
Result<void> limit_address_space(rlim_t bytes);

// The number of threads of this process.
int threads_now();

}  // namespace korvo::testing
