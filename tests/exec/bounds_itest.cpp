// Requests whose inputs are hostile in size answer within a 1 GiB address space (what `ulimit -v`
// sets), with a result or a clear error, and the program goes on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/fsops.hpp"
#include "exec/jobs.hpp"
#include "exec/shell.hpp"
#include "support/rerun.hpp"
#include "support/tempdir.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// A sparse file of `size` bytes whose last bytes are `tail`.
void sparse(const std::filesystem::path& path, off_t size, std::string_view tail) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(tail.size())), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// A reply, or the failure of a call that threw or did not answer within 30 s.
template <class F>
Reply answer_of(F call) {
    auto pending = std::async(std::launch::async, [call] {
        try {
            return call();
        } catch (const std::exception& e) {
            return Reply(fail(std::string("threw: ") + e.what()));
        }
    });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 30 s";
        std::quick_exit(1);  // the blocked call would keep the test from ending
    }
    return pending.get();
}

TEST(Bounds, HostileRequestsAnswerWithinAOneGibAddressSpace) {
    KORVO_RERUN(testing::Isolation::Plain, "the run in a 1 GiB address space");
    TempDir dir;
    constexpr off_t kHuge = 768ll << 20;
    const auto log = dir / "app/.korvo/jobs/bar/log";
    std::filesystem::create_directories(log.parent_path());
    sparse(log, kHuge, "\rdone");
    const auto big = dir / "big";
    sparse(big, kHuge, "end");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::setenv("SHELL", "/bin/sh", 1);
    if (auto limited = testing::limit_address_space(1ull << 30); !limited) GTEST_SKIP() << limited.error();

    // A command that writes 600 MB: the end of its output, marked as cut.
    const auto ran = answer_of([&] {
        return shell::exec(json{{"command", "head -c 629145600 /dev/zero; echo; echo end"}}, dir.path(), dir / "bin");
    });
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE((*ran)["stdout"].get_ref<const std::string&>().ends_with("\nend\n"));
    EXPECT_EQ(ran->value("truncated", false), true);

    // One line of a 768 MiB log without line feeds: its end, marked as cut.
    const auto tail = answer_of([&] {
        return jobs::Jobs::tail(json{{"workspace", (dir / "app/ws").string()}, {"job_id", "bar"}, {"lines", 1}});
    });
    ASSERT_TRUE(tail.has_value()) << tail.error();
    EXPECT_TRUE((*tail)["text"].get_ref<const std::string&>().ends_with("\rdone\n"));
    EXPECT_EQ(tail->value("truncated", false), true);

    // Whole files that one reply cannot carry, or that never end: a clear refusal.
    for (const auto& path : {std::filesystem::path("/dev/zero"), dir / "fifo", big}) {
        const auto got = answer_of([&] { return fsops::download_file(json{{"abs_path", path.native()}}); });
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_THAT(got.error(), HasSubstr("\"length\"")) << path;
        EXPECT_THAT(got.error(), Not(HasSubstr("alloc"))) << path;
    }
    ::close(writer);

    // And the program goes on.
    const auto after = answer_of([&] { return shell::exec(json{{"command", "echo still"}}, dir.path(), dir / "bin"); });
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ((*after)["stdout"], "still\n");
}

}  // namespace
}  // namespace korvo
