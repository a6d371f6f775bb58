// preview.capture through the real window shell: pages of a loopback HTTP server loaded in the
// hidden offscreen webview, with and without the console script.

#include "preview/previewshot.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "link/rpc.hpp"
#include "pixels.hpp"
#include "serve/host.hpp"
#include "serve/router.hpp"
#include "support/tempdir.hpp"
#include "tests/ui/harness.hpp"
#include "ui/camera.hpp"

namespace korvo::previewshot {
namespace {

using nlohmann::json;
using testing::PageServer;
using testing::Shell;

// Keeps what the page writes to its console in the record, one "level: text" entry per call.
constexpr std::string_view kConsoleScript = R"JS(
(() => {
  const record = window.__korvoConsoleRecord;
  for (const level of ["log", "warn", "error"]) {
    const original = console[level];
    console[level] = (...args) => { record.push(level + ": " + args.join(" ")); original.apply(console, args); };
  }
})();
)JS";

// A page filled with one colour that logs two messages while it loads.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; height: 100%; background: rgb(255, 0, 0); overflow: hidden; }
</style></head><body><script>console.log("hello", 42); console.error("boom");</script></body></html>)";

// The picture of a reply, with the colour at its centre.
testing::Pixels picture(const json& reply) {
    auto bytes = base64::decode(reply["png_b64"].get<std::string>());
    return bytes ? testing::decode_png(*bytes) : testing::Pixels{};
}

struct CameraGui : ::testing::Test {
    Shell shell;
    PageServer& server = shell.server();
    std::unique_ptr<Camera> camera = std::make_unique<Camera>();

    void attach(std::optional<std::string> console) {
        camera->attach(ui::camera_shell(shell.app()), [console] { return console; });
    }

    // Runs a capture on another thread, as the blocking pool does, while this thread runs the
    // main loop.
    Reply capture(json params) {
        auto running = std::async(std::launch::async, [&] { return camera->capture(params); });
        Shell::pump_until([&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(120));
        return running.get();
    }

    ~CameraGui() override {
        // The camera's window belongs to the application, which goes after the camera.
        camera.reset();
    }
};

TEST_F(CameraGui, CapturesALocalPageWithItsConsoleMessagesAtTheRequestedSize) {
    server.put("/app", std::string(kPage));
    attach(std::string(kConsoleScript));
    auto r = capture({{"port", server.port()}, {"path", "/app"}, {"width", 640}, {"height", 360}, {"settle_ms", 0}});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ((*r)["captured"], true) << r->dump();
    EXPECT_EQ((*r)["url"], fmt::format("http://localhost:{}/app", server.port()));
    EXPECT_EQ((*r)["logs"], json({"log: hello 42", "error: boom"}));
    EXPECT_EQ((*r)["width"], 640);
    EXPECT_EQ((*r)["height"], 360);
    auto px = picture(*r);
    EXPECT_EQ(px.width, 640);
    EXPECT_EQ(px.height, 360);
    EXPECT_EQ(px.at(px.width / 2, px.height / 2), 0xff0000u);
    // Between captures the hidden window shows an empty page.
    auto* w = shell.app().window("preview-shot");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(Shell::pump_until([&] { return w->url() == "about:blank"; }, std::chrono::seconds(10)));
    // It is an offscreen window of fixed size: never on the screen, never resized by anyone.
    EXPECT_TRUE(GTK_IS_OFFSCREEN_WINDOW(w->native()));
    EXPECT_FALSE(w->resizable());
}

TEST_F(CameraGui, WithoutTheConsoleScriptThereAreNoLogsAndSizesAreClamped) {
    server.put("/", std::string(kPage));
    attach(std::nullopt);
    struct Row {
        json size;
        int width, height;
    };
    const Row rows[] = {
        {{{"width", 100}, {"height", 5000}}, 200, 3000},
        {{{"width", 3500}, {"height", -1}}, 3000, 800},
        {{{"width", 1024}, {"height", 200}}, 1024, 200},
    };
    for (const auto& row : rows) {
        // A little settling, so that a freshly resized view has painted its page.
        json params = {{"port", server.port()}, {"settle_ms", 300}};
        params.update(row.size);
        auto r = capture(params);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ((*r)["captured"], true) << r->dump();
        EXPECT_TRUE((*r)["logs"].is_null());
        EXPECT_EQ((*r)["width"], row.width) << row.size.dump();
        EXPECT_EQ((*r)["height"], row.height) << row.size.dump();
        auto px = picture(*r);
        EXPECT_EQ(px.width, row.width);
        EXPECT_EQ(px.height, row.height);
        EXPECT_EQ(px.at(px.width / 2, px.height / 2), 0xff0000u);
    }
}

TEST_F(CameraGui, ThePlatformRequestReachesTheHostsCameraThroughTheDispatcher) {
    testing::TempDir dir;
    host::Host host(runtime::Runtime(dir / "runtime"), dir / "bin");
    json params = {{"port", server.port()}, {"path", "/page"}, {"settle_ms", 0}};
    auto early = rpc::handle("preview.capture", params, dir / "ws", host, nullptr);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "桌面端还没启动好, 过一会儿再拍");

    server.put("/page", "<html><body>page</body></html>");
    host.camera.attach(ui::camera_shell(shell.app()));
    auto running = std::async(std::launch::async, [&] { return rpc::handle("preview.capture", params, dir / "ws", host, nullptr); });
    Shell::pump_until([&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = running.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["captured"], true) << r->dump();
    EXPECT_TRUE((*r)["logs"].is_null());
}

TEST_F(CameraGui, APageThatOpensWindowsOpensNothing) {
    server.put("/", "<html><body><script>window.open('https://example.invalid/'); "
                    "console.log('opened');</script></body></html>");
    attach(std::string(kConsoleScript));
    auto r = capture({{"port", server.port()}, {"settle_ms", 200}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["captured"], true);
    EXPECT_EQ((*r)["logs"], json({"log: opened"}));
    EXPECT_TRUE(shell.opener().urls.empty());
    EXPECT_EQ(shell.app().window("preview-shot") != nullptr, true);
}

// Pages that open script dialogs, and what the page made of the answers: green when a
// confirmation was refused and a prompt got null, red otherwise.
constexpr std::string_view kDialogsAtLoad =
    R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: rgb(0, 0, 255); overflow: hidden; }
</style></head><body><script>
alert("你好 \"引号\"\n第二行");
const answers = JSON.stringify([confirm("继续吗?"), prompt("名字?", "默认")]);
console.log("answers", answers);
document.body.style.background = answers === "[false,null]" ? "rgb(0, 255, 0)" : "rgb(255, 0, 0)";
</script></body></html>)HTML";

constexpr std::string_view kDialogAfterLoad =
    R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: rgb(0, 0, 255); overflow: hidden; }
</style></head><body><script>
addEventListener("load", () => setTimeout(() => {
  const answer = confirm("later?");
  console.log("later", String(answer));
  document.body.style.background = answer === false ? "rgb(0, 255, 0)" : "rgb(255, 0, 0)";
}, 200));
</script></body></html>)HTML";

// A page that asks before it is left, as the window does after every capture: a window that
// stayed would never show another page.
constexpr std::string_view kAsksBeforeLeaving = R"HTML(<!DOCTYPE html><html><head><style>
html, body { margin: 0; height: 100%; background: rgb(0, 0, 255); overflow: hidden; }
</style></head><body><script>
addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = "stay"; });
</script></body></html>)HTML";

TEST_F(CameraGui, ScriptDialogsAreDismissedAndRecordedAndLaterCapturesWork) {
    server.put("/at-load", std::string(kDialogsAtLoad));
    server.put("/after-load", std::string(kDialogAfterLoad));
    server.put("/asks-before-leaving", std::string(kAsksBeforeLeaving));
    server.put("/plain", std::string(kPage));
    attach(std::string(kConsoleScript));
    struct Row {
        std::string path;
        int settle_ms;
        json logs;
        std::uint32_t centre;
    };
    // A dialog's line enters the record once the script that opened it has run on.
    const Row rows[] = {
        {"/at-load",
         0,
         {"log: answers [false,null]", "alert: 你好 \"引号\"\n第二行", "confirm: 继续吗?",
          "prompt: 名字?"},
         0x00ff00u},
        {"/after-load", 1500, {"log: later false", "confirm: later?"}, 0x00ff00u},
        {"/asks-before-leaving", 0, json::array(), 0x0000ffu},
        {"/plain", 0, {"log: hello 42", "error: boom"}, 0xff0000u},
    };
    for (const auto& row : rows) {
        auto r =
            capture({{"port", server.port()}, {"path", row.path}, {"settle_ms", row.settle_ms}});
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ((*r)["captured"], true) << row.path << " " << r->dump();
        EXPECT_EQ((*r)["logs"], row.logs) << row.path;
        auto px = picture(*r);
        EXPECT_EQ(px.at(px.width / 2, px.height / 2), row.centre) << row.path;
    }
}

// A server that takes connections and never answers: its pages never finish loading.
struct Silent {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Silent() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Silent() { ::close(fd); }
};

TEST_F(CameraGui, SlowAPageThatNeverLoadsIsGivenUpAfterThirtySecondsAndTheNextCaptureWorks) {
    Silent silent;
    server.put("/", std::string(kPage));
    attach(std::string(kConsoleScript));
    auto started = std::chrono::steady_clock::now();
    auto r = capture({{"port", silent.port}, {"path", "/never"}, {"settle_ms", 5000}});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json({{"captured", false},
                        {"error", fmt::format("http://localhost:{}/never 等了 30 秒没加载完", silent.port)}}));
    // No settle time is spent on a page that did not load.
    EXPECT_LT(waited, std::chrono::seconds(34));
    auto next = capture({{"port", server.port()}, {"settle_ms", 0}});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)["captured"], true) << next->dump();
    EXPECT_EQ((*next)["url"], fmt::format("http://localhost:{}/", server.port()));
    EXPECT_EQ((*next)["logs"], json({"log: hello 42", "error: boom"}));
}

}  // namespace
}  // namespace korvo::previewshot
