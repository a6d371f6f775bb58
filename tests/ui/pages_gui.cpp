// Built-in pages, initialisation scripts, new windows, events, snapshots and the application's
// life cycle, through real pages in real webviews.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/ui/harness.hpp"
#include "ui/dispatch.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;
using ::testing::UnorderedElementsAre;

// Waits until an expression is true in the page.
bool wait_for(Shell& shell, ui::Window* w, const std::string& expr) {
    return Shell::pump_until([&] {
        auto r = shell.run(w, "return !!(" + expr + ");");
        return r && *r == true;
    });
}

TEST(BuiltinPages, ThePolicyRunsTheTablesOwnScriptAndBlocksUnhashedInlineScriptsAndForeignFetches) {
    PageServer probe;
    probe.put("/probe", "{}", "application/json");
    const std::string hashed_inline = "window.hashedInlineRan = true;";
    const std::string js = fmt::format(
        "window.moduleRan = true;\n"
        "window.fetchBlocked = fetch('{}/probe').then(() => false, () => true);\n",
        probe.origin());
    auto context = appconfig::make_app_context();
    assets::AssetTable table;
    table.add("/index.html", fmt::format("<!DOCTYPE html><html><head>"
                                         "<script>window.inlineRan = true;</script>"
                                         "<script>{}</script>"
                                         "<script type=\"module\" src=\"/assets/app.js\"></script>"
                                         "</head><body><p>page</p></body></html>",
                                         hashed_inline));
    table.add("/assets/app.js", js);
    table.add_script_hash(assets::sha256_source(js));
    table.add_page_hash("/index.html", assets::sha256_source(hashed_inline));
    context.assets = std::move(table);
    Shell shell(std::move(context));

    auto* w = shell.open("main", "korvo://localhost/");
    ASSERT_TRUE(wait_for(shell, w, "window.moduleRan"));
    auto r = shell.run(w, R"JS(
        return {
          inline: window.inlineRan === true,
          hashedInline: window.hashedInlineRan === true,
          fetchBlocked: await window.fetchBlocked,
          bridge: await window.__KORVO__.invoke("retry_connect", {}),
        };)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"inline", false}, {"hashedInline", true}, {"fetchBlocked", true},
                        {"bridge", {{"ran", "retry_connect"}}}}));
    EXPECT_EQ(probe.hits("/probe"), 0);

    // The same fetch from a page without our policy reaches the server: the block above is the
    // policy's, not the engine's cross-origin rules.
    shell.server().put("/plain.html", "<!doctype html><p>plain</p>");
    auto* plain = shell.open("other", shell.server().origin() + "/plain.html");
    auto control = shell.run(plain, fmt::format("return await fetch('{}/probe').then(r => r.status);", probe.origin()));
    ASSERT_TRUE(control.has_value()) << control.error();
    EXPECT_EQ(*control, 200);
    EXPECT_EQ(probe.hits("/probe"), 1);
}

TEST(BuiltinPages, UnknownPathsFallBackToTheOfflinePage) {
    Shell shell;
    const std::string product = shell.app().context().product_name;
    for (const char* path : {"korvo://localhost/", "korvo://localhost/index.html", "korvo://localhost/no/such/page"}) {
        SCOPED_TRACE(path);
        auto* w = shell.open("main", path);
        auto r = shell.run(w, "return [document.title, document.querySelector('h1').textContent];");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, (json{product, "无法连接到云端"}));
        shell.app().destroy_window("main");
    }
}

TEST(InitScripts, RunInTheFramesTheyWereAskedForAndNoOthers) {
    Shell shell;
    shell.server().put("/child.html", "<!doctype html><p>child</p>");
    shell.server().put("/top.html", "<!doctype html><iframe src=\"/child.html\"></iframe>");
    ui::WindowOptions opts;
    opts.scripts = {{"window.topOnly = (window.topOnly || 0) + 1;", ui::Frames::Top},
                    {"window.everywhere = (window.everywhere || 0) + 1;", ui::Frames::All}};
    auto* w = shell.open("main", shell.server().origin() + "/top.html", std::move(opts));
    auto r = shell.run(w, R"JS(
        const f = frames[0];
        return [window.topOnly ?? null, window.everywhere ?? null, typeof window.__KORVO__,
                f.topOnly ?? null, f.everywhere ?? null, typeof f.__KORVO__];)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{1, 1, "object", nullptr, 1, "undefined"}));
}

TEST(NewWindows, OpenNothingAndHandOnlyWebAddressesToTheOpener) {
    Shell shell;
    shell.server().put("/page.html",
                       "<!doctype html><a id=\"blank\" target=\"_blank\" href=\"https://example.invalid/link\">x</a>"
                       "<a id=\"file\" target=\"_blank\" href=\"file:///etc/passwd\">y</a>");
    auto* w = shell.open("main", shell.server().origin() + "/page.html");
    auto r = shell.run(w, R"JS(
        const got = [
          window.open("https://example.invalid/open"),
          window.open("http://example.invalid/plain"),
          window.open("mailto:team@korvo.example"),
          window.open("file:///etc/hostname"),
        ];
        document.getElementById("blank").click();
        document.getElementById("file").click();
        return got.map(x => x === null);)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{true, true, true, true}));
    Shell::pump_until([&] { return shell.opener().urls.size() >= 3; }, std::chrono::seconds(5));
    Shell::pump_for(std::chrono::milliseconds(200));
    EXPECT_THAT(shell.opener().urls, UnorderedElementsAre("https://example.invalid/open", "http://example.invalid/plain",
                                                          "https://example.invalid/link"));
    EXPECT_EQ(shell.app().window("main"), w);
    EXPECT_EQ(w->url(), shell.server().origin() + "/page.html");
}

TEST(Events, ReachListeningPagesAsEventAndPayloadFromAnyThread) {
    Shell shell;
    shell.grant_web_origin();
    shell.server().put("/chat/code", "<!doctype html><title>app</title>");
    auto* main = shell.open("main", shell.server().origin() + "/chat/code");
    auto* other = shell.open("preview", shell.server().origin() + "/chat/code");
    auto listen = R"JS(
        window.got = [];
        try {
          window.stop = await window.__KORVO__.listen("desktop://state", e => window.got.push(e));
          return "listening";
        } catch (e) { return String(e); })JS";
    EXPECT_EQ(shell.run(main, listen).value(), "listening");
    // The preview window has no grant, so its page cannot listen and gets nothing.
    EXPECT_EQ(shell.run(other, listen).value(), "Command plugin:event|listen not allowed by ACL");

    std::thread([&] { shell.app().emit("desktop://state", json{{"running_jobs", 2}}); }).join();
    shell.app().emit("desktop://activity", json{{"seq", 1}});  // nobody listens to this one
    ASSERT_TRUE(wait_for(shell, main, "window.got.length === 1"));
    Shell::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shell.run(main, "return window.got;").value(),
              (json::array({{{"event", "desktop://state"}, {"payload", {{"running_jobs", 2}}}}})));
    EXPECT_EQ(shell.run(other, "return window.got.length;").value(), 0);

    // A page may emit to every listener, itself included; after unlisten nothing arrives.
    EXPECT_TRUE(shell.run(main, "await window.__KORVO__.invoke('plugin:event|emit', "
                                "{event: 'desktop://state', payload: null}); return true;")
                    .has_value());
    ASSERT_TRUE(wait_for(shell, main, "window.got.length === 2"));
    EXPECT_EQ(shell.run(main, "return window.got[1];").value(), (json{{"event", "desktop://state"}, {"payload", nullptr}}));
    ASSERT_TRUE(shell.run(main, "await window.stop(); return true;").has_value());
    shell.app().emit("desktop://state", json{{"running_jobs", 3}});
    Shell::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shell.run(main, "return window.got.length;").value(), 2);
}

TEST(OfflinePage, RetryDisablesTheButtonCallsTheCommandAndShowsTheTimeOfAFailedAttempt) {
    Shell shell;
    std::vector<ui::Responder> pending;
    shell.bodies["retry_connect"] = [&](ui::Invoke& inv) { pending.push_back(inv.reply); };
    auto* w = shell.open("main", "korvo://localhost/");
    // The engine may report the load finished before the page's module script has run; a click
    // before then finds no listener. The document is complete only once the script has run.
    ASSERT_TRUE(wait_for(shell, w, "document.readyState === 'complete'"));
    const std::string state = R"JS(
        const b = document.getElementById("retry"), p = document.getElementById("last");
        return {disabled: b.disabled, hidden: p.hidden, text: p.textContent};)JS";
    EXPECT_EQ(shell.run(w, state).value(), (json{{"disabled", false}, {"hidden", true}, {"text", ""}}));

    const std::regex line("^上次尝试 [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$");
    struct Attempt {
        Reply answer;
        bool shows_time;
    };
    std::vector<Attempt> attempts = {{json(false), true}, {fail("主窗口不存在"), true}, {json(true), false}};
    std::string last_text;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(shell.run(w, "document.getElementById('retry').click(); return true;").has_value());
        ASSERT_TRUE(Shell::pump_until([&] { return pending.size() == i + 1; }));
        // While the attempt runs the button is disabled, so a second click starts nothing.
        EXPECT_EQ(shell.run(w, "const b = document.getElementById('retry'); b.click(); return b.disabled;").value(),
                  true);
        pending[i](attempts[i].answer);
        ASSERT_TRUE(wait_for(shell, w, "!document.getElementById('retry').disabled"));
        json s = shell.run(w, state).value();
        if (attempts[i].shows_time) {
            EXPECT_FALSE(s["hidden"].get<bool>());
            EXPECT_TRUE(std::regex_match(s["text"].get<std::string>(), line)) << s["text"];
            last_text = s["text"];
        } else {
            EXPECT_EQ(s["text"], last_text);  // a successful attempt changes nothing
        }
    }
    EXPECT_EQ(shell.ran, (std::vector<std::string>{"retry_connect", "retry_connect", "retry_connect"}));
}

TEST(Windows, SnapshotsAnOffscreenPageAsPngWithItsPixelSize) {
    Shell shell;
    ui::WindowOptions opts;
    opts.inner = {320, 200};
    auto* w = shell.open("shot", "korvo://localhost/", std::move(opts));
    std::optional<Result<ui::Png>> png;
    w->snapshot([&](Result<ui::Png> r) { png = std::move(r); });
    ASSERT_TRUE(Shell::pump_until([&] { return png.has_value(); }));
    ASSERT_TRUE(png->has_value()) << png->error();
    EXPECT_EQ((*png)->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ((*png)->width, 320);
    EXPECT_EQ((*png)->height, 200);
}

TEST(Windows, LabelsAreUniqueAndWindowsKeepTheirSettings) {
    Shell shell;
    ui::WindowOptions opts;
    opts.title = "Korvo test";
    opts.user_agent = "Mozilla/5.0 KorvoDesktop/0.2.7";
    auto* w = shell.open("main", "korvo://localhost/", std::move(opts));
    EXPECT_EQ(w->title(), "Korvo test");
    EXPECT_EQ(shell.run(w, "return navigator.userAgent;").value(), "Mozilla/5.0 KorvoDesktop/0.2.7");
    ui::WindowOptions same;
    same.label = "main";
    auto again = shell.app().create_window(std::move(same));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a window labelled `main` already exists");
}

TEST(Application, RunsSetupOnceLetsTheHandlerPreventACloseAndDeliversTheExitEvent) {
    auto app = ui::Application(appconfig::make_app_context(), ui::Options{.data_dir = {}, .opener = {}});
    int setups = 0, closes = 0;
    std::vector<std::string> log;
    app.on_setup([&](ui::Application& a) -> Result<void> {
        ++setups;
        ui::WindowOptions opts;
        opts.label = "main";
        opts.url = "korvo://localhost/";
        auto w = a.create_window(std::move(opts));
        if (!w) return fail(w.error());
        // Two close requests, as if the user clicked the close button twice.
        ui::post([&a] { a.window("main")->close(); });
        ui::post([&a] { a.window("main")->close(); });
        return {};
    });
    app.on_window_event([&](ui::Window& w, ui::WindowEvent& e) {
        if (e.kind == ui::WindowEvent::Kind::CloseRequested && closes++ == 0) {
            e.prevent_close();
            w.hide();
            log.push_back("kept");
        } else if (e.kind == ui::WindowEvent::Kind::Destroyed) {
            log.push_back("destroyed " + w.label());
            app.exit(3);
        }
    });
    app.on_run_event([&](ui::Application& a, const ui::RunEvent& e) {
        log.push_back(fmt::format("exit {} windows {}", e.code, a.window("main") ? 1 : 0));
    });
    EXPECT_EQ(app.run(), 3);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"kept", "destroyed main", "exit 3 windows 0"}));
}

TEST(Application, AFailedSetupEndsTheRunWithAnError) {
    auto app = ui::Application(appconfig::make_app_context(), ui::Options{.data_dir = {}, .opener = {}});
    bool exit_event = false;
    app.on_setup([](ui::Application&) -> Result<void> { return fail("no data directory"); });
    app.on_run_event([&](ui::Application&, const ui::RunEvent&) { exit_event = true; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app.run(), 1);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("no data directory"));
    EXPECT_FALSE(exit_event);
}

}  // namespace
}  // namespace korvo::testing
