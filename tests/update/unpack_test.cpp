#include "update/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/handle.hpp"
#include "update/kit.hpp"

namespace korvo::update {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using ::testing::HasSubstr;
using K = testing::Entry::Kind;

// A package written to a file beside the folder it unpacks into; `outside` is a folder beside
// both that no entry may reach.
class Unpack : public ::testing::Test {
  protected:
    testing::TempDir dir;
    fs::path dest = dir / "new";
    fs::path outside = dir / "outside";

    std::map<std::string, std::string> before;

    void SetUp() override {
        dir.write("outside/keep", "untouched");
        before = testing::snapshot(outside);
    }

    Result<void> unpack_entries(const std::vector<Entry>& entries,
                                std::uint64_t max_bytes = 1 << 30) {
        return unpack_bytes(testing::tar_gz(entries), max_bytes);
    }
    Result<void> unpack_bytes(const std::string& bytes, std::uint64_t max_bytes = 1 << 30) {
        auto file = dir.write("package.tar.gz", bytes);
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        fs::create_directory(dest);
        return unpack(fd.get(), dest, {.max_bytes = max_bytes, .entry_done = {}});
    }
    // Everything beside the new folder is as the test left it.
    void expect_outside_untouched() {
        EXPECT_EQ(testing::snapshot(outside), before);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"new", "outside", "package.tar.gz"}));
    }
};

TEST_F(Unpack, UnpacksAnInstallationAsItWasPacked) {
    auto entries = testing::installation("0.3.0");
    // Names as tar writes them from a folder ("./bin/..."), a hard link, a file in a folder that
    // has no entry of its own, an empty file, permission bits.
    entries.push_back(
        {K::File, "./lib/korvo-desktop/runtime/tool", std::string(200'000, 't'), 0750});
    entries.push_back({K::Hardlink, "lib/korvo-desktop/runtime/tool-again",
                       "./lib/korvo-desktop/runtime/tool", 0});
    entries.push_back({K::File, "share/empty", "", 0600});
    entries.push_back({K::Dir, "share/private", "", 0700});
    ASSERT_TRUE(unpack_entries(entries));

    auto laid = dir / "expected";
    auto expected = testing::installation("0.3.0");
    expected.push_back(
        {K::File, "lib/korvo-desktop/runtime/tool", std::string(200'000, 't'), 0750});
    expected.push_back(
        {K::File, "lib/korvo-desktop/runtime/tool-again", std::string(200'000, 't'), 0750});
    expected.push_back({K::File, "share/empty", "", 0600});
    expected.push_back({K::Dir, "share/private", "", 0700});
    testing::lay_out(laid, expected);
    EXPECT_EQ(testing::snapshot(dest), testing::snapshot(laid));

    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dest / "lib/korvo-desktop/runtime/tool").c_str(), &a), 0);
    ASSERT_EQ(::stat((dest / "lib/korvo-desktop/runtime/tool-again").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Modification times are the package's.
    ASSERT_EQ(::stat((dest / "bin/korvo-desktop").c_str(), &a), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, 1'700'000'000);
}

TEST_F(Unpack, DropsSetIdBitsAndKeepsFoldersRemovable) {
    ASSERT_TRUE(unpack_entries({{K::Dir, "ro", "", 0555},
                                {K::File, "ro/tool", "x", 04755},
                                {K::File, "ro/group", "y", 02755}}));
    EXPECT_EQ(fs::status(dest / "ro/tool").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(dest / "ro/group").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(dest / "ro").permissions(), static_cast<fs::perms>(0755));
}

TEST_F(Unpack, RefusesEntriesThatLeaveTheFolderOrAreNotFilesFoldersOrLinks) {
    auto abs = (outside / "abs").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* error;
        const char* must_not_exist;  // relative to the temporary folder
    };
    const std::vector<Case> cases = {
        {"parent name", {{K::File, "../outside/x", "evil"}}, "\"..\"", "outside/x"},
        {"parent inside a name",
         {{K::Dir, "bin"}, {K::File, "bin/../../outside/y", "evil"}},
         "\"..\"",
         "outside/y"},
        {"absolute name", {{K::File, abs, "evil"}}, "绝对路径", "outside/abs"},
        {"link to a parent folder", {{K::Symlink, "up", "../outside"}}, "之外", nullptr},
        {"link deep below going up",
         {{K::Dir, "a/b"}, {K::Symlink, "a/b/up", "../../../outside/keep"}},
         "之外",
         nullptr},
        {"absolute link", {{K::Symlink, "abs", abs}}, "绝对路径", nullptr},
        {"links leading out together",
         {{K::Symlink, "here", "."}, {K::Symlink, "out", "here/../x"}},
         "之外",
         nullptr},
        {"a link whose folder link points up",
         {{K::Dir, "d"}, {K::Symlink, "d/root", ".."}, {K::Symlink, "d/out", "root/.."}},
         "之外",
         nullptr},
        {"a link made before the link it goes through",
         {{K::Symlink, "out", "here/.."}, {K::Symlink, "here", "."}},
         "之外",
         nullptr},
        {"link loop", {{K::Symlink, "a", "b"}, {K::Symlink, "b", "a"}}, "循环", nullptr},
        {"writing through a link out",
         {{K::Symlink, "esc", "../outside"}, {K::File, "esc/evil", "evil"}},
         "经过链接",
         "outside/evil"},
        {"writing through a link inside",
         {{K::Dir, "sub"}, {K::Symlink, "lnk", "sub"}, {K::File, "lnk/x", "x"}},
         "经过链接",
         nullptr},
        {"writing below a file",
         {{K::File, "f", "x"}, {K::File, "f/g", "y"}},
         "经过链接或文件",
         nullptr},
        {"hard link out", {{K::Hardlink, "h", "../outside/keep"}}, "\"..\"", nullptr},
        {"hard link to an absolute name",
         {{K::Hardlink, "h", (outside / "keep").string()}},
         "绝对路径",
         nullptr},
        {"hard link to a link",
         {{K::Symlink, "l", "../outside/keep"}, {K::Hardlink, "h", "l"}},
         "硬链接",
         nullptr},
        {"hard link to nothing", {{K::Hardlink, "h", "missing"}}, "硬链接", nullptr},
        {"FIFO", {{K::Fifo, "fifo"}}, "管道", nullptr},
        {"character device", {{K::CharDevice, "null"}}, "设备", nullptr},
        {"the same file twice", {{K::File, "f", "one"}, {K::File, "f", "two"}}, "重复", nullptr},
        {"a folder where a link is", {{K::Symlink, "d", "."}, {K::Dir, "d"}}, "经过链接", nullptr},
        {"a link where a file is",
         {{K::File, "f", "one"}, {K::Symlink, "f", "x"}},
         "重复",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        auto r = unpack_entries(c.entries);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
        if (c.must_not_exist) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.must_not_exist)));
        }
        expect_outside_untouched();
    }
}

TEST_F(Unpack, CapsTheWholePackagesSize) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"one file at the cap", {{K::File, "a", std::string(1000, 'a')}}, true},
        {"one file over the cap", {{K::File, "a", std::string(1001, 'a')}}, false},
        {"files together over the cap",
         {{K::File, "a", std::string(600, 'a')}, {K::File, "b", std::string(600, 'b')}},
         false},
        {"hard links add nothing",
         {{K::File, "a", std::string(900, 'a')}, {K::Hardlink, "b", "a"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        auto r = unpack_entries(c.entries, 1000);
        EXPECT_EQ(r.has_value(), c.fits) << (r ? "" : r.error());
        if (!c.fits) {
            EXPECT_THAT(r.error(), HasSubstr("上限"));
        }
    }
}

TEST_F(Unpack, RefusesDamagedPackages) {
    // A large file of varied bytes, so that a cut or a changed byte lands inside its data.
    auto entries = testing::installation("0.3.0");
    std::string noise(100'000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919) ^ (i >> 5));
    entries.push_back({K::File, "lib/korvo-desktop/data", noise, 0644});
    auto good = testing::tar_gz(entries);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Unpacking ends at the archive's end marker and never checks the data's checksum: the
    // signature vouches for every byte. A damaged header or compressed stream is refused here.
    std::string flipped = good;
    flipped[24] ^= 0x40;
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not gzip", "plain text, not a package"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"a byte of the first header changed", flipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        auto r = unpack_bytes(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr("无法解包"));
    }
}

TEST_F(Unpack, KeepsWhatTheCallerPutInTheFolderAndNeverWritesOverIt) {
    fs::create_directories(dest);
    dir.write("new/.mine", "the caller's");
    auto entries = testing::installation("0.3.0");
    ASSERT_TRUE(unpack_entries(entries));
    EXPECT_EQ(testing::read_file(dest / ".mine"), "the caller's");

    fs::remove_all(dest);
    fs::create_directories(dest);
    dir.write("new/.mine", "the caller's");
    entries.push_back({K::File, ".mine", "the package's"});
    auto r = unpack_entries(entries);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("重复出现"));
    EXPECT_EQ(testing::read_file(dest / ".mine"), "the caller's");
}

}  // namespace
}  // namespace korvo::update
