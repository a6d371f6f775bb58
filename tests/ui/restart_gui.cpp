// Restart re-executes the process: once at once (no exit event) and once after the exit event.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.hpp"

namespace korvo::testing {
namespace {

TEST(Application, RestartReExecutesTheProcess) {
    TempDir dir;
    std::string log = (dir / "runs.log").string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(KORVO_RESTART_CHILD, KORVO_RESTART_CHILD, log.c_str(), nullptr);
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(log), "run 0\nrun 1\nexit event\nrun 2\nexit event\n");
}

}  // namespace
}  // namespace korvo::testing
