// Start at login through the XDG autostart entry: where it lives, what it says, and that a
// session starting it runs exactly the program, whatever its path holds.

#include "ui/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/tempdir.hpp"

namespace korvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(Autostart, TheFolderFollowsTheBaseDirectoryRules) {
    struct Row {
        const char* config_home;
        fs::path want;
    };
    for (const auto& row : {Row{"/srv/cfg", "/srv/cfg/autostart"}, Row{nullptr, "/home/u/.config/autostart"},
                            Row{"", "/home/u/.config/autostart"}, Row{"relative/cfg", "/home/u/.config/autostart"}}) {
        EXPECT_EQ(autostart_dir(row.config_home, "/home/u"), row.want) << (row.config_home ? row.config_home : "unset");
    }
}

TEST(Autostart, EnabledMeansTheEntryExistsAndIsNotHidden) {
    TempDir dir;
    struct Row {
        const char* content;  // nullptr: no entry
        bool enabled;
    };
    for (const auto& row : {Row{nullptr, false}, Row{"[Desktop Entry]\nType=Application\nExec=k\n", true},
                            Row{"[Desktop Entry]\nType=Application\nExec=k\nHidden=true\n", false},
                            Row{"[Desktop Entry]\nType=Application\nExec=k\nHidden=false\n", true},
                            Row{"not a key file at all\n\x01", true}}) {
        SCOPED_TRACE(row.content ? row.content : "(none)");
        fs::path entry = dir / "autostart/korvo-desktop.desktop";
        fs::remove(entry);
        if (row.content) TempDir::write_file(entry, row.content);
        Autostart a(entry, "/opt/korvo/bin/korvo-desktop", "Korvo");
        auto enabled = a.enabled();
        ASSERT_TRUE(enabled.has_value()) << enabled.error();
        EXPECT_EQ(*enabled, row.enabled);
    }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    TempDir dir;
    fs::path entry = dir / "config/autostart/korvo-desktop.desktop";
    Autostart a(entry, "/opt/korvo/bin/korvo-desktop", "Korvo 桌面");
    ASSERT_TRUE(a.enable().has_value());  // the folder is made on the way
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Korvo 桌面\nExec=/opt/korvo/bin/korvo-desktop\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
    EXPECT_TRUE(a.enabled().value());
    ASSERT_TRUE(a.disable().has_value());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(a.enabled().value());
    EXPECT_TRUE(a.disable().has_value());  // nothing to remove is no error
}

TEST(Autostart, SwitchingFailsWithTheSystemsTextWhenTheFolderCannotBeUsed) {
    TempDir dir;
    TempDir::write_file(dir / "config/autostart", "a file where the folder should be");
    Autostart a(dir / "config/autostart/korvo-desktop.desktop", "/opt/k", "Korvo");
    auto enabled = a.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().find((dir / "config/autostart").string()), std::string::npos) << enabled.error();

    // An entry that is a folder cannot be removed as a file.
    fs::create_directories(dir / "other/korvo-desktop.desktop/inside");
    Autostart b(dir / "other/korvo-desktop.desktop", "/opt/k", "Korvo");
    EXPECT_TRUE(b.enabled().value());
    EXPECT_FALSE(b.disable().has_value());
}

TEST(Autostart, TheExecValueQuotesOnlyWhatItMustAndDoublesPercentSigns) {
    struct Row {
        std::string path, value;
    };
    for (const auto& row : {Row{"/opt/korvo/bin/korvo-desktop", "/opt/korvo/bin/korvo-desktop"},
                            Row{"/home/a b/k", "\"/home/a b/k\""},
                            Row{"/x/$HOME/`id`/\"q\"/\\/k", "\"/x/\\$HOME/\\`id\\`/\\\"q\\\"/\\\\/k\""},
                            Row{"/x/100%u/k", "/x/100%%u/k"}, Row{"/x/a b%/k", "\"/x/a b%%/k\""},
                            Row{"/x/ü-名字/k", "/x/ü-名字/k"}}) {
        EXPECT_EQ(exec_value(row.path), row.value) << row.path;
    }
}

// A session starts the entry through GIO's desktop-entry launcher, as session managers do; the
// program must start with no arguments whatever characters its path holds. (GIO cannot load an
// entry whose program path holds "%" in any spelling, so no row has one.)
TEST(Autostart, TheSessionStartsExactlyTheProgramWhateverItsPathHolds) {
    TempDir dir;
    for (std::string folder : {"plain", "with space", "quote\"d", "single'quote", "dollar$HOME", "back\\slash",
                               "tick`id`", "semi;colon&amp", "tilde~", "new\nline", "ü-名字"}) {
        SCOPED_TRACE(folder);
        fs::path program = dir / folder / "run";
        fs::path marker = dir / "started";
        fs::remove(marker);
        TempDir::write_file(program, "#!/bin/sh\nprintf '%s %s' \"$#\" \"$0\" > '" + marker.string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);

        fs::path entry = dir / "autostart/korvo-desktop.desktop";
        ASSERT_TRUE(Autostart(entry, program, "Korvo").enable().has_value());
        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr);
        g_autoptr(GError) err = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << err->message;
        for (int i = 0; i < 500 && read_file(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(marker), "0 " + program.string());
    }
}

TEST(Autostart, ForUserNamesThePackagesEntryAndTheRunningProgram) {
    auto a = Autostart::for_user("korvo-desktop", "Korvo");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->entry().filename(), "korvo-desktop.desktop");
    EXPECT_EQ(a->entry().parent_path().filename(), "autostart");
}

}  // namespace
}  // namespace korvo::ui
