// Asynchronous answers, targeted events, the drag region, window sizes and the page's colour
// scheme, through real pages in real webviews.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include <fmt/format.h>

#include "tests/support/tempdir.hpp"
#include "tests/ui/harness.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;

json settle(Shell& shell, ui::Window* w, const std::string& command) {
    auto r = shell.run(w, fmt::format(R"JS(
        try {{ return {{ ok: true, value: await window.__KORVO__.invoke("{}", {{}}) }}; }}
        catch (e) {{ return {{ ok: false, error: String(e) }}; }})JS", command));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

TEST(Bridge, AnswersFromOtherThreadsReachThePageAndADroppedAnswerFailsTheCall) {
    Shell shell;
    shell.grant_web_origin();
    shell.server().put("/chat/code", "<!doctype html><title>app</title>");
    shell.bodies["device_resume"] = [](ui::Invoke& inv) {
        std::thread([reply = inv.reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply(json{{"device_id", "d-1"}});
            reply(json("a second answer is ignored"));
        }).detach();
    };
    shell.bodies["update_check"] = [](ui::Invoke& inv) {
        std::thread([reply = inv.reply] { reply(fail("网络不通")); }).detach();
    };
    shell.bodies["workspace_move"] = [](ui::Invoke& inv) {
        std::thread([reply = std::move(inv.reply)] { (void)reply; }).detach();  // never answers
    };
    auto* w = shell.open("main", shell.server().origin() + "/chat/code");
    EXPECT_EQ(settle(shell, w, "device_resume"), (json{{"ok", true}, {"value", {{"device_id", "d-1"}}}}));
    EXPECT_EQ(settle(shell, w, "update_check"), (json{{"ok", false}, {"error", "网络不通"}}));
    EXPECT_EQ(settle(shell, w, "workspace_move"),
              (json{{"ok", false}, {"error", "the command ended without an answer"}}));
}

TEST(Events, EmitToReachesOnlyTheNamedWindow) {
    Shell shell;
    shell.grant_web_origin();
    acl::Capability preview{.identifier = "preview-events", .windows = {"preview"}, .webviews = {},
                            .remote_urls = {shell.server().origin() + "/*"}, .permissions = {"core:event:default"}};
    ASSERT_TRUE(shell.app().add_capability(preview).has_value());
    shell.server().put("/page", "<!doctype html><title>page</title>");
    auto* main = shell.open("main", shell.server().origin() + "/page");
    auto* other = shell.open("preview", shell.server().origin() + "/page");
    const std::string listen = R"JS(
        window.got = [];
        await window.__KORVO__.listen("desktop://update", e => window.got.push(e.payload));
        return true;)JS";
    ASSERT_TRUE(shell.run(main, listen).has_value());
    ASSERT_TRUE(shell.run(other, listen).has_value());
    shell.app().emit_to("preview", "desktop://update", json{{"version", "0.2.8"}});
    ASSERT_TRUE(Shell::pump_until([&] { return shell.run(other, "return window.got.length;").value() == 1; }));
    // A page may target another window too.
    ASSERT_TRUE(shell.run(other, "await window.__KORVO__.invoke('plugin:event|emit_to', "
                                 "{target: 'main', event: 'desktop://update', payload: 7}); return true;")
                    .has_value());
    ASSERT_TRUE(Shell::pump_until([&] { return shell.run(main, "return window.got.length;").value() == 1; }));
    Shell::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shell.run(main, "return window.got;").value(), json::array({7}));
    EXPECT_EQ(shell.run(other, "return window.got;").value(), json::array({{{"version", "0.2.8"}}}));
}

TEST(DragRegion, APrimaryPressOnTheMarkedElementItselfDragsAndADoubleClickToggles) {
    Shell shell;
    auto* w = shell.open("main", "korvo://localhost/");
    // The page records which commands its bridge posts, by wrapping fetch.
    auto r = shell.run(w, R"JS(
        const calls = [];
        const real = window.fetch;
        window.fetch = (url, init) => {
          calls.push(decodeURIComponent(String(url).replace("ipc://localhost/", "")));
          return real(url, init);
        };
        const press = (el, button, detail) =>
          el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button, detail }));
        const main = document.querySelector("main");
        const rows = [
          [main, 0, 1], [main, 0, 2], [main, 2, 1],
          [document.querySelector("h1"), 0, 1], [document.getElementById("retry"), 0, 1],
          [document.querySelector(".icon"), 0, 1],
        ];
        const out = [];
        for (const [el, button, detail] of rows) {
          calls.length = 0;
          press(el, button, detail);
          out.push(calls.slice());
        }
        window.fetch = real;
        return out;)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"plugin:window|start_dragging"}, {"plugin:window|internal_toggle_maximize"},
                        json::array(), json::array(), json::array(), json::array()}));
}

TEST(Windows, ShownWindowsKeepTheirInnerSizeAboveTheirMinimum) {
    Shell shell;
    ui::WindowOptions opts;
    opts.label = "main";
    opts.url = "korvo://localhost/";
    opts.inner = {1000, 700};
    opts.min_inner = ui::Size{960, 640};
    bool loaded = false;
    opts.on_page_load = [&](const std::string&) { loaded = true; };
    auto* w = shell.app().create_window(std::move(opts)).value();
    ASSERT_TRUE(Shell::pump_until([&] { return loaded; }));
    auto size = [&] { return shell.run(w, "return [window.innerWidth, window.innerHeight];").value(); };
    ASSERT_TRUE(Shell::pump_until([&] { return size() == json{1000, 700}; })) << size();
    w->set_size({1100, 760});
    ASSERT_TRUE(Shell::pump_until([&] { return size() == json{1100, 760}; })) << size();
    w->set_size({500, 400});  // below the minimum: held at it
    ASSERT_TRUE(Shell::pump_until([&] { return size() == json{960, 640}; })) << size();
    EXPECT_TRUE(w->visible());
    w->hide();
    EXPECT_FALSE(w->visible());
    w->show();
    EXPECT_TRUE(w->visible());
}

TEST(OfflinePage, FollowsTheDarkSchemeAndKeepsTheButtonTextColour) {
    Shell shell;
    auto* w = shell.open("main", "korvo://localhost/");
    const std::string colours = R"JS(
        const b = getComputedStyle(document.body), k = getComputedStyle(document.getElementById("retry"));
        return [matchMedia("(prefers-color-scheme: dark)").matches, b.backgroundColor, k.color];)JS";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    Shell::pump_for(std::chrono::milliseconds(100));
    json light = shell.run(w, colours).value();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    ASSERT_TRUE(Shell::pump_until([&] { return shell.run(w, colours).value()[0] == true; }));
    json dark = shell.run(w, colours).value();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_EQ(light[0], false);
    EXPECT_NE(light[1], dark[1]);  // the background follows the scheme
    EXPECT_EQ(light[2], dark[2]);  // the button's text colour does not
}

TEST(WindowCommands, CloseGoesThroughTheWindowEventHandlerWhichMayKeepTheWindow) {
    Shell shell;
    int requests = 0;
    std::vector<std::string> destroyed;
    shell.app().on_window_event([&](ui::Window& w, ui::WindowEvent& e) {
        if (e.kind == ui::WindowEvent::Kind::Destroyed) destroyed.push_back(w.label());
        if (e.kind == ui::WindowEvent::Kind::CloseRequested && requests++ == 0) e.prevent_close();
    });
    auto* w = shell.open("main", "korvo://localhost/");
    const std::string close = "return await window.__KORVO__.invoke('plugin:window|close', {});";
    EXPECT_EQ(shell.run(w, close).value(), nullptr);
    ASSERT_TRUE(Shell::pump_until([&] { return requests == 1; }));
    Shell::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(shell.app().window("main"), w);  // kept by the handler
    // This time the window goes away, page and all, possibly before the script's own answer
    // comes back: the test does not wait for that answer.
    w->call_async("window.__KORVO__.invoke('plugin:window|close', {}); return true;",
                  [](Result<json>) {});
    ASSERT_TRUE(Shell::pump_until([&] { return shell.app().window("main") == nullptr; }));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(destroyed, std::vector<std::string>{"main"});
}

// The file chooser that GTK shows for the native dialog (no portal under the test session).
GtkFileChooser* find_chooser() {
    GList* all = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    g_list_free(all);
    return found;
}

TEST(Dialog, OpenAnswersTheChosenPathOrNullWhenCancelled) {
    TempDir dir;
    auto file = dir.write("notes.txt", "x");
    Shell shell;
    auto* w = shell.open("main", "korvo://localhost/");
    struct Row {
        int response;
        json want;
    };
    for (const auto& row : std::vector<Row>{{GTK_RESPONSE_CANCEL, nullptr}, {GTK_RESPONSE_ACCEPT, file.string()}}) {
        SCOPED_TRACE(row.response);
        ASSERT_TRUE(shell.run(w, R"JS(
            window.picked = window.__KORVO__.invoke("plugin:dialog|open", {options: {title: "Pick"}})
              .then(v => ({ok: true, v}), e => ({ok: false, e: String(e)}));
            return true;)JS").has_value());
        GtkFileChooser* chooser = nullptr;
        ASSERT_TRUE(Shell::pump_until([&] { return (chooser = find_chooser()) != nullptr; }));
        if (row.response == GTK_RESPONSE_ACCEPT) {
            ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, file.c_str()));
            ASSERT_TRUE(Shell::pump_until([&] {
                g_autofree char* f = gtk_file_chooser_get_filename(chooser);
                return f && file.string() == f;
            }));
        }
        gtk_dialog_response(GTK_DIALOG(chooser), row.response);
        auto r = shell.run(w, "return await window.picked;");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, (json{{"ok", true}, {"v", row.want}}));
    }
}

}  // namespace
}  // namespace korvo::testing
