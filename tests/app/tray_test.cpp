// The tray's actions that need no display: opening the workspace folder and bringing start at
// login in line with the setting.

#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "support/recorder.hpp"
#include "support/tempdir.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::read_file;

class Opened : public ui::Opener {
public:
    Result<void> open_url(const std::string& url) override {
        urls.push_back(url);
        if (refuse) return fail("no handler for folders");
        return {};
    }
    Result<void> reveal(const std::string&) override { return fail("not used"); }
    std::vector<std::string> urls;
    bool refuse = false;
};

TEST(OpenWorkspace, CreatesAMissingRootWithItsParentsAndOpensIt) {
    TempDir dir;
    Opened opener;
    fs::path root = dir / "a/b/workspace";
    ASSERT_TRUE(tray::open_workspace(opener, root).has_value());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(opener.urls, std::vector<std::string>{"file://" + root.string()});
    // An existing root is opened as it is.
    TempDir::write_file(root / "app/notes.txt", "kept");
    ASSERT_TRUE(tray::open_workspace(opener, root).has_value());
    EXPECT_EQ(read_file(root / "app/notes.txt"), "kept");
    EXPECT_EQ(opener.urls.size(), 2u);
}

TEST(OpenWorkspace, TheFirstFailingStepIsTheResult) {
    TempDir dir;
    TempDir::write_file(dir / "file", "x");
    Opened opener;
    auto blocked = tray::open_workspace(opener, dir / "file/workspace");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find((dir / "file/workspace").string()), std::string::npos) << blocked.error();
    EXPECT_TRUE(opener.urls.empty());

    opener.refuse = true;
    auto refused = tray::open_workspace(opener, dir / "ws");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no handler for folders");
}

class ApplyAutostart : public ::testing::Test {
protected:
    json activity() const { return hub_.recent_activity(); }
    TempDir dir_;
    fs::path entry_ = dir_ / "config/autostart/korvo-desktop.desktop";
    ui::Autostart autostart_{entry_, "/opt/korvo/bin/korvo-desktop", "Korvo"};
    state::Hub hub_{std::make_shared<testing::RecordingEvents>(), json::object(), dir_.path(), nullptr};
};

TEST_F(ApplyAutostart, SwitchesOnlyWhenTheStateDiffersAndLogsNothingWhenItSucceeds) {
    const std::string custom = "[Desktop Entry]\nType=Application\nExec=/somewhere/else\n";
    struct Row {
        std::optional<std::string> before;  // the entry's content, if any
        bool wanted;
        std::optional<std::string> after;  // nullopt: no entry; "written": our entry
    };
    const std::string hidden = custom + "Hidden=true\n";
    for (const auto& row : {Row{std::nullopt, true, "written"}, Row{custom, true, custom},
                            Row{hidden, true, "written"}, Row{custom, false, std::nullopt},
                            Row{std::nullopt, false, std::nullopt}, Row{hidden, false, hidden}}) {
        SCOPED_TRACE(::testing::Message() << (row.before ? *row.before : "(none)") << " wanted " << row.wanted);
        fs::remove(entry_);
        if (row.before) TempDir::write_file(entry_, *row.before);
        apply_autostart(autostart_, hub_, row.wanted);
        if (!row.after) {
            EXPECT_FALSE(fs::exists(entry_));
        } else if (*row.after == "written") {
            EXPECT_NE(read_file(entry_).find("Exec=/opt/korvo/bin/korvo-desktop\n"), std::string::npos);
        } else {
            EXPECT_EQ(read_file(entry_), *row.after);  // untouched
        }
        EXPECT_EQ(autostart_.enabled().value(), row.wanted);
    }
    EXPECT_EQ(activity(), json::array());
}

TEST_F(ApplyAutostart, AFailureIsAWarningTaggedAutostart) {
    TempDir::write_file(dir_ / "config/autostart", "a file where the folder should be");
    apply_autostart(autostart_, hub_, true);
    auto log = activity();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["level"], "warn");
    EXPECT_EQ(log[0]["method"], "autostart");
    EXPECT_NE(log[0]["detail"].get<std::string>().find("config/autostart"), std::string::npos) << log[0];
    // Already off: nothing to switch, nothing more in the log.
    apply_autostart(autostart_, hub_, false);
    EXPECT_EQ(activity().size(), 1u);
}

}  // namespace
}  // namespace korvo
