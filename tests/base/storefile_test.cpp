#include "base/storefile.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/handle.hpp"
#include "support/sockets.hpp"
#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::storefile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(StoreFileRead, ReadsOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    dir.write("short", "0123456789");
    dir.write("empty", "");
    fs::create_symlink(dir / "short", dir / "link");
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A socket file: opening it fails with ENXIO rather than giving a descriptor.
    const Fd sock = testing::bind_unix((dir / "sock").string());
    ASSERT_TRUE(sock);

    struct Row {
        const char* name;
        std::size_t limit;
        Longer longer;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"short", 10, Longer::Refuse, "0123456789"},
        {"short", 64, Longer::Refuse, "0123456789"},
        {"short", 9, Longer::Refuse, std::nullopt},
        {"short", 4, Longer::Cut, "0123"},
        {"short", 0, Longer::Cut, ""},
        {"empty", 0, Longer::Refuse, ""},
        {"missing", 64, Longer::Refuse, std::nullopt},
        // A link is not followed, not even to a regular file; one to a device never ends.
        {"link", 64, Longer::Refuse, std::nullopt},
        {"zero", 64, Longer::Cut, std::nullopt},
        {"folder", 64, Longer::Refuse, std::nullopt},
        {"fifo", 64, Longer::Refuse, std::nullopt},
        {"sock", 64, Longer::Refuse, std::nullopt},
        {"/dev/zero", 64, Longer::Cut, std::nullopt},
    };
    for (const auto& row : rows) {
        const fs::path path = row.name[0] == '/' ? fs::path(row.name) : dir / row.name;
        auto got = testing::returns_within(10s, {dir / "fifo"}, [&] { return read(path, row.limit, row.longer); });
        ASSERT_TRUE(got.has_value()) << row.name << ": the read waited on the file";
        EXPECT_EQ(*got, row.expected) << row.name << " limit " << row.limit;
    }
}

TEST(StoreFileRead, AFileLargerThanItsSizeSaidIsStillCutAtTheLimit) {
    // /proc files report the size 0 and hold more: the limit, not the reported size, ends the read.
    auto whole = read("/proc/self/maps", 1 << 20);
    ASSERT_TRUE(whole.has_value());
    ASSERT_GT(whole->size(), 100u);
    EXPECT_EQ(read("/proc/self/maps", 100), std::nullopt);
    auto cut = read("/proc/self/maps", 100, Longer::Cut);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, whole->substr(0, 100));
}

}  // namespace
}  // namespace korvo::storefile
