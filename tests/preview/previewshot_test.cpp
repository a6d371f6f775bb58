// preview.capture's request parsing and the camera's steps, against a scripted stand-in for the
// window shell (the real webview is exercised by previewshot_gui.cpp).

#include "preview/previewshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace korvo::previewshot {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(RequestParse, ChecksThePortAndPathAndClampsTheRest) {
    struct Row {
        json params;
        std::string url_or_error;
        std::uint32_t width = 1280, height = 800;
        long settle_ms = 1500;
        bool ok = true;
    };
    const Row rows[] = {
        {{{"port", 3000}}, "http://localhost:3000/"},
        {{{"port", 80}}, "http://localhost:80/"},
        {{{"port", 65535}, {"path", "/a/b?x=1#top"}}, "http://localhost:65535/a/b?x=1#top"},
        {{{"port", 3000}, {"path", 7}}, "http://localhost:3000/"},
        {{{"port", 3000}, {"path", "/my page/é?q=a b#x#y"}}, "http://localhost:3000/my%20page/%C3%A9?q=a%20b#x%23y"},
        {{{"port", 3000}, {"path", "/ok%20already/100%"}}, "http://localhost:3000/ok%20already/100%25"},
        {{{"port", 3000}, {"path", "//evil.example/x"}}, "http://localhost:3000//evil.example/x"},
        {{{"port", 3000}, {"width", 100}, {"height", 5000}}, "http://localhost:3000/", 200, 3000},
        {{{"port", 3000}, {"width", -5}, {"height", 640.0}}, "http://localhost:3000/", 1280, 800},
        {{{"port", 3000}, {"width", "640"}, {"height", 480}}, "http://localhost:3000/", 1280, 480},
        {{{"port", 3000}, {"settle_ms", 20000}}, "http://localhost:3000/", 1280, 800, 10000},
        {{{"port", 3000}, {"settle_ms", 0}}, "http://localhost:3000/", 1280, 800, 0},
        {{{"port", 3000}, {"settle_ms", -1}}, "http://localhost:3000/", 1280, 800, 1500},
        {{{"port", 0}}, "port must be 1-65535", 0, 0, 0, false},
        {{{"port", 65536}}, "port must be 1-65535", 0, 0, 0, false},
        {{{"port", -80}}, "port must be 1-65535", 0, 0, 0, false},
        {{{"port", 80.5}}, "port must be 1-65535", 0, 0, 0, false},
        {{{"port", 80.0}}, "port must be 1-65535", 0, 0, 0, false},
        {{{"port", "80"}}, "port must be 1-65535", 0, 0, 0, false},
        {json::object(), "port must be 1-65535", 0, 0, 0, false},
        {json::array(), "port must be 1-65535", 0, 0, 0, false},
        {{{"port", 3000}, {"path", "index.html"}}, "path must start with /: index.html", 0, 0, 0, false},
        {{{"port", 3000}, {"path", ""}}, "path must start with /: ", 0, 0, 0, false},
    };
    for (const auto& r : rows) {
        auto got = Request::parse(r.params);
        if (!r.ok) {
            ASSERT_FALSE(got.has_value()) << r.params.dump();
            EXPECT_EQ(got.error(), r.url_or_error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << r.params.dump() << ": " << got.error();
        EXPECT_EQ(got->url, r.url_or_error) << r.params.dump();
        EXPECT_EQ(got->width, r.width) << r.params.dump();
        EXPECT_EQ(got->height, r.height) << r.params.dump();
        EXPECT_EQ(got->settle.count(), r.settle_ms) << r.params.dump();
    }
}

// ---- a scripted window shell -------------------------------------------------------------

// How the stand-in's page behaves when it is asked to load an address.
struct Page {
    std::vector<std::string> finished;  // load-finished addresses it reports, in order
    json record = json::array();        // what evaluating the record gives
    bool eval_fails = false;            // the evaluation reports an error
    bool eval_silent = false;           // the evaluation never answers
    bool snapshot_silent = false;       // the snapshot never answers
    std::string snapshot_error;         // the snapshot gives no image, with this text
};

struct Script {
    std::mutex mutex;
    std::map<std::string, Page> pages;
    std::vector<std::string> calls;
    std::optional<ViewSpec> spec;
    std::function<void(const std::string&)> on_load;
    std::string open_error;
    std::string resize_error;
    int opens = 0;
    int busy = 0, most_busy = 0;
    std::uint32_t width = 0, height = 0;
    std::chrono::milliseconds blank_delay{0};  // before the empty page reports its load
    std::atomic<int> blank_loads{0};           // loads the empty page reported
};

class FakeView : public View {
public:
    explicit FakeView(std::shared_ptr<Script> s) : s_(std::move(s)) {}

    Result<void> resize(std::uint32_t width, std::uint32_t height) override {
        std::lock_guard lock(s_->mutex);
        s_->calls.push_back(fmt::format("resize {}x{}", width, height));
        if (!s_->resize_error.empty()) return fail(s_->resize_error);
        s_->width = width;
        s_->height = height;
        return {};
    }
    Result<void> navigate(const std::string& url) override {
        std::vector<std::string> finished;
        {
            std::lock_guard lock(s_->mutex);
            s_->calls.push_back("navigate " + url);
            current_ = url;
            if (url == std::string(kBlank)) {
                finished = {url};
                --s_->busy;
            } else {
                finished = s_->pages[url].finished;
                s_->most_busy = std::max(s_->most_busy, ++s_->busy);
            }
        }
        // Pages report their loads from another thread, as the main loop does.
        std::thread([s = s_, on_load = s_->on_load, finished] {
            for (const auto& u : finished) {
                if (u == kBlank) {
                    std::this_thread::sleep_for(s->blank_delay);
                    ++s->blank_loads;
                }
                on_load(u);
            }
        }).detach();
        return {};
    }
    Result<void> evaluate(const std::string& script, std::function<void(Result<json>)> done) override {
        Page page;
        {
            std::lock_guard lock(s_->mutex);
            s_->calls.push_back("evaluate " + script);
            page = s_->pages[current_];
        }
        if (page.eval_silent) return {};
        if (page.eval_fails) done(fail("ReferenceError"));
        else done(page.record);
        return {};
    }
    Result<void> snapshot(std::function<void(Image, std::string)> done) override {
        Page page;
        std::uint32_t w = 0, h = 0;
        {
            std::lock_guard lock(s_->mutex);
            s_->calls.push_back("snapshot");
            page = s_->pages[current_];
            w = s_->width;
            h = s_->height;
        }
        if (page.snapshot_silent) return {};
        if (!page.snapshot_error.empty()) {
            done(nullptr, page.snapshot_error == "-" ? "" : page.snapshot_error);
            return {};
        }
        done(Image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h))), "");
        return {};
    }

private:
    std::shared_ptr<Script> s_;
    std::string current_;
};

class FakeShell : public Shell {
public:
    explicit FakeShell(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<View>> open(ViewSpec spec) override {
        std::lock_guard lock(s_->mutex);
        ++s_->opens;
        if (!s_->open_error.empty()) return fail(s_->open_error);
        s_->on_load = spec.on_load;
        s_->spec = std::move(spec);
        return std::make_unique<FakeView>(s_);
    }

private:
    std::shared_ptr<Script> s_;
};

constexpr Waits kShort{.load = 1000ms, .logs = 300ms, .snapshot = 300ms, .blank = 1000ms};

struct CameraTest : ::testing::Test {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Camera camera{kShort};
    std::atomic<int> script_asks{0};

    void attach(std::optional<std::string> console = "/* console */") {
        camera.attach(std::make_shared<FakeShell>(script), [this, console] {
            ++script_asks;
            return console;
        });
    }
    Page& page(const std::string& url) { return script->pages[url]; }
    static json request(json extra = json::object()) {
        json p = {{"port", 5173}, {"path", "/app"}, {"settle_ms", 0}, {"width", 640}, {"height", 480}};
        p.update(extra);
        return p;
    }
};

const std::string kUrl = "http://localhost:5173/app";

TEST_F(CameraTest, AnswersThatTheDesktopIsNotReadyUntilAttached) {
    auto r = camera.capture(request());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "桌面端还没启动好, 过一会儿再拍");
    attach();
    page(kUrl).finished = {kUrl};
    EXPECT_EQ(camera.capture(request()).value()["captured"], true);
    // A second attach is ignored: the first shell stays.
    auto other = std::make_shared<Script>();
    camera.attach(std::make_shared<FakeShell>(other), {});
    EXPECT_EQ(camera.capture(request()).value()["captured"], true);
    EXPECT_EQ(other->opens, 0);
}

TEST_F(CameraTest, CapturesTheLoadedPageWithItsConsoleRecordAndReturnsToABlankPage) {
    attach("console.log = () => {};");
    page(kUrl).finished = {"about:blank", "http://localhost:5173/app/redirected"};
    page(kUrl).record = {"log: hello", "error: boom"};
    auto r = camera.capture(request());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["captured"], true);
    EXPECT_EQ((*r)["url"], "http://localhost:5173/app/redirected");
    EXPECT_EQ((*r)["logs"], json({"log: hello", "error: boom"}));
    EXPECT_EQ((*r)["width"], 640);
    EXPECT_EQ((*r)["height"], 480);
    auto png = base64::decode((*r)["png_b64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(r->size(), 6u);

    // The window: made once, hidden, with the record reset ahead of the console script.
    ASSERT_TRUE(script->spec.has_value());
    EXPECT_EQ(script->spec->label, "preview-shot");
    EXPECT_EQ(script->spec->url, "about:blank");
    EXPECT_EQ(script->spec->script, "window.__korvoConsoleRecord = [];\nconsole.log = () => {};");
    EXPECT_EQ(script->calls,
              (std::vector<std::string>{"resize 640x480", "navigate " + kUrl,
                                        "evaluate window.__korvoConsoleRecord || []", "snapshot",
                                        "navigate about:blank"}));
}

TEST_F(CameraTest, TheConsoleRecordIsDecidedOnceWhenTheWindowIsMade) {
    attach(std::nullopt);
    page(kUrl).finished = {kUrl};
    for (int i = 0; i < 2; ++i) {
        auto r = camera.capture(request());
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE((*r)["logs"].is_null());
    }
    EXPECT_EQ(script_asks.load(), 1);
    EXPECT_EQ(script->opens, 1);
    EXPECT_FALSE(script->spec->script.has_value());
    // Without a record the shell still answers dialogs but writes them nowhere.
    EXPECT_FALSE(script->spec->on_dialog);
}

TEST_F(CameraTest, ARecordThatIsNotAnArrayOfTextsGivesNoMessages) {
    attach();
    struct Row {
        json record;
        bool fails;
        json logs;
    };
    const Row rows[] = {
        {json::array(), false, json::array()},
        {{"a", "b"}, false, {"a", "b"}},
        {{"a", 1}, false, json::array()},
        {{{"level", "log"}}, false, json::array()},
        {"text", false, json::array()},
        {nullptr, false, json::array()},
        {json::array(), true, json::array()},
    };
    page(kUrl).finished = {kUrl};
    for (const auto& row : rows) {
        page(kUrl).record = row.record;
        page(kUrl).eval_fails = row.fails;
        auto r = camera.capture(request());
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["captured"], true);
        EXPECT_EQ((*r)["logs"], row.logs) << row.record.dump();
    }
}

TEST_F(CameraTest, FailedStepsAreAnsweredAsFailedCapturesAndTheWindowStillGoesBlank) {
    attach();
    struct Row {
        std::function<void(CameraTest&)> arrange;
        std::string error;
    };
    const Row rows[] = {
        {[](CameraTest& t) { t.script->resize_error = "too big"; }, "调不了网页窗口大小: too big"},
        {[](CameraTest&) {}, "http://localhost:5173/app 等了 1 秒没加载完"},
        {[](CameraTest& t) { t.page(kUrl).finished = {"about:blank"}; }, "http://localhost:5173/app 等了 1 秒没加载完"},
        {[](CameraTest& t) {
             t.page(kUrl).finished = {kUrl};
             t.page(kUrl).eval_silent = true;
         },
         "读页面报错超时"},
        {[](CameraTest& t) {
             t.page(kUrl).finished = {kUrl};
             t.page(kUrl).snapshot_silent = true;
         },
         "拍图超时"},
        {[](CameraTest& t) {
             t.page(kUrl).finished = {kUrl};
             t.page(kUrl).snapshot_error = "the view is not drawn";
         },
         "拍图失败: the view is not drawn"},
        {[](CameraTest& t) {
             t.page(kUrl).finished = {kUrl};
             t.page(kUrl).snapshot_error = "-";
         },
         "拍图失败"},
    };
    for (const auto& row : rows) {
        script->pages.clear();
        script->resize_error.clear();
        script->calls.clear();
        row.arrange(*this);
        auto r = camera.capture(request());
        ASSERT_TRUE(r.has_value()) << row.error << ": " << r.error();
        EXPECT_EQ(*r, json({{"captured", false}, {"error", row.error}}));
        ASSERT_FALSE(script->calls.empty());
        EXPECT_EQ(script->calls.back(), "navigate about:blank") << row.error;
    }
}

TEST_F(CameraTest, AWindowThatCannotBeMadeIsTriedAgainByTheNextCapture) {
    attach();
    script->open_error = "no display";
    EXPECT_EQ(camera.capture(request()).value(), json({{"captured", false}, {"error", "开不了网页窗口: no display"}}));
    // Parameter errors come before any window.
    EXPECT_EQ(camera.capture({{"port", 0}}).error(), "port must be 1-65535");
    EXPECT_EQ(script->opens, 1);
    script->open_error.clear();
    page(kUrl).finished = {kUrl};
    EXPECT_EQ(camera.capture(request()).value()["captured"], true);
    EXPECT_EQ(script->opens, 2);
}

TEST_F(CameraTest, LoadsLeftFromEarlierPagesAreDroppedBeforeTheNextCapture) {
    attach();
    // The first page reports its load twice, the second time after the capture took the first.
    page(kUrl).finished = {kUrl, kUrl + "?late"};
    EXPECT_EQ(camera.capture(request()).value()["url"], kUrl);
    const std::string other = "http://localhost:5173/other";
    page(other).finished = {other};
    std::this_thread::sleep_for(50ms);  // the late report has arrived by now
    EXPECT_EQ(camera.capture(request({{"path", "/other"}})).value()["url"], other);
}

// A capture is answered only once the empty page after it has loaded, so that the next capture
// never meets a navigation to it still under way.
TEST_F(CameraTest, ACaptureEndsOnlyOnceTheEmptyPageHasLoaded) {
    attach();
    page(kUrl).finished = {kUrl};
    script->blank_delay = 200ms;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(camera.capture(request()).has_value());
        EXPECT_EQ(script->blank_loads, i);
    }
}

TEST_F(CameraTest, CapturesSentAtOnceRunOneAfterTheOther) {
    attach();
    page(kUrl).finished = {kUrl};
    std::vector<std::future<Reply>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(std::async(std::launch::async, [&] { return camera.capture(request({{"settle_ms", 50}})); }));
    for (auto& f : running) EXPECT_EQ(f.get().value()["captured"], true);
    EXPECT_EQ(script->most_busy, 1);
}

TEST(PlatformPng, TurnsTheImageOrItsAbsenceIntoPngOrTheFixedTexts) {
    auto ok = platform::png(Image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 30, 20)), "");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->size.width, 30u);
    EXPECT_EQ(ok->size.height, 20u);
    EXPECT_EQ(platform::png(nullptr, "").error(), "拍图失败");
    EXPECT_EQ(platform::png(nullptr, "gone").error(), "拍图失败: gone");
    // A surface in an error state cannot become a bitmap.
    EXPECT_EQ(platform::png(Image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, -1, 5)), "").error(), "图转不出来");
}

}  // namespace
}  // namespace korvo::previewshot
