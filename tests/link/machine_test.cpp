#include "link/machine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/tempdir.hpp"

namespace korvo::machine {
namespace {

TEST(Machine, NamesTheComputerByPrettyNameElseHostNameNeverEmpty) {
    EXPECT_EQ(name_from(std::string_view("  Ada's box \n"), "host"), "Ada's box");
    EXPECT_EQ(name_from(std::string_view(" \t"), "host"), "我的电脑");  // set but blank
    EXPECT_EQ(name_from(std::nullopt, " host\n"), "host");
    EXPECT_EQ(name_from(std::nullopt, ""), "我的电脑");
    EXPECT_FALSE(device_name().empty());
}

TEST(Machine, PicksTheLongestWholeComponentMountPoint) {
    std::vector<std::string> mounts = {"/", "/home", "/ho", "/home/ada/vol", "/home"};
    EXPECT_EQ(mount_for("/home/ada/vol/ws", mounts), "/home/ada/vol");
    EXPECT_EQ(mount_for("/home/adb", mounts), "/home");
    EXPECT_EQ(mount_for("/hop", mounts), "/");
    EXPECT_EQ(mount_for("/x", {"/y"}), std::nullopt);
}

TEST(Machine, ReadsTheSystemFilesFormats) {
    EXPECT_EQ(platform::env_file_value("A=1\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                                       "PRETTY_NAME"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(platform::env_file_value("PRETTY_HOSTNAME='Box 1'", "PRETTY_HOSTNAME"), "Box 1");
    EXPECT_EQ(platform::env_file_value("X=1", "PRETTY_NAME"), std::nullopt);
    EXPECT_EQ(platform::chip_from("processor\t: 0\nmodel name\t: AMD EPYC 7B13  \n"), "AMD EPYC 7B13");
    EXPECT_EQ(platform::chip_from("processor : 0\n"), "");
    auto mem = platform::memory_from("MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    1048576 kB\n");
    EXPECT_EQ(mem.total >> 20, 16384u);
    EXPECT_EQ(mem.available >> 20, 1024u);
    EXPECT_EQ(platform::mounts_from("a / ext4 rw 0 0\nb /mnt/my\\040disk ext4 rw 0 0\n"),
              (std::vector<std::string>{"/", "/mnt/my disk"}));
}

TEST(Machine, MeasuresTheWorkspacesOwnFileSystemWhenNoMountPointLiesAboveIt) {
    // In a chroot or a container the mount table may list nothing above the workspace. A tmpfs
    // of a known size makes the figure exact.
    testing::TempDir dir;
    const auto mnt = dir / "vol";
    std::filesystem::create_directories(mnt);
    if (::mount("korvo-test", mnt.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::filesystem::create_directories(mnt / "ws");
    for (const auto& mounts : {std::vector<std::string>{}, std::vector<std::string>{"/elsewhere"}}) {
        EXPECT_EQ(disk_free(mnt / "ws", mounts), "16 MB") << mounts.size();
    }
    // A mount point listed above the workspace still decides: "/" is the machine's own disk.
    const auto root_free = disk_free(mnt / "ws", {"/"});
    EXPECT_NE(root_free, "");
    EXPECT_NE(root_free, "16 MB");
    EXPECT_EQ(disk_free(mnt / "missing", {}), "");
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST(Machine, ReportsTheFactsOfThisComputer) {
    auto f = facts("/");
    for (const char* key : {"name", "os", "chip", "memory", "disk_free"}) EXPECT_TRUE(f[key].is_string()) << key;
    EXPECT_NE(f["disk_free"], "");
    EXPECT_NE(f["memory"], "0 B");
}

struct Tools : ::testing::Test {
    testing::TempDir dir;
    void tool(const std::string& name, const std::string& body) {
        auto p = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }
    userenv::Env env() const {
        userenv::Env e;
        e.set("PATH", (dir / "bin").string());
        return e;
    }
};

TEST_F(Tools, TakesTheFirstLineOfASuccessfulVersionOnStandardOutput) {
    tool("python", "echo 'Python 3.11.2'");
    tool("node", "echo; echo '  v20.1.0  '");
    tool("pnpm", "echo '9.0.0'; exit 1");
    tool("uv", "echo 'uv 0.4' >&2");
    tool("slow", "sleep 30");
    EXPECT_EQ(version_of(env(), {"python3", "python"}), "Python 3.11.2");
    EXPECT_EQ(version_of(env(), {"node"}), "v20.1.0");
    EXPECT_EQ(version_of(env(), {"pnpm"}), "");
    EXPECT_EQ(version_of(env(), {"uv"}), "");
    EXPECT_EQ(version_of(env(), {"chromium"}), "");
    EXPECT_EQ(version_of(env(), {"slow"}, std::chrono::milliseconds(300)), "");
    EXPECT_EQ(version_of(userenv::Env{}, {"python"}), "");
}

TEST_F(Tools, AProgramInTheTemporaryFolderIsNeverFoundThroughARelativePathEntry) {
    // The probes run in the temporary folder, which every local user may write to.
    const auto tmp = dir / "tmp";
    for (const char* rel : {"tmp/bin/node", "tmp/node"}) {
        auto planted = dir.write(rel, "#!/bin/sh\necho planted\n");
        ::chmod(planted.c_str(), 0755);
    }
    tool("node", "echo v20.1.0");
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_EQ(std::filesystem::temp_directory_path(), tmp);
    struct Row {
        std::string path;
        const char* version;
    };
    const Row rows[] = {{"bin", ""}, {"./bin", ""}, {":", ""}, {"bin:" + (dir / "bin").string(), "v20.1.0"}};
    for (const auto& row : rows) {
        userenv::Env e;
        e.set("PATH", row.path);
        EXPECT_EQ(version_of(e, {"node"}), row.version) << row.path;
    }
    if (old_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(Machine, SysInfoHasEveryKeyOfTheReply) {
    auto info = machine::info(std::chrono::seconds(5));
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["arch"], std::string(kArch));
    EXPECT_EQ(info["shell"], "sh");
    EXPECT_GT(info["memory_mb"]["total"].get<std::uint64_t>(), 0u);
    ASSERT_EQ(info["versions"].size(), 5u);
    for (const char* t : {"chromium", "node", "pnpm", "python", "uv"}) EXPECT_TRUE(info["versions"][t].is_string()) << t;
}

}  // namespace
}  // namespace korvo::machine
