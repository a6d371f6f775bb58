#include "support/rerun.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitized.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace korvo::testing {
namespace {

constexpr const char* kMarker = "KORVO_TEST_RERUN";


// Starts a program with the given arguments and this environment plus the rerun marker, and waits.
Result<int> spawn_and_wait(const std::vector<std::string>& args, bool quiet) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kMarker) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return fail(std::string("cannot start ") + args[0] + ": " + std::strerror(err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

bool rerun_child() {
    const char* v = std::getenv(kMarker);
    return v && std::string_view(v) == "1";
}

Result<int> rerun(Isolation how) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return fail("rerun() is called outside a test");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    if (how == Isolation::Plain) return spawn_and_wait({self, filter}, false);

    // --kill-child: should unshare itself die, the namespace's process 1 and with it every
    // process in the namespace goes too.
    const std::vector<std::string> unshare = {"unshare", "-Urpf", "--mount-proc", "--kill-child"};
    auto probe = unshare;
    probe.push_back("/bin/true");
    probe[0] = "/usr/bin/unshare";
    const auto usable = spawn_and_wait(probe, true);
    if (!usable || *usable != 0) return fail("user and pid namespaces are not available here");
    auto args = probe;
    args.pop_back();
    args.push_back(self);
    args.push_back(filter);
    return spawn_and_wait(args, false);
}

void expect_rerun_passes(Isolation how, std::string_view what) {
    const auto status = rerun(how);
    if (!status && how == Isolation::Namespace) GTEST_SKIP() << status.error();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0) << what << " failed (134: the program aborted; 137: it was killed)";
}

int threads_now() {
    const std::string status = read_file("/proc/self/status");
    const auto at = status.find("\nThreads:");
    if (at == std::string::npos) return -1;
    return std::atoi(status.c_str() + at + 9);
}

Result<void> limit_tasks(rlim_t more, const std::vector<std::filesystem::path>& hand_over) {
    if (::geteuid() != 0) return fail("a task limit needs a user of its own, which needs root");
    // A user id derived from this process id owns no other process while this one lives. The C
    // library changes the ids of every thread of the process.
    const auto id = static_cast<uid_t>(1'000'000 + ::getpid());
    for (const auto& top : hand_over) {
        std::error_code ec;
        if (::lchown(top.c_str(), id, id) != 0)
            return fail("cannot hand " + top.string() + " over: " + std::strerror(errno));
        for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
            (void)::lchown(it->path().c_str(), id, id);
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
        return fail(std::string("cannot become a user of its own: ") + std::strerror(errno));
    // The user owns exactly this process's threads now.
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = static_cast<rlim_t>(threads_now()) + more;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
        return fail(std::string("setrlimit: ") + std::strerror(errno));
    return {};
}

Result<void> limit_address_space(rlim_t bytes) {
    if (kSanitized) return fail("the sanitizers reserve more address space than any such limit allows");
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return fail(std::string("setrlimit: ") + std::strerror(errno));
    return {};
}

}  // namespace korvo::testing
