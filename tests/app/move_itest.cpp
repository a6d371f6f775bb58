#include "app/settings.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "base/handle.hpp"
#include "support/sockets.hpp"
#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::string error_of(const std::expected<Moved, MoveError>& r) {
    if (!r) return to_text(r.error());
    return r->left_behind ? "success, left behind: " + *r->left_behind : "success";
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A workspace with nested folders, a hidden file, an executable with unusual bits, a relative
// link, a dangling link and a link that leaves the tree.
void fill(const fs::path& root) {
    TempDir::write_file(root / "app/src/main.py", "print(1)\n");
    TempDir::write_file(root / "app/.env", "K=V\n");
    TempDir::write_file(root / "app/run.sh", "#!/bin/sh\n");
    ::chmod((root / "app/run.sh").c_str(), 0751);
    TempDir::write_file(root / "app/secret", "s");
    ::chmod((root / "app/secret").c_str(), 0600);
    fs::create_directories(root / "empty");
    fs::create_symlink("src/main.py", root / "app/link");
    fs::create_symlink("nowhere/at/all", root / "app/dangling");
    fs::create_symlink("/etc/hostname", root / "app/outside");
}

void expect_filled(const fs::path& root) {
    EXPECT_EQ(read_file(root / "app/src/main.py"), "print(1)\n");
    EXPECT_EQ(read_file(root / "app/.env"), "K=V\n");
    EXPECT_EQ(mode_of(root / "app/run.sh"), 0751);
    EXPECT_EQ(mode_of(root / "app/secret"), 0600);
    EXPECT_TRUE(fs::is_directory(root / "empty"));
    EXPECT_TRUE(fs::is_symlink(root / "app/link"));
    EXPECT_EQ(fs::read_symlink(root / "app/link"), "src/main.py");
    EXPECT_EQ(fs::read_symlink(root / "app/dangling"), "nowhere/at/all");
    EXPECT_EQ(fs::read_symlink(root / "app/outside"), "/etc/hostname");
}

class MoveTest : public ::testing::Test {
protected:
    void SetUp() override { fill(from_); }
    TempDir dir_;
    fs::path from_ = dir_ / "ws";
};

TEST_F(MoveTest, TheSamePathChangesNothing) {
    for (std::string to : {from_.string(), from_.string() + "/", dir_.path().string() + "//ws",
                           dir_.path().string() + "/./ws/"}) {
        EXPECT_EQ(error_of(move_workspace(from_, to)), "success") << to;
        expect_filled(from_);
    }
}

TEST_F(MoveTest, RefusesATargetInsideTheWorkspaceByComponents) {
    for (auto to : {from_ / "app", from_ / "new/deeper", fs::path(from_.string() + "/x/")}) {
        EXPECT_EQ(error_of(move_workspace(from_, to)), "TARGET_INSIDE_WORKSPACE") << to;
    }
    expect_filled(from_);
    // A sibling whose name merely begins with the root's name is another place.
    auto sibling = dir_ / "ws-2";
    EXPECT_EQ(error_of(move_workspace(from_, sibling)), "success");
    expect_filled(sibling);
    EXPECT_FALSE(fs::exists(from_));
}

TEST_F(MoveTest, RefusesATargetThatIsNotAnEmptyFolder) {
    TempDir::write_file(dir_ / "busy/.hidden", "");
    EXPECT_EQ(error_of(move_workspace(from_, dir_ / "busy")), "TARGET_NOT_EMPTY");
    TempDir::write_file(dir_ / "file", "x");
    auto onto_file = move_workspace(from_, dir_ / "file");
    ASSERT_FALSE(onto_file.has_value());
    EXPECT_EQ(to_text(onto_file.error()), "Not a directory");
    expect_filled(from_);
    EXPECT_EQ(read_file(dir_ / "file"), "x");
}

TEST_F(MoveTest, AnEmptyTargetFolderIsReplacedByTheWorkspace) {
    fs::create_directories(dir_ / "target");
    EXPECT_EQ(error_of(move_workspace(from_, dir_ / "target")), "success");
    expect_filled(dir_ / "target");
    EXPECT_FALSE(fs::exists(from_));
    // Missing parents of the target are made.
    EXPECT_EQ(error_of(move_workspace(dir_ / "target", dir_ / "a/b/c/")), "success");
    expect_filled(dir_ / "a/b/c");
}

TEST_F(MoveTest, AMissingWorkspaceMakesTheTargetFolder) {
    EXPECT_EQ(error_of(move_workspace(dir_ / "never", dir_ / "made/here")), "success");
    EXPECT_TRUE(fs::is_directory(dir_ / "made/here"));
    EXPECT_TRUE(fs::is_empty(dir_ / "made/here"));
}

TEST_F(MoveTest, CopyTreeRecreatesLinksAndKeepsModesAndStopsAtTheFirstError) {
    ASSERT_TRUE(copy_tree(from_, dir_ / "copy").has_value());
    expect_filled(dir_ / "copy");
    expect_filled(from_);
    auto missing = copy_tree(dir_ / "absent", dir_ / "copy2");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// A second file system: a tmpfs mounted by the test. The rename fails across volumes, so the
// tree is copied and the source removed.
class CrossVolumeTest : public MoveTest {
protected:
    void SetUp() override {
        MoveTest::SetUp();
        fs::create_directories(mnt_);
        if (::mount("korvo-test", mnt_.c_str(), "tmpfs", 0, "size=16m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "); the cross-volume move needs a second file system";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    fs::path mnt_ = dir_ / "mnt";
    bool mounted_ = false;
};

TEST_F(CrossVolumeTest, CopiesTheTreeAndRemovesTheSource) {
    EXPECT_EQ(error_of(move_workspace(from_, mnt_ / "moved/ws")), "success");
    expect_filled(mnt_ / "moved/ws");
    EXPECT_FALSE(fs::exists(from_));
}

TEST_F(CrossVolumeTest, AFailedCopyKeepsTheSourceAndRemovesThePartialTarget) {
    // More than the tmpfs holds: the copy fails part-way with "No space left on device".
    std::string big(20 << 20, 'x');
    TempDir::write_file(from_ / "app/big.bin", big);
    auto r = move_workspace(from_, mnt_ / "ws");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_text(r.error()), "No space left on device");
    EXPECT_FALSE(fs::exists(mnt_ / "ws"));
    expect_filled(from_);
    EXPECT_EQ(fs::file_size(from_ / "app/big.bin"), big.size());
}

TEST_F(CrossVolumeTest, FifosAreMadeAnewAndSocketsAndDevicesAreSkippedWithoutBeingOpened) {
    // Nobody writes to the FIFO: opening it to copy its "content" would wait for ever.
    ASSERT_EQ(::mkfifo((from_ / "app/pipe").c_str(), 0640), 0);
    const Fd sock = testing::bind_unix((from_ / "app/server.sock").string());
    ASSERT_TRUE(sock);
    // A device node: opening /dev/zero's twin to copy it would never end.
    const bool device = ::mknod((from_ / "app/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0;

    auto moved = testing::returns_within(std::chrono::seconds(20), {from_ / "app/pipe"},
                                         [&] { return move_workspace(from_, mnt_ / "ws"); });
    ASSERT_TRUE(moved.has_value()) << "the move waited on the FIFO";
    EXPECT_EQ(error_of(*moved), "success");
    expect_filled(mnt_ / "ws");
    struct stat st {};
    ASSERT_EQ(::lstat((mnt_ / "ws/app/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mnt_ / "ws/app/server.sock")));
    if (device) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(mnt_ / "ws/app/zero")));
    }
    EXPECT_FALSE(fs::exists(from_));
}

TEST_F(CrossVolumeTest, ASourceThatCannotBeRemovedCompletelyStillCompletesTheMove) {
    // A mount point inside the workspace cannot be removed (EBUSY): the copy is whole, so the
    // move has succeeded and says what stopped the removal of the old folder.
    const auto inner = from_ / "app/cache";
    fs::create_directories(inner);
    ASSERT_EQ(::mount("korvo-test", inner.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    TempDir::write_file(inner / "entry", "cached");
    auto moved = move_workspace(from_, mnt_ / "ws");
    ::umount2(inner.c_str(), MNT_DETACH);
    EXPECT_EQ(error_of(moved), "success, left behind: Device or resource busy");
    expect_filled(mnt_ / "ws");
    EXPECT_EQ(read_file(mnt_ / "ws/app/cache/entry"), "cached");
}

}  // namespace
}  // namespace korvo::settings
