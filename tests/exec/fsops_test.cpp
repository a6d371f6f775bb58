#include "exec/fsops.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "exec/osopen.hpp"
#include "support/sockets.hpp"
#include "support/tempdir.hpp"

namespace korvo::fsops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::read_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kNotFound = "ENOENT: No such file or directory";
constexpr std::uint64_t kDownloadMax = 6u << 20;
constexpr std::size_t kLineAllowance = 65536;

TEST(FsOps, IoErrorMarksOnlyNotFound) {
    EXPECT_EQ(io_error(ENOENT), kNotFound);
    EXPECT_EQ(io_error(EACCES), "Permission denied");
    EXPECT_EQ(io_error(ENOTDIR), "Not a directory");
    EXPECT_EQ(io_error(std::make_error_code(std::errc::no_such_file_or_directory)), kNotFound);
    EXPECT_EQ(io_error(std::make_error_code(std::errc::file_exists)), "File exists");
}

// ---- fs.stat ----

TEST(FsOps, StatFollowsLinksAndReportsMissingPathsAsAbsent) {
    TempDir dir;
    auto file = dir.write("f.txt", "12345");
    fs::create_symlink(file, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    struct Row {
        fs::path path;
        json want;
    };
    const Row rows[] = {
        {file, {{"exists", true}, {"is_dir", false}, {"size", 5}}},
        {dir / "link", {{"exists", true}, {"is_dir", false}, {"size", 5}}},
        {dir.path(), {{"exists", true}, {"is_dir", true}, {"size", 0}}},
        {dir / "missing", {{"exists", false}, {"is_dir", false}, {"size", 0}}},
        {dir / "dangling", {{"exists", false}, {"is_dir", false}, {"size", 0}}},
    };
    for (const auto& r : rows) {
        auto reply = stat(json{{"path", r.path.native()}});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(*reply, r.want) << r.path;
    }
    auto under_file = stat(json{{"path", (file / "x").native()}});
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), "Not a directory");
}

// ---- fs.remove ----

TEST(FsOps, RemoveTakesWholeTreesButNeverFollowsLinks) {
    TempDir dir;
    auto outside = dir.write("outside/keep.txt", "keep");
    dir.write("tree/a.txt", "a");
    dir.write("tree/sub/deeper/b.txt", "b");
    fs::create_directories(dir / "tree" / "empty");
    fs::create_symlink(dir / "outside", dir / "tree" / "sub" / "to_outside");
    fs::create_symlink(outside, dir / "tree" / "to_file");

    auto reply = remove(json{{"path", (dir / "tree").native()}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json::object());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(outside), "keep");
}

// Makes a chain of `depth` nested directories "d" below `top`, with a file and a link in every
// hundredth; the whole path is far longer than the system takes in one call, so it is built level
// by level from open directories.
void make_deep(const fs::path& top, int depth) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        if (level % 100 == 0) {
            const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
            ASSERT_EQ(::symlinkat("/", fd, "root-link"), 0);
        }
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << level;
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

TEST(FsOps, RemoveTakesATreeOfAnyDepthWithAFewDescriptors) {
    TempDir dir;
    const auto top = dir / "deep";
    make_deep(top, 1200);
    // A few descriptors more than are open now: one descriptor per level would run out at once.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(testing::open_fds() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto reply = remove(json{{"path", top.native()}});
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json::object());
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(fs::exists("/")) << "a link inside the tree was followed";
}

TEST(FsOps, RemoveReportsAnEntryThatCannotGo) {
    // A mount point cannot be removed (EBUSY), not even by root: the removal stops there with
    // that error.
    TempDir dir;
    dir.write("tree/a/file.txt", "x");
    const auto mnt = dir / "tree" / "a" / "vol";
    fs::create_directories(mnt);
    if (::mount("korvo-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    TempDir::write_file(mnt / "inside.txt", "y");
    auto reply = remove(json{{"path", (dir / "tree").native()}});
    ::umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "Device or resource busy");
    EXPECT_TRUE(fs::is_directory(mnt)) << "the mount point stays";
    EXPECT_FALSE(fs::exists(dir / "tree" / "a" / "file.txt"));
}

TEST(FsOps, RemoveOfALinkToADirectoryRemovesTheLinkOnly) {
    TempDir dir;
    auto kept = dir.write("target/kept.txt", "x");
    fs::create_symlink(dir / "target", dir / "link");
    auto reply = remove(json{{"path", (dir / "link").native()}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(kept));
}

TEST(FsOps, RemoveOfAFileOrAMissingPathSucceeds) {
    TempDir dir;
    auto file = dir.write("f", "x");
    for (const auto& p : {file, dir / "missing", dir / "missing" / "deeper"}) {
        auto reply = remove(json{{"path", p.native()}});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(*reply, json::object());
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(FsOps, RemoveReportsOtherErrorsAndRefusesACutPath) {
    TempDir dir;
    auto file = dir.write("f", "x");
    auto reply = remove(json{{"path", (file / "x").native()}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "Not a directory");

    // A NUL byte would cut the path to its victim directory; the request is refused instead.
    auto victim = dir.write("victim/data", "precious");
    std::string cut = (dir / "victim").native() + std::string("\0/sub", 5);
    auto refused = remove(json{{"path", cut}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid path: contains a NUL byte");
    EXPECT_EQ(read_file(victim), "precious");
}

// ---- fs.make_dir ----

TEST(FsOps, MakeDirCreatesMissingParentsAndAcceptsAnExistingDirectory) {
    TempDir dir;
    auto deep = dir / "a" / "b" / "c";
    for (const auto& p : {deep, deep, dir / "a" / "b" / "d/", dir / "a/b/c/../e", dir.path()}) {
        auto reply = make_dir(json{{"path", p.native()}});
        ASSERT_TRUE(reply.has_value()) << p << ": " << reply.error();
        EXPECT_EQ(*reply, json::object());
    }
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "d"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "e"));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST(FsOps, MakeDirReportsAFileInTheWay) {
    TempDir dir;
    auto file = dir.write("f", "x");
    struct Row {
        fs::path path;
        std::string error;
    };
    const Row rows[] = {
        {file, "File exists"},
        {file / "sub", "Not a directory"},
        {file / "sub" / "deeper", "Not a directory"},
        {"", kNotFound},
    };
    for (const auto& r : rows) {
        auto reply = make_dir(json{{"path", r.path.native()}});
        ASSERT_FALSE(reply.has_value()) << r.path;
        EXPECT_EQ(reply.error(), r.error) << r.path;
    }
}

// ---- fs.dir_size and tree_bytes ----

TEST(FsOps, TreeBytesCountsFilesAndLinksButNotDirectories) {
    TempDir dir;
    dir.write("t/a", std::string(100, 'a'));
    dir.write("t/sub/b", std::string(2000, 'b'));
    dir.write("t/sub/deeper/c", "");
    fs::create_directories(dir / "t" / "empty");
    dir.write("outside/big", std::string(50000, 'x'));
    // A link counts its own length (the length of its target text), never what it points to.
    std::string target = (dir / "outside").native();
    fs::create_symlink(target, dir / "t" / "sub" / "link");
    std::uint64_t want = 100 + 2000 + target.size();

    EXPECT_EQ(tree_bytes(dir / "t"), want);
    EXPECT_EQ(tree_bytes(dir / "t" / "a"), 100u);
    EXPECT_EQ(tree_bytes(dir / "t" / "sub" / "link"), target.size());
    EXPECT_EQ(tree_bytes(dir / "t" / "empty"), 0u);
    EXPECT_EQ(tree_bytes(dir / "missing"), 0u);

    auto reply = dir_size(json{{"path", (dir / "t").native()}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, (json{{"bytes", want}}));
    auto missing = dir_size(json{{"path", (dir / "missing").native()}});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (json{{"bytes", 0}}));
    auto absent = dir_size(json{{"dir", "/"}});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), "missing path");
}

// ---- list_files ----

TEST(FsOps, ListFilesDescribesEachEntryWithoutFollowingLinks) {
    TempDir dir;
    dir.write("d/file.txt", "hello");
    dir.write("d/sub/inner", "not listed");
    fs::create_symlink(dir / "d" / "sub", dir / "d" / "link_dir");
    dir.write(std::string("d/bad\xff") + "name", "");
    auto reply = list_files(json{{"abs_path", (dir / "d").native()}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE((*reply)["entries"].is_array());
    std::vector<std::string> got;
    for (const auto& e : (*reply)["entries"]) got.push_back(e.dump());
    EXPECT_THAT(got, UnorderedElementsAre(
                         R"({"is_dir":false,"name":"file.txt","size":5})",
                         R"({"is_dir":true,"name":"sub","size":null})",
                         R"({"is_dir":false,"name":"link_dir","size":null})",
                         "{\"is_dir\":false,\"name\":\"bad\xEF\xBF\xBDname\",\"size\":0}"));
}

TEST(FsOps, ListFilesOfAnEmptyFolderAndItsErrors) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    auto file = dir.write("f", "x");
    auto empty = list_files(json{{"abs_path", (dir / "empty").native()}});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, (json{{"entries", json::array()}}));

    auto missing = list_files(json{{"abs_path", (dir / "missing").native()}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), kNotFound);
    auto not_dir = list_files(json{{"abs_path", file.native()}});
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error(), "Not a directory");
    auto absent = list_files(json{{"path", dir.path().native()}});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), "missing abs_path");
}

// ---- find_files ----

std::vector<std::string> found(const Reply& reply) {
    std::vector<std::string> out;
    if (!reply) {
        ADD_FAILURE() << reply.error();
        return out;
    }
    for (const auto& m : (*reply)["matches"]) out.push_back(m["path"].get<std::string>());
    return out;
}

TEST(FsOps, FindFilesMatchesFileNamesBySubstringOnly) {
    TempDir dir;
    auto root = (dir / "r").native();
    dir.write("r/logs/readme", "");
    dir.write("r/app.log", "");
    dir.write("r/src/catalog.txt", "");
    fs::create_directories(dir / "r" / "dialog");
    auto in = [&](const std::string& pattern) {
        return found(find_files(json{{"abs_root", root}, {"pattern", pattern}}));
    };
    EXPECT_THAT(in("log"), UnorderedElementsAre(root + "/app.log", root + "/src/catalog.txt"));
    EXPECT_THAT(in("LOG"), ElementsAre());
    EXPECT_THAT(in("app.log"), ElementsAre(root + "/app.log"));
    EXPECT_THAT(in(""), UnorderedElementsAre(root + "/app.log", root + "/src/catalog.txt",
                                             root + "/logs/readme"));
    // A root given with a trailing separator is joined without doubling it.
    EXPECT_THAT(found(find_files(json{{"abs_root", root + "/"}, {"pattern", "app"}})),
                ElementsAre(root + "/app.log"));
}

TEST(FsOps, FindFilesReportsADirectoryBeforeItsSubdirectoriesInReverseListingOrder) {
    TempDir dir;
    auto root = (dir / "r").native();
    for (const char* sub : {"s1", "s2", "s3", "s4"}) {
        dir.write(std::string("r/") + sub + "/x_" + sub, "");
        dir.write(std::string("r/") + sub + "/nested/x_deep_" + sub, "");
    }
    dir.write("r/x_top1", "");
    dir.write("r/x_top2", "");
    auto got = found(find_files(json{{"abs_root", root}, {"pattern", "x_"}}));

    // The listing order of the root is what list_files sees.
    std::vector<std::string> subs;
    auto listing = list_files(json{{"abs_path", root}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    for (const auto& e : listing->at("entries"))
        if (e["is_dir"] == true) subs.push_back(e["name"]);
    ASSERT_EQ(subs.size(), 4u);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 2),
                UnorderedElementsAre(root + "/x_top1", root + "/x_top2"));
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& s = subs[3 - i];
        EXPECT_EQ(got[2 + 2 * i], root + "/" + s + "/x_" + s);
        EXPECT_EQ(got[3 + 2 * i], root + "/" + s + "/nested/x_deep_" + s);
    }
}

TEST(FsOps, FindFilesNeverDescendsThroughLinksButReportsThem) {
    TempDir dir;
    dir.write("outside/x_secret", "");
    dir.write("r/x_plain", "");
    fs::create_symlink(dir / "outside", dir / "r" / "x_link");
    fs::create_symlink(dir / "r", dir / "rootlink");
    auto root = (dir / "r").native();
    EXPECT_THAT(found(find_files(json{{"abs_root", root}, {"pattern", "x_"}})),
                UnorderedElementsAre(root + "/x_plain", root + "/x_link"));
    // The root itself may be a link to a directory.
    auto via = (dir / "rootlink").native();
    EXPECT_THAT(found(find_files(json{{"abs_root", via}, {"pattern", "plain"}})),
                ElementsAre(via + "/x_plain"));
}

TEST(FsOps, FindFilesMatchesTheLossyTextOfANameAndSkipsMissingRoots) {
    TempDir dir;
    auto root = (dir / "r").native();
    dir.write("r/caf\xff.txt", "");
    EXPECT_THAT(found(find_files(json{{"abs_root", root}, {"pattern", "f\xEF\xBF\xBD."}})),
                ElementsAre(root + "/caf\xEF\xBF\xBD.txt"));
    EXPECT_THAT(found(find_files(json{{"abs_root", root}, {"pattern", ".txt"}})),
                ElementsAre(root + "/caf\xEF\xBF\xBD.txt"));
    auto missing = find_files(json{{"abs_root", (dir / "missing").native()}, {"pattern", ""}});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (json{{"matches", json::array()}}));
}

TEST(FsOps, FindFilesResolvesTheRootBeforeThePattern) {
    struct Row {
        json params;
        std::string error;
    };
    const Row rows[] = {
        {{{"abs_root", "/tmp"}}, "missing pattern"},
        {{{"abs_root", "/tmp"}, {"pattern", 7}}, "missing pattern"},
        {{{"abs_root", "/tmp"}, {"pattern", nullptr}}, "missing pattern"},
        {{{"pattern", 7}}, "missing abs_root"},
        {{{"abs_root", false}, {"pattern", "x"}}, "missing abs_root"},
    };
    for (const auto& r : rows) {
        auto reply = find_files(r.params);
        ASSERT_FALSE(reply.has_value()) << r.params.dump();
        EXPECT_EQ(reply.error(), r.error);
    }
}

// ---- upload_file ----

TEST(FsOps, UploadFileCreatesParentsAndReplacesTheWholeContent) {
    TempDir dir;
    auto target = dir / "new" / "deep" / "file.bin";
    std::string bytes("\x00\x01\xff binary\n", 11);
    auto reply = upload_file(json{{"abs_path", target.native()},
                                  {"content_b64", base64::encode(bytes)}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json::object());
    EXPECT_EQ(read_file(target), bytes);

    auto shorter = upload_file(json{{"abs_path", target.native()}, {"content_b64", "b2s="}});
    ASSERT_TRUE(shorter.has_value()) << shorter.error();
    EXPECT_EQ(read_file(target), "ok");
    auto empty = upload_file(json{{"abs_path", target.native()}, {"content_b64", ""}});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(read_file(target), "");
}

TEST(FsOps, UploadFileMakesTheParentsBeforeLookingAtTheContent) {
    TempDir dir;
    struct Row {
        json content;  // null: key left out
        std::string error;
    };
    const Row rows[] = {
        {"not base64!", "Invalid symbol 32, offset 3."},
        {"Zm9vYg=", "Invalid padding"},
        {nullptr, "missing content_b64"},
        {42, "missing content_b64"},
        {json::array(), "missing content_b64"},
    };
    int i = 0;
    for (const auto& r : rows) {
        auto parent = dir / ("p" + std::to_string(i++)) / "q";
        json params{{"abs_path", (parent / "f").native()}};
        if (!r.content.is_null()) params["content_b64"] = r.content;
        auto reply = upload_file(params);
        ASSERT_FALSE(reply.has_value()) << params.dump();
        if (r.content.is_string()) {
            EXPECT_EQ(reply.error(), base64::decode(r.content.get<std::string>()).error());
        }
        EXPECT_EQ(reply.error(), r.error);
        EXPECT_TRUE(fs::is_directory(parent)) << parent;
        EXPECT_FALSE(fs::exists(parent / "f"));
    }
}

TEST(FsOps, UploadFileReportsFileSystemErrors) {
    TempDir dir;
    auto file = dir.write("f", "x");
    fs::create_directories(dir / "d");
    struct Row {
        fs::path path;
        std::string error;
    };
    const Row rows[] = {
        {dir / "d", "Is a directory"},
        {file / "child", "File exists"},  // the parent to create is a file
        {file / "a" / "child", "Not a directory"},
    };
    for (const auto& r : rows) {
        auto reply = upload_file(json{{"abs_path", r.path.native()}, {"content_b64", "eA=="}});
        ASSERT_FALSE(reply.has_value()) << r.path;
        EXPECT_EQ(reply.error(), r.error) << r.path;
    }
    EXPECT_EQ(read_file(file), "x");
}

// ---- download_file ----

TEST(FsOps, DownloadFileReadsAWindowOrTheWholeFile) {
    TempDir dir;
    auto file = dir.write("f", "0123456789ab");
    struct Row {
        json extra;
        std::string content;
        bool sized;
    };
    const Row rows[] = {
        {json::object(), "0123456789ab", false},
        {{{"offset", 10}, {"length", 5}}, "ab", true},
        {{{"offset", 2}, {"length", 3}}, "234", true},
        {{{"length", 4}}, "0123", true},
        {{{"offset", -3}, {"length", 4}}, "0123", true},
        {{{"offset", "2"}, {"length", 4}}, "0123", true},
        {{{"offset", 2.0}, {"length", 4}}, "0123", true},
        {{{"offset", 12}, {"length", 4}}, "", true},
        {{{"offset", 1000}, {"length", 4}}, "", true},
        {{{"offset", UINT64_MAX}, {"length", UINT64_MAX}}, "", true},
        {{{"offset", 0}, {"length", UINT64_MAX}}, "0123456789ab", true},
        {{{"offset", 3}, {"length", 0}}, "", true},
        {{{"offset", 3}, {"length", -1}}, "0123456789ab", false},
        {{{"offset", 3}, {"length", 5.5}}, "0123456789ab", false},
        {{{"offset", 3}, {"length", 5.0}}, "0123456789ab", false},
        {{{"offset", 3}, {"length", "5"}}, "0123456789ab", false},
        {{{"offset", 3}, {"length", nullptr}}, "0123456789ab", false},
    };
    for (const auto& r : rows) {
        json params = r.extra;
        params["abs_path"] = file.native();
        auto reply = download_file(params);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        json want{{"content_b64", base64::encode(r.content)}};
        if (r.sized) want["size"] = 12;
        EXPECT_EQ(*reply, want) << r.extra.dump();
    }
}

TEST(FsOps, DownloadFileReportsFileSystemErrors) {
    TempDir dir;
    fs::create_directories(dir / "d");
    struct Row {
        json params;
        std::string error;
    };
    const Row rows[] = {
        {{{"abs_path", (dir / "missing").native()}}, kNotFound},
        {{{"abs_path", (dir / "missing").native()}, {"length", 3}}, kNotFound},
        {{{"abs_path", (dir / "d").native()}}, "Is a directory"},
        {{{"abs_path", 1}}, "missing abs_path"},
    };
    for (const auto& r : rows) {
        auto reply = download_file(r.params);
        ASSERT_FALSE(reply.has_value()) << r.params.dump();
        EXPECT_EQ(reply.error(), r.error);
    }
}

// A FIFO that a writer holds open without writing: reading it would wait for ever.
struct HeldFifo {
    explicit HeldFifo(const fs::path& where) : path(where) {
        ::mkfifo(path.c_str(), 0600);
        writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~HeldFifo() { ::close(writer); }
    fs::path path;
    int writer = -1;
};

// A call within a bounded wait: nothing when it blocked, and then it is let go by closing the
// FIFO's writer.
template <class F>
std::optional<std::invoke_result_t<F&>> unblocked(HeldFifo& fifo, F call) {
    auto pending = std::async(std::launch::async, std::move(call));
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return pending.get();
    ::close(std::exchange(fifo.writer, -1));
    pending.wait();
    return std::nullopt;
}

Reply download_within(const json& params, HeldFifo& fifo) {
    return unblocked(fifo, [params] { return download_file(params); })
        .value_or(fail("download_file blocked on the FIFO"));
}

TEST(FsOps, DownloadFileRefusesWhatOneReplyCannotCarryAndNamesOffsetAndLength) {
    TempDir dir;
    HeldFifo fifo(dir / "fifo");
    ASSERT_GE(fifo.writer, 0);
    const auto big = dir / "big";
    {
        // Larger than one reply carries; sparse, so it costs no disk.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDownloadMax) + 1), 0);
        ::close(fd);
    }
    struct Row {
        fs::path path;
        json extra;
    };
    const Row refused[] = {
        {fifo.path, json::object()},
        {"/dev/null", json::object()},
        {big, json::object()},
        {big, {{"length", kDownloadMax + 1}}},
        {big, {{"offset", 0}, {"length", UINT64_MAX}}},
    };
    for (const auto& r : refused) {
        json params = r.extra;
        params["abs_path"] = r.path.native();
        const auto reply = download_within(params, fifo);
        ASSERT_FALSE(reply.has_value()) << r.path << " " << r.extra.dump() << " answered";
        EXPECT_THAT(reply.error(), ::testing::HasSubstr("\"offset\"")) << r.path << " " << r.extra.dump();
        EXPECT_THAT(reply.error(), ::testing::HasSubstr("\"length\"")) << r.path << " " << r.extra.dump();
    }
    // With a length, what is not a regular file gives what it holds without waiting for more,
    // and a large file gives any part that fits.
    const auto from_fifo = download_within({{"abs_path", fifo.path.native()}, {"length", 10}}, fifo);
    ASSERT_TRUE(from_fifo.has_value()) << from_fifo.error();
    EXPECT_EQ(*from_fifo, (json{{"content_b64", ""}, {"size", 0}}));
    const auto part = download_within({{"abs_path", big.native()}, {"offset", 5}, {"length", 3}}, fifo);
    ASSERT_TRUE(part.has_value()) << part.error();
    EXPECT_EQ(*part, (json{{"content_b64", base64::encode(std::string(3, '\0'))}, {"size", kDownloadMax + 1}}));
    const auto last = download_within({{"abs_path", big.native()}, {"offset", 1}, {"length", kDownloadMax}}, fifo);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ((*last)["content_b64"].get<std::string>().size(), kDownloadMax / 3 * 4);
}

// ---- last_lines and tail_bytes ----

TEST(FsOps, LastLinesSplitsOnLineFeedsAndDropsCarriageReturns) {
    struct Row {
        std::string content;
        std::size_t n;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"a\nb\nc\nd\n", 3, {"b", "c", "d"}},
        {"a\nb\nc\nd", 3, {"b", "c", "d"}},
        {"a\r\nb\r\nc\r\n", 2, {"b", "c"}},
        {"a\r\nb\rx\n", 5, {"a", "b\rx"}},
        {"one\ntwo\n", 10, {"one", "two"}},
        {"\n", 3, {""}},
        {"\n\n", 3, {"", ""}},
        {"a\n\nb\n", 3, {"a", "", "b"}},
        {"only", 1, {"only"}},
        {"a\nb\n", 0, {}},
        {"", 4, {}},
        {"bad \xff\xfe\nok\n", 2, {"bad \xEF\xBF\xBD\xEF\xBF\xBD", "ok"}},
    };
    TempDir dir;
    for (const auto& r : rows) {
        auto file = dir.write("log", r.content);
        EXPECT_EQ(last_lines(file, r.n), r.want) << r.content;
    }
    EXPECT_THAT(last_lines(dir / "missing", 3), ElementsAre());
}

TEST(FsOps, LastLinesReadsAcrossChunksOfALargeFile) {
    TempDir dir;
    std::string content;
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i) {
        lines.push_back("line " + std::to_string(i) + std::string(i % 7, '.'));
        content += lines.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    ASSERT_GT(content.size(), 4u * 65536);
    auto file = dir.write("big.log", content);
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{6000}, std::size_t{25000},
                          std::size_t{40000}, std::size_t{50000}}) {
        auto got = last_lines(file, n);
        std::size_t k = std::min(n, lines.size());
        ASSERT_EQ(got.size(), k) << n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), lines.end() - static_cast<long>(k))) << n;
    }
    // A carriage return that ends one chunk and its line feed that starts the next still go.
    std::string edge = std::string(65536 * 2 - 1, 'x');
    edge[65536 - 1] = '\r';
    edge[65536] = '\n';
    edge += "\n";
    auto file2 = dir.write("edge.log", edge);
    auto got = last_lines(file2, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(65535, 'x'));
    EXPECT_EQ(got[1], std::string(65536 - 2, 'x'));
}

// What this process has read so far, in bytes (every read call counts).
std::uint64_t bytes_read() {
    const std::string io = read_file("/proc/self/io");
    const auto at = io.find("rchar:");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

TEST(FsOps, LastLinesReadsABoundedWindowAndCutsAnOverLongLineFromItsStart) {
    // A progress bar rewrites its line with carriage returns and never ends it: 4 MiB without a
    // line feed after the first line.
    TempDir dir;
    std::string bar;
    for (int i = 0; bar.size() < (4u << 20); ++i) bar += "\rprogress " + std::to_string(i) + " " + std::string(40, '#');
    bar += "\rdone";
    const auto file = dir.write("log", "first line\n" + bar);
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}}) {
        const auto before = bytes_read();
        const auto tail = tail_lines(file, n);
        const auto read = bytes_read() - before;
        const auto& lines = tail.lines;
        ASSERT_EQ(lines.size(), 1u) << n;
        EXPECT_TRUE(tail.cut) << n;
        // The line keeps its end, what the bar shows last.
        EXPECT_TRUE(lines[0].ends_with("\rdone")) << n;
        EXPECT_TRUE(bar.ends_with(lines[0])) << n;
        // What is read depends on the lines asked for, not on the size of the log.
        EXPECT_LE(lines[0].size(), n * kLineAllowance) << n;
        EXPECT_LE(read, n * kLineAllowance + 4096) << n;
    }
    // Lines that fit the window come whole, however they are spread over the chunks.
    const auto whole = dir.write("log2", std::string(100000, 'a') + "\n" + std::string(20000, 'b') + "\n");
    const auto two = tail_lines(whole, 2);
    EXPECT_EQ(two.lines, (std::vector<std::string>{std::string(100000, 'a'), std::string(20000, 'b')}));
    EXPECT_FALSE(two.cut);
    // A window that ends inside a character never starts the line with a broken one.
    const auto euros = dir.write("log3", "\n" + std::string(1, 'x') + [] {
        std::string e;
        for (int i = 0; i < 30000; ++i) e += "\u20AC";
        return e;
    }());
    const auto cut = tail_lines(euros, 1);
    ASSERT_EQ(cut.lines.size(), 1u);
    EXPECT_TRUE(cut.cut);
    EXPECT_TRUE(cut.lines[0].starts_with("\u20AC")) << "no replacement character at the cut";
}

TEST(FsOps, TailBytesGivesTheEndOfTheFile) {
    TempDir dir;
    auto file = dir.write("f", "0123456789");
    EXPECT_EQ(tail_bytes(file, 3), "789");
    EXPECT_EQ(tail_bytes(file, 10), "0123456789");
    EXPECT_EQ(tail_bytes(file, 1000), "0123456789");
    EXPECT_EQ(tail_bytes(file, UINT64_MAX), "0123456789");
    EXPECT_EQ(tail_bytes(file, 0), "");
    EXPECT_EQ(tail_bytes(dir / "missing", 5), "");
    std::string big(300000, 'a');
    big += "END";
    auto large = dir.write("large", big);
    EXPECT_EQ(tail_bytes(large, 5), "aaEND");
    EXPECT_EQ(tail_bytes(large, 200000), big.substr(big.size() - 200000));
    // A log that a job swapped for something that never ends has no tail, and gives it at once.
    fs::create_symlink("/dev/zero", dir / "zero-log");
    EXPECT_EQ(tail_bytes(dir / "zero-log", 5), "");
    HeldFifo fifo(dir / "fifo-log");
    ASSERT_GE(fifo.writer, 0);
    EXPECT_EQ(unblocked(fifo, [&] { return tail_bytes(fifo.path, 5); }), "") << "blocked on a FIFO";
}

// ---- every handler against hostile parameters ----

struct NullOpener : osopen::Opener {
    Result<void> open(const fs::path&) override { return {}; }
};

TEST(FsOps, EveryHandlerAnswersHostileParametersWithoutThrowing) {
    TempDir dir;
    NullOpener opener;
    struct Handler {
        const char* name;
        std::function<Reply(const json&)> call;
        const char* key;  // the first parameter checked
    };
    const Handler handlers[] = {
        {"fs.stat", stat, "path"},
        {"fs.remove", remove, "path"},
        {"fs.make_dir", make_dir, "path"},
        {"fs.dir_size", dir_size, "path"},
        {"list_files", list_files, "abs_path"},
        {"find_files", find_files, "abs_root"},
        {"upload_file", upload_file, "abs_path"},
        {"download_file", download_file, "abs_path"},
        {"os.open", [&](const json& p) { return osopen::open(p, opener); }, "path"},
    };
    // Parameters that never name a path: each handler must refuse them with "missing {key}".
    const json missing[] = {
        nullptr,
        true,
        -1,
        3.5,
        "/etc",
        std::string(1 << 20, '/'),
        json::array(),
        json::array({"path", "/tmp"}),
        json::object(),
        {{"path", 1}, {"abs_path", json::array()}, {"abs_root", json::object()},
         {"pattern", 3}, {"content_b64", 5}, {"offset", "x"}, {"length", "y"}},
        {{"path", nullptr}, {"abs_path", false}, {"abs_root", -2.5}},
    };
    for (const auto& h : handlers) {
        for (const auto& params : missing) {
            Reply reply;
            EXPECT_NO_THROW(reply = h.call(params)) << h.name;
            ASSERT_FALSE(reply.has_value()) << h.name << " " << params.dump().substr(0, 80);
            EXPECT_EQ(reply.error(), std::string("missing ") + h.key) << h.name;
        }
    }

    // Path-valued but hostile: every handler answers with a reply or a non-empty error text,
    // and nothing appears outside the temporary directory.
    const std::string huge = (dir / std::string(300000, 'a')).native();
    const std::string many = (dir / "x").native() + std::string(5000, '/') + "y";
    const std::string deep = [&] {
        std::string p = dir.path().native();
        for (int i = 0; i < 3000; ++i) p += "/d";
        return p;
    }();
    const json hostile[] = {
        {{"path", huge}, {"abs_path", huge}, {"abs_root", huge}, {"pattern", huge},
         {"content_b64", "eA=="}},
        {{"path", many}, {"abs_path", many}, {"abs_root", many}, {"pattern", ""},
         {"content_b64", "eA=="}, {"offset", -1}, {"length", 1e308}},
        {{"path", deep}, {"abs_path", deep}, {"abs_root", deep}, {"pattern", "d"},
         {"content_b64", "eA=="}, {"offset", UINT64_MAX}, {"length", UINT64_MAX}},
        {{"path", ""}, {"abs_path", ""}, {"abs_root", ""}, {"pattern", ""}, {"content_b64", "="}},
        {{"path", (dir / "\xEF\xBF\xBD").native()}, {"abs_path", dir.path().native()},
         {"abs_root", dir.path().native()}, {"pattern", json::object()}, {"length", true}},
    };
    auto entries_here = [] {
        return std::distance(fs::directory_iterator("."), fs::directory_iterator());
    };
    const auto before = entries_here();
    for (const auto& h : handlers) {
        for (const auto& params : hostile) {
            Reply reply;
            EXPECT_NO_THROW(reply = h.call(params)) << h.name;
            if (!reply) {
                EXPECT_FALSE(reply.error().empty()) << h.name;
            }
        }
    }
    EXPECT_EQ(entries_here(), before);  // the empty path created nothing in the working directory

    // A name too long for the system is its error text where the handler reports errors, and
    // nothing at all where it does not.
    const json& too_long = hostile[0];
    for (auto call : {stat, remove, make_dir, list_files, upload_file, download_file}) {
        auto reply = call(too_long);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "File name too long");
    }
    EXPECT_EQ(*dir_size(too_long), (json{{"bytes", 0}}));
    EXPECT_EQ(*find_files(too_long), (json{{"matches", json::array()}}));
}

}  // namespace
}  // namespace korvo::fsops
