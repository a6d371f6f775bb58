// window.capture of real X11 windows: each test runs its own X server (and, where it says so, a
// window manager) and its own copy of a small X program, so that it sees only its own windows.

#include "preview/wincapture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/handle.hpp"
#include "support/tempdir.hpp"
#include "pixels.hpp"
#include "xserver.hpp"

namespace korvo::wincapture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::TempDir;
using testing::WindowManager;
using testing::XServer;
using testing::XSetup;
using namespace std::chrono_literals;

// A copy of the X program at a path of this test's own, so that no other test's run of it
// counts as a process of the target.
struct Program {
    TempDir dir;
    fs::path exe;

    explicit Program(const std::string& rel = "bin/xwindow") : exe(dir / rel) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(KORVO_XWINDOW, exe);
    }

    Child run(std::vector<std::string> windows) {
        windows.insert(windows.begin(), exe.string());
        Child child(windows);
        auto ready = child.line();
        if (!ready.starts_with("ready")) throw std::runtime_error("the X program did not get ready: " + ready);
        return child;
    }
};

json capture_path(const fs::path& path) {
    auto r = capture({{"path", path.string()}});
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// A window manager may still be taking a new window in: the capture is asked again for a while,
// until it captures a window or, when `title` is given, that window (a window manager that is
// still placing or sizing the later of two windows may hand out the earlier one for a moment;
// once both are settled the answer no longer changes).
json capture_settled(const fs::path& path, const std::string& title = {}) {
    json r;
    for (int i = 0; i < 100; ++i) {
        r = capture_path(path);
        if (title.empty() ? r["captured"] == true || r.value("reason", "") != "no_window"
                          : r.value("title", "") == title)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
}

// Both ways of reading a window's pixels: from its Composite pixmap, and straight from the
// screen where the server has no Composite extension.
class WindowCapture : public ::testing::TestWithParam<XSetup> {};

TEST_P(WindowCapture, CapturesTheClientWindowsOwnPixelsWithItsTitleAndSize) {
    XServer x(GetParam());
    Program program;
    auto child = program.run({"320:200:3366cc:fallback:预览窗口 ✓"});
    auto r = capture_settled(program.exe);
    ASSERT_EQ(r["captured"], true) << r.dump();
    EXPECT_EQ(r["title"], "预览窗口 ✓");
    EXPECT_EQ(r["width"], 320);
    EXPECT_EQ(r["height"], 200);
    auto png = base64::decode(r["png_b64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    // Every corner is the window's own colour: no frame or title bar of a window manager.
    auto px = testing::decode_png(*png);
    ASSERT_EQ(px.width, 320);
    ASSERT_EQ(px.height, 200);
    for (auto [cx, cy] : {std::pair{0, 0}, {319, 0}, {0, 199}, {319, 199}, {160, 100}})
        EXPECT_EQ(px.at(cx, cy), 0x3366ccu) << cx << "," << cy;
}

TEST_P(WindowCapture, TakesTheLargestWindowOfAtLeastFiftyPixelsAndTheLaterOneOnEqualAreas) {
    struct Row {
        std::vector<std::string> windows;
        std::string title;  // empty: no window qualifies
    };
    const Row rows[] = {
        {{"200:100:ff0000:first", "100:200:00ff00:second"}, "second"},
        {{"100:200:00ff00:second", "200:100:ff0000:first"}, "first"},
        {{"49:300:ff0000:narrow", "300:49:00ff00:low"}, ""},
        {{"49:300:ff0000:narrow", "50:50:0000ff:square"}, "square"},
        {{"300:300:ff0000:big", "120:120:0000ff:small"}, "big"},
    };
    XServer x(GetParam());
    for (const auto& row : rows) {
        Program program;
        auto child = program.run(row.windows);
        auto r = row.title.empty() ? capture_path(program.exe) : capture_settled(program.exe, row.title);
        if (row.title.empty()) {
            EXPECT_EQ(r, json({{"captured", false}, {"reason", "no_window"}})) << row.windows[0];
        } else {
            EXPECT_EQ(r["captured"], true) << r.dump();
            EXPECT_EQ(r["title"], row.title);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowCapture,
                         ::testing::Values(XSetup{}, XSetup{.manager = WindowManager::Openbox},
                                           XSetup{.composite = false},
                                           XSetup{.manager = WindowManager::Openbox, .composite = false}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.manager == WindowManager::None ? "Bare" : "Openbox";
                             return param_info.param.composite ? name : name + "WithoutComposite";
                         });

TEST(WindowCaptureTitles, FallBackToWmNameAndDecodeItsLatin1) {
    XServer x;
    Program program;
    auto child = program.run({"200:200:808080:Caf\xe9 cr\xe8me"});
    auto r = capture_path(program.exe);
    ASSERT_EQ(r["captured"], true) << r.dump();
    EXPECT_EQ(r["title"], "Café crème");
}

TEST(WindowCaptureMinimised, AProgramWhoseOnlyWindowIsMinimisedHasNoWindow) {
    XServer x({.manager = WindowManager::Openbox});
    Program program;
    auto child = program.run({"--iconic", "300:300:ff0000:hidden"});
    // The window manager has taken the window in once it lists it.
    auto r = capture_path(program.exe);
    for (int i = 0; i < 50 && r.value("reason", "") == "not_running"; ++i) r = capture_path(program.exe);
    EXPECT_EQ(r, json({{"captured", false}, {"reason", "no_window"}}));
}

TEST(WindowCaptureFolders, AFolderWithTheAppExtensionInAnyCaseNamesTheProgramInside) {
    XServer x;
    Program program("Tool.APP/bin/xwindow");
    auto child = program.run({"240:160:00aa00:tool"});
    auto r = capture_path(program.dir / "Tool.APP");
    ASSERT_EQ(r["captured"], true) << r.dump();
    EXPECT_EQ(r["title"], "tool");
    // The program's own folder is a plain folder.
    EXPECT_EQ(capture_path(program.dir / "Tool.APP/bin"), json({{"captured", false}, {"reason", "not_a_program"}}));
}

// A display that takes connections and never answers: a listener on the X11 port of display
// 127.0.0.1:N on which nobody accepts (the kernel completes every connection, and Xlib waits for
// the server's greeting for ever).
class DeadDisplay {
public:
    DeadDisplay() {
        for (int n = 90; n < 400 && !listener_; ++n) {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 16) != 0)
                continue;
            listener_ = std::move(fd);
            name_ = "127.0.0.1:" + std::to_string(n);
        }
        if (!listener_) throw std::runtime_error("no free X11 port for a display that never answers");
    }
    const std::string& name() const { return name_; }
    // Closing the listener resets the connections still in its queue: their clients see an error.
    void close() { listener_.reset(); }

private:
    Fd listener_;
    std::string name_;
};

// The capture's reply, or nothing when it has not come within `wait` (its thread is then left
// behind, so that a capture that never ends fails the test instead of hanging it).
std::optional<Reply> capture_within(const fs::path& path, Options options, std::chrono::seconds wait) {
    auto reply = std::make_shared<std::promise<Reply>>();
    auto got = reply->get_future();
    std::thread([reply, path, options] { reply->set_value(capture({{"path", path.string()}}, options)); }).detach();
    if (got.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return got.get();
}

TEST(WindowCaptureLimit, ADisplayThatNeverAnswersFailsTheCaptureInTimeAndLeavesLaterOnesWorking) {
    XServer x;
    Program program;
    auto child = program.run({"320:200:3366cc:alive"});
    DeadDisplay dead;
    ::setenv("DISPLAY", dead.name().c_str(), 1);

    auto first = capture_within(program.exe, {.limit = std::chrono::milliseconds(500)}, 10s);
    ASSERT_TRUE(first) << "the capture did not end at its limit";
    ASSERT_TRUE(first->has_value()) << first->error();
    EXPECT_EQ(**first, failed("the X11 display did not answer within 500 ms"));
    // While the dead display holds the capture's thread, a later capture fails at once, however
    // long its own limit.
    auto second = capture_within(program.exe, {.limit = std::chrono::minutes(5)}, 10s);
    ASSERT_TRUE(second) << "a capture waited for the dead display";
    ASSERT_TRUE(second->has_value()) << second->error();
    EXPECT_EQ(**second, failed(kStillWaiting));

    // The dead display goes away, which gives the thread back; captures on a live display work.
    dead.close();
    ::setenv("DISPLAY", x.display().c_str(), 1);
    json r = json::object();
    for (int i = 0; i < 100 && r.value("captured", false) != true; ++i, std::this_thread::sleep_for(50ms))
        r = capture_path(program.exe);
    EXPECT_EQ(r["captured"], true) << r.dump();
    EXPECT_EQ(r["title"], "alive");
}

TEST(WindowCapturePermission, ReadsTrueWithADisplayAndOpeningSettingsIsANoOp) {
    XServer x;
    EXPECT_EQ(screen_permission_get(), json(true));
    EXPECT_EQ(screen_permission_open(), json(nullptr));
}

}  // namespace
}  // namespace korvo::wincapture
