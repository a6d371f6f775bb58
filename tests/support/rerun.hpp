#pragma once
// Running the current test again in a child process, for faults that must never reach this
// machine's real process table (the child runs in a user and pid namespace of its own, as its
// process 1) and for limits this process must not carry itself (a task limit under a user of its
// own, an address-space limit). The child is this test executable started again for this one test
// with KORVO_TEST_RERUN set; a test body starts with
//
//   KORVO_RERUN(Isolation::Namespace, "the check in a namespace of its own");
//   ... the scenario, with ordinary assertions, which runs in the child only ...

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <string_view>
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

// The parent's side of such a test: runs it again in a child as `how` says and checks that the
// child's own checks passed (`what` names the run in a failure). Where namespaces are not
// available the test is skipped.
void expect_rerun_passes(Isolation how, std::string_view what);

#define KORVO_RERUN(how, what)                                   \
    if (!::korvo::testing::rerun_child()) {                      \
        ::korvo::testing::expect_rerun_passes(how, what);        \
        return;                                                  \
    }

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
