// window.capture's rules that need no display: path handling, the process filter, the choice
// of the main window, the PNG reader and the replies without an X11 display.

#include "preview/wincapture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "preview/png.hpp"
#include "support/tempdir.hpp"

namespace korvo::wincapture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

TEST(BelongsTo, ComparesWholeComponentsFromTheRoot) {
    struct Row {
        const char* path;
        const char* root;
        Fold fold;
        bool belongs;
    };
    const Row rows[] = {
        {"/opt/Tool.app/bin/tool", "/opt/Tool.app", Fold::No, true},
        {"/opt/Tool.app", "/opt/Tool.app", Fold::No, true},
        {"/opt/Tool.app", "/opt/Tool.app/", Fold::No, true},
        {"//opt///Tool.app/x", "/opt/Tool.app", Fold::No, true},
        {"/opt/Tool.apps/bin/tool", "/opt/Tool.app", Fold::No, false},
        {"/opt", "/opt/Tool.app", Fold::No, false},
        {"/opt/tool.app/bin", "/opt/Tool.app", Fold::No, false},
        {"/opt/tool.app/bin", "/opt/Tool.app", Fold::Yes, true},
        {"C:\\Apps\\Tool\\tool.exe", "c:/apps/tool", Fold::Yes, true},
        {"C:\\Apps\\Tool\\tool.exe", "c:/apps/tool", Fold::No, false},
        {"/usr/bin/anything", "/", Fold::No, false},
        {"/usr/bin/anything", "", Fold::No, false},
    };
    for (const auto& r : rows) EXPECT_EQ(belongs_to(r.path, r.root, r.fold), r.belongs) << r.path << " in " << r.root;
}

TEST(MainWindow, IsTheLargestVisibleWindowOfAtLeastFiftyAndTheLaterOnEqualAreas) {
    struct Row {
        std::vector<Candidate> candidates;
        std::optional<std::size_t> chosen;
    };
    const Row rows[] = {
        {{}, std::nullopt},
        {{{1, 200, 100, false}, {2, 100, 200, false}}, 1},
        {{{1, 100, 200, false}, {2, 200, 100, false}, {3, 10, 10, false}}, 1},
        {{{1, 400, 400, true}, {2, 60, 60, false}}, 1},
        {{{1, 400, 400, true}}, std::nullopt},
        {{{1, 49, 400, false}, {2, 400, 49, false}}, std::nullopt},
        {{{1, 49, 400, false}, {2, 50, 50, false}}, 1},
        // Areas beyond 32 bits still compare correctly.
        {{{1, 70000, 70000, false}, {2, 65536, 65537, false}}, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(main_window(r.candidates), r.chosen) << r.candidates.size();
}

TEST(PngMeasure, ReadsTheHeaderAndRefusesWhatIsNotPng) {
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05\0\0\0\x03\x20", 24);
    auto size = png::measure(header);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(size->width, 1280u);
    EXPECT_EQ(size->height, 800u);
    EXPECT_EQ(png::measure("GIF89a....................").error(), "not a PNG image");
    EXPECT_EQ(png::measure(header.substr(0, 20)).error(), "not a PNG image");
    std::string no_ihdr = header;
    no_ihdr.replace(12, 4, "IDAT");
    EXPECT_EQ(png::measure(no_ihdr).error(), "PNG image without its header chunk");
}

// Tests that need no X server run without one, whatever the session offers.
struct NoDisplay : ::testing::Test {
    std::optional<std::string> saved;
    NoDisplay() {
        if (const char* d = std::getenv("DISPLAY")) saved = d;
        ::unsetenv("DISPLAY");
    }
    ~NoDisplay() override {
        if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    }
};

TEST_F(NoDisplay, PathErrorsAreRequestErrorsAndOtherOutcomesAreReasons) {
    TempDir dir;
    dir.write("Plain/file", "x");
    dir.write("Idle.APP/bin/tool", "x");
    dir.write("idle-tool", "x");
    fs::create_symlink(dir / "Plain", dir / "link-to-plain");
    const json not_captured_as = json::object();
    struct Row {
        json params;
        std::optional<std::string> error;  // a request error, else the reply below
        json reply;
    };
    const Row rows[] = {
        {json::object(), "missing path", not_captured_as},
        {{{"path", 5}}, "missing path", not_captured_as},
        {{{"path", "relative/tool"}}, "path must be absolute: relative/tool", not_captured_as},
        {{{"path", (dir / "Plain").string()}}, std::nullopt, not_captured("not_a_program")},
        {{{"path", (dir / "link-to-plain").string()}}, std::nullopt, not_captured("not_a_program")},
        {{{"path", (dir / "Idle.APP").string()}}, std::nullopt, not_captured("not_running")},
        {{{"path", (dir / "idle-tool").string()}}, std::nullopt, not_captured("not_running")},
        {{{"path", (dir / "Plain/../idle-tool").string()}}, std::nullopt, not_captured("not_running")},
        // The process check comes before the display: a running program without one.
        {{{"path", fs::canonical("/proc/self/exe").string()}}, std::nullopt, not_captured("no_permission")},
    };
    for (const auto& r : rows) {
        auto got = capture(r.params);
        if (r.error) {
            ASSERT_FALSE(got.has_value()) << r.params.dump();
            EXPECT_EQ(got.error(), *r.error);
        } else {
            ASSERT_TRUE(got.has_value()) << r.params.dump() << ": " << got.error();
            EXPECT_EQ(*got, r.reply) << r.params.dump();
        }
    }
    auto missing = capture({{"path", (dir / "gone").string()}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("ENOENT: ")) << missing.error();
}

TEST_F(NoDisplay, ThePermissionReadsFalseAndOpeningItSaysWhy) {
    EXPECT_EQ(screen_permission_get(), json(false));
    auto opened = screen_permission_open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "这台电脑没有 X11 桌面, 截不了别的程序的窗口");
}

TEST(Replies, HaveTheirFixedShapes) {
    EXPECT_EQ(not_captured("no_window").dump(), R"({"captured":false,"reason":"no_window"})");
    EXPECT_EQ(failed("boom").dump(), R"({"captured":false,"error":"boom","reason":"failed"})");
}

TEST(Processes, ListsThisProcessWithItsExecutable) {
    auto all = platform::processes();
    auto self = std::find_if(all.begin(), all.end(), [](const auto& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, all.end());
    EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace korvo::wincapture
