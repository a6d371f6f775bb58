#include "app/settings.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/storefile.hpp"
#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::settings {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(SettingsFile, ReadsKnownKeysInAnyOrderWithDefaultsForTheRest) {
    const Settings d = defaults();
    struct Row {
        const char* text;
        Settings want;
    };
    const Row rows[] = {
        {"{}", d},
        {"{\"autostart\": true}", Settings{true, true, true, d.workspace_root}},
        {" \n{\"workspace_root\": \"/~/w\", \"notify_on_done\": false, \"x\": [1, {\"y\": null}]}\t",
         Settings{false, true, false, "/~/w"}},
        {"{\"keep_tray_on_close\": false, \"autostart\": true, \"notify_on_done\": true, "
         "\"workspace_root\": \"/a\"}",
         Settings{true, false, true, "/a"}},
    };
    for (const auto& r : rows) {
        auto got = parse(r.text);
        ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error();
        EXPECT_EQ(*got, r.want) << r.text;
    }
}

TEST(SettingsFile, RefusesDuplicatesWrongTypesAndTrailingText) {
    struct Row {
        const char* text;
        const char* error;  // a part of the reader's description
    };
    const Row rows[] = {
        {"{\"autostart\": true, \"autostart\": false}", "duplicate field `autostart`"},
        {"{\"autostart\": \"yes\"}", "invalid type: string"},
        {"{\"notify_on_done\": null}", "invalid type: null"},
        {"{\"workspace_root\": 5}", "invalid type: integer"},
        {"{\"autostart\": true} {}", "parse error"},
        {"{\"autostart\": tru", "parse error"},
        {"[true]", "invalid type: sequence"},
        {"", "parse error"},
    };
    for (const auto& r : rows) {
        auto got = parse(r.text);
        ASSERT_FALSE(got.has_value()) << r.text;
        EXPECT_NE(got.error().find(r.error), std::string::npos) << r.text << " gave " << got.error();
    }
}

// A root that is not an absolute path would be resolved against whatever folder the program
// starts in; the file system's root would make every folder a workspace.
TEST(SettingsFile, ARootThatIsNotAnAbsoluteFolderBelowTheFileSystemsRootMakesTheTextUnusable) {
    for (const char* root :
         {"", "relative-ws", "~/w", "./ws", "../ws", "/", "//", "/./", "/tmp/..", "/a\\u0000b"}) {
        const std::string text = std::string("{\"workspace_root\": \"") + root + "\"}";
        auto got = parse(text);
        EXPECT_FALSE(got.has_value()) << text << " gave the root " << got->workspace_root;
    }
    for (const char* root : {"/w", "/home/u/korvo-workspace/", "/srv/../srv/w"}) {
        auto got = parse(std::string("{\"workspace_root\": \"") + root + "\"}");
        ASSERT_TRUE(got.has_value()) << root << ": " << got.error();
        EXPECT_EQ(got->workspace_root, root);
    }
}

TEST(SettingsFile, IsWrittenWithFourMembersInOrderAndNoFinalNewline) {
    EXPECT_EQ(serialise(Settings{true, false, true, "/home/u/k \"w\""}),
              "{\n  \"autostart\": true,\n  \"keep_tray_on_close\": false,\n"
              "  \"notify_on_done\": true,\n  \"workspace_root\": \"/home/u/k \\\"w\\\"\"\n}");
}

TEST(SettingsPatch, DecodesAbsentNullAndBooleanMembers) {
    auto p = parse_patch("{\"autostart\": true, \"keep_tray_on_close\": null, \"other\": 1}");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->autostart, true);
    EXPECT_FALSE(p->keep_tray_on_close.has_value());
    EXPECT_FALSE(p->notify_on_done.has_value());
    for (const char* bad : {"{\"autostart\": 1}", "{\"notify_on_done\": \"true\"}",
                            "{\"autostart\": true, \"autostart\": true}", "[]", "null"}) {
        auto got = parse_patch(bad);
        EXPECT_FALSE(got.has_value()) << bad;
    }
    EXPECT_EQ(parse_patch("{\"autostart\": true, \"autostart\": true}").error(),
              "duplicate field `autostart`");
}

class StoreTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path file_ = dir_ / "data/cn.orvelstrand.korvo.desktop/settings.json";
};

TEST_F(StoreTest, AMissingFileGivesDefaultsAndTheFirstUpdateWritesAllFourKeys) {
    Store store(file_);
    EXPECT_EQ(store.get(), defaults());
    EXPECT_FALSE(store.load_error());
    EXPECT_FALSE(std::filesystem::exists(file_)) << "loading wrote the file";

    auto next = store.update(Patch{.notify_on_done = false});
    ASSERT_TRUE(next.has_value()) << next.error();
    Settings want = defaults();
    want.notify_on_done = false;
    EXPECT_EQ(*next, want);
    EXPECT_EQ(store.get(), want);
    EXPECT_EQ(read_file(file_), serialise(want));
    EXPECT_FALSE(std::filesystem::exists(storefile::temporary(file_)));

    auto moved = store.set_workspace_root("/elsewhere");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(Store(file_).get().workspace_root, "/elsewhere");
    EXPECT_FALSE(Store(file_).get().notify_on_done);
}

TEST_F(StoreTest, APartialFileGainsTheMissingKeysAndLosesUnknownOnesAtTheNextWrite) {
    TempDir::write_file(file_, "{\"autostart\": true, \"colour\": \"red\"}");
    Store store(file_);
    EXPECT_FALSE(store.load_error());
    EXPECT_TRUE(store.get().autostart);
    EXPECT_EQ(read_file(file_), "{\"autostart\": true, \"colour\": \"red\"}");
    ASSERT_TRUE(store.update(Patch{}).has_value());
    Settings want = defaults();
    want.autostart = true;
    EXPECT_EQ(read_file(file_), serialise(want));
}

TEST_F(StoreTest, AnUnusableFileGivesDefaultsAndAReasonAndStaysUntilTheNextWrite) {
    for (const char* text : {"{\"autostart\": \"yes\"}", "{\"autostart\": true, \"autostart\": true}"}) {
        TempDir::write_file(file_, text);
        Store store(file_);
        EXPECT_EQ(store.get(), defaults());
        ASSERT_TRUE(store.load_error());
        EXPECT_FALSE(store.load_error()->empty());
        EXPECT_EQ(read_file(file_), text);
        ASSERT_TRUE(store.update(Patch{.autostart = false}).has_value());
        EXPECT_EQ(read_file(file_), serialise(defaults()));
    }
}

TEST_F(StoreTest, AStoredRootThatIsNotAbsoluteGivesDefaultsAndAReasonAndIsNeverWritten) {
    for (const char* root : {"", "relative-ws", "/"}) {
        const std::string text =
            std::string("{\"autostart\": true, \"workspace_root\": \"") + root + "\"}";
        TempDir::write_file(file_, text);
        Store store(file_);
        EXPECT_EQ(store.get(), defaults()) << text;
        ASSERT_TRUE(store.load_error()) << text;
        EXPECT_NE(store.load_error()->find("工作区"), std::string::npos) << *store.load_error();
        EXPECT_EQ(read_file(file_), text);
        auto refused = store.set_workspace_root(root);
        ASSERT_FALSE(refused.has_value()) << root;
        EXPECT_EQ(read_file(file_), text);
        EXPECT_EQ(store.get(), defaults());
    }
}

// The file sits in the data folder, but it is read by the same rule as every other record: no
// link followed, no FIFO waited on, nothing but a regular file, and no more than a settings file
// can need. Anything else is an unreadable file, left where it is.
TEST_F(StoreTest, AnythingButARegularFileOfASaneSizeIsUnreadableAndLeftAlone) {
    const auto valid = dir_ / "valid.json";
    TempDir::write_file(valid, serialise(Settings{true, false, false, "/valid"}));
    std::filesystem::create_directories(file_.parent_path());
    struct Row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file_); }},
        {"a link to a valid settings file", [&] { std::filesystem::create_symlink(valid, file_); }},
        {"a directory", [&] { TempDir::write_file(file_ / "inside", "x"); }},
        {"a file larger than any settings file",
         [&] {
             TempDir::write_file(file_, "{\"autostart\": true" + std::string(2 << 20, ' ') + "}");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(file_);
        r.make();
        struct stat before {};
        ASSERT_EQ(::lstat(file_.c_str(), &before), 0);
        auto store = testing::returns_within(std::chrono::seconds(20), {file_},
                                             [&] { return std::make_unique<Store>(file_); });
        ASSERT_TRUE(store) << "the load waited on the FIFO";
        EXPECT_EQ((*store)->get(), defaults());
        ASSERT_TRUE((*store)->load_error());
        EXPECT_FALSE((*store)->load_error()->empty());
        struct stat after {};
        ASSERT_EQ(::lstat(file_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

TEST_F(StoreTest, AFileThatCannotBeReadOrWrittenKeepsTheValuesInMemory) {
    std::filesystem::create_directories(file_);  // a directory where the file should be
    Store store(file_);
    EXPECT_EQ(store.load_error(), "Is a directory");
    auto failed = store.update(Patch{.autostart = true});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Is a directory");
    EXPECT_FALSE(store.get().autostart);
    EXPECT_FALSE(std::filesystem::exists(storefile::temporary(file_)));

    // A file standing where the parent directory should be.
    TempDir::write_file(dir_ / "blocker", "");
    Store blocked(dir_ / "blocker/sub/settings.json");
    EXPECT_EQ(blocked.load_error(), "Not a directory");
    auto root = blocked.set_workspace_root("/x");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), "Not a directory");
    EXPECT_EQ(blocked.get().workspace_root, defaults().workspace_root);
}

}  // namespace
}  // namespace korvo::settings
