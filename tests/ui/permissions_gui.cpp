// Which page may call which command, through real pages in real webviews.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/ui/harness.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;

// Calls each command with its arguments from the page and collects {ok, value | error} by name.
json call_all(Shell& shell, ui::Window* w, const json& calls) {
    auto r = shell.run(w, fmt::format(R"JS(
        const out = {{}};
        for (const [c, a] of {}) {{
          try {{ out[c] = {{ ok: true, value: await window.__KORVO__.invoke(c, a) }}; }}
          catch (e) {{ out[c] = {{ ok: false, error: String(e) }}; }}
        }}
        return out;)JS", korvo::json::dump(calls)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
}

json calls_of(const std::vector<std::string>& names) {
    json calls = json::array();
    for (const auto& n : names) calls.push_back({n, json::object()});
    return calls;
}

std::vector<std::string> all_app_commands() {
    std::vector<std::string> out;
    for (auto c : appconfig::app_commands) out.emplace_back(c);
    return out;
}

void expect_refused(const json& out, const std::string& command) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(out.contains(command));
    EXPECT_FALSE(out[command]["ok"].get<bool>());
    EXPECT_EQ(out[command]["error"], fmt::format("Command {} not allowed by ACL", command));
}

TEST(Permissions, TheOfflinePageMayCallRetryConnectAndNothingElseOfTheProgram) {
    Shell shell;
    shell.grant_web_origin();
    auto* w = shell.open("main", "korvo://localhost/");
    json out = call_all(shell, w, calls_of(all_app_commands()));
    for (const auto& c : all_app_commands()) {
        if (c == "retry_connect") {
            EXPECT_TRUE(out[c]["ok"].get<bool>()) << out[c].dump();
            EXPECT_EQ(out[c]["value"], (json{{"ran", "retry_connect"}}));
        } else {
            expect_refused(out, c);
        }
    }
    EXPECT_EQ(shell.ran, std::vector<std::string>{"retry_connect"});
}

TEST(Permissions, APageOfTheWebOriginMayCallTheEighteenOthersButNotRetryConnect) {
    Shell shell;
    shell.grant_web_origin();
    shell.server().put("/chat/code", "<!doctype html><title>app</title>");
    auto* w = shell.open("main", shell.server().origin() + "/chat/code");
    json out = call_all(shell, w, calls_of(all_app_commands()));
    std::vector<std::string> expected_ran;
    for (const auto& c : all_app_commands()) {
        if (c == "retry_connect" || c == "workspace_titles") {
            expect_refused(out, c);
        } else {
            EXPECT_TRUE(out[c]["ok"].get<bool>()) << c << ": " << out[c].dump();
            EXPECT_EQ(out[c]["value"], (json{{"ran", c}}));
            expected_ran.push_back(c);
        }
    }
    EXPECT_EQ(expected_ran.size(), 18u);
    EXPECT_EQ(shell.ran, expected_ran);
}

TEST(Permissions, PagesInAnyOtherWindowAreRefusedEverything) {
    Shell shell;
    shell.grant_web_origin();
    shell.server().put("/chat/code", "<!doctype html><title>app</title>");
    auto* local = shell.open("preview", "korvo://localhost/");
    auto* remote = shell.open("screenshot", shell.server().origin() + "/chat/code");
    auto names = all_app_commands();
    names.insert(names.end(), {"plugin:window|start_dragging", "plugin:event|listen", "plugin:opener|open_url"});
    for (auto* w : {local, remote}) {
        SCOPED_TRACE(w->label());
        json out = call_all(shell, w, calls_of(names));
        for (const auto& c : names) expect_refused(out, c);
    }
    EXPECT_TRUE(shell.ran.empty());
    EXPECT_TRUE(shell.opener().urls.empty());
}

TEST(Permissions, TheShellsOwnCommandsFollowTheirGrants) {
    Shell shell;
    shell.grant_web_origin();
    auto* w = shell.open("main", "korvo://localhost/");
    json out = call_all(shell, w, json::array({
        {"plugin:window|start_dragging", json::object()},
        {"plugin:window|internal_toggle_maximize", json::object()},
        {"plugin:window|set_title", {{"value", "hijacked"}}},
        {"plugin:window|set_theme", {{"theme", "dark"}}},
        {"plugin:opener|open_url", {{"url", "https://example.invalid/docs"}}},
    }));
    EXPECT_TRUE(out["plugin:window|start_dragging"]["ok"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["plugin:window|internal_toggle_maximize"]["ok"].get<bool>()) << out.dump();
    expect_refused(out, "plugin:window|set_title");
    expect_refused(out, "plugin:window|set_theme");  // granted to the web origin only
    EXPECT_TRUE(out["plugin:opener|open_url"]["ok"].get<bool>()) << out.dump();
    EXPECT_NE(w->title(), "hijacked");
    EXPECT_EQ(shell.opener().urls, std::vector<std::string>{"https://example.invalid/docs"});
}

TEST(Permissions, TheOpenerRefusesAddressesOutsideItsScope) {
    Shell shell;
    auto* w = shell.open("main", "korvo://localhost/");
    struct Row {
        std::string url;
        bool opened;
    };
    std::vector<Row> rows = {{"file:///etc/passwd", false},   {"javascript:alert(1)", false},
                             {"mailto:team@korvo.example", true}, {"tel:+4912345", true},
                             {"http://example.invalid/", true}, {"ftp://example.invalid/", false}};
    json calls = json::array();
    for (const auto& r : rows) calls.push_back({"plugin:opener|open_url", {{"url", r.url}}});
    for (const auto& r : rows) {
        json out = call_all(shell, w, json::array({{"plugin:opener|open_url", {{"url", r.url}}}}));
        const json& res = out["plugin:opener|open_url"];
        EXPECT_EQ(res["ok"].get<bool>(), r.opened) << r.url << ": " << res.dump();
        if (!r.opened) {
            EXPECT_EQ(res["error"], "Not allowed to open url " + r.url);
        }
    }
    std::vector<std::string> opened;
    for (const auto& r : rows)
        if (r.opened) opened.push_back(r.url);
    EXPECT_EQ(shell.opener().urls, opened);
}

TEST(Permissions, ACrossOriginFrameInsideAnAllowedPageIsRefused) {
    Shell shell;
    shell.grant_web_origin();
    // The frame comes from another origin (localhost instead of 127.0.0.1) and posts to the
    // bridge directly: it has no bridge object of its own.
    shell.server().put("/frame.html", R"(<!doctype html><script>
        fetch("ipc://localhost/device_resume", {method: "POST", body: JSON.stringify({userId: 1})})
          .then(r => r.text().then(t => ({status: r.status, body: t})), e => ({error: String(e)}))
          .then(res => parent.postMessage({bridge: typeof window.__KORVO__, res}, "*"));
        </script>)");
    shell.server().put("/chat/code", fmt::format(R"(<!doctype html><script>
        window.frameResult = new Promise(resolve => addEventListener("message", e => resolve(e.data)));
        </script><iframe src="{}/frame.html"></iframe>)", shell.server().other_origin()));
    auto* w = shell.open("main", shell.server().origin() + "/chat/code");
    auto r = shell.run(w, "return await window.frameResult;");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["bridge"], "undefined");
    EXPECT_EQ((*r)["res"]["status"], 400) << r->dump();
    EXPECT_EQ((*r)["res"]["body"], korvo::json::dump(json("Command device_resume not allowed by ACL")));
    EXPECT_TRUE(shell.ran.empty());
}

TEST(Permissions, AForeignPageCannotBorrowTheLocalGrantByFramingABuiltinPage) {
    // A built-in page that calls retry_connect as soon as it runs and tells its parent.
    auto context = appconfig::make_app_context();
    const std::string js = R"JS(
        fetch("ipc://localhost/retry_connect", {method: "POST", body: "{}"})
          .then(r => r.text(), e => String(e))
          .then(t => parent.postMessage({framed: t}, "*"));)JS";
    context.assets.add("/probe.html", "<!DOCTYPE html><script src=\"/assets/probe.js\"></script>");
    context.assets.add("/assets/probe.js", js);
    context.assets.add_script_hash(assets::sha256_source(js));
    Shell shell(std::move(context));
    shell.grant_web_origin();
    shell.server().put("/chat/code", R"(<!doctype html><script>
        window.frameResult = new Promise(resolve => {
          addEventListener("message", e => resolve(e.data));
          setTimeout(() => resolve("no answer"), 3000);
        });
        </script><iframe src="korvo://localhost/probe.html"></iframe>)");
    auto* w = shell.open("main", shell.server().origin() + "/chat/code");
    auto r = shell.run(w, "return await window.frameResult;");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Either the frame never ran, or its call was refused: never a local call.
    if (*r != "no answer") {
        EXPECT_EQ(*r, (json{{"framed", korvo::json::dump(json("Command retry_connect not allowed by ACL"))}}));
    }
    EXPECT_TRUE(shell.ran.empty());

    // The same page on its own, at the top of "main", is local and may call.
    w->navigate("korvo://localhost/probe.html");
    ASSERT_TRUE(Shell::pump_until([&] { return !shell.ran.empty(); }));
    EXPECT_EQ(shell.ran, std::vector<std::string>{"retry_connect"});
}

TEST(Permissions, RequestsOtherThanAPostWithAnOriginRunNothing) {
    Shell shell;
    auto* w = shell.open("main", "korvo://localhost/");
    auto r = shell.run(w, R"JS(
        const get = await fetch("ipc://localhost/retry_connect").then(r => r.status, e => "failed");
        const img = await new Promise(resolve => {
          const i = new Image();
          i.onload = () => resolve("loaded");
          i.onerror = () => resolve("error");
          i.src = "ipc://localhost/retry_connect";
        });
        const frame = await new Promise(resolve => {
          const f = document.createElement("iframe");
          f.onload = () => resolve("loaded");
          f.src = "ipc://localhost/retry_connect";
          document.body.appendChild(f);
          setTimeout(() => resolve("timeout"), 2000);
        });
        return {get, img};)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE((*r)["get"], 200);
    EXPECT_EQ((*r)["img"], "error");
    // A navigation of the whole page is a GET without an origin as well.
    w->navigate("ipc://localhost/retry_connect");
    Shell::pump_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(shell.ran.empty());
}

TEST(Permissions, ArgumentsAreDecodedBeforeAnyCommandBodyRuns) {
    Shell shell;
    shell.grant_web_origin();
    shell.unknown = {"update_check"};
    shell.server().put("/chat/code", "<!doctype html><title>app</title>");
    auto* w = shell.open("main", shell.server().origin() + "/chat/code");
    json out = call_all(shell, w, json::array({
        {"plugin:event|listen", {{"event", "x"}}},
        {"plugin:event|emit", {{"event", 5}}},
        {"update_check", json::object()},
    }));
    EXPECT_FALSE(out["plugin:event|listen"]["ok"].get<bool>());
    EXPECT_EQ(out["plugin:event|listen"]["error"],
              "invalid args `handler` for command `plugin:event|listen`: missing required key");
    EXPECT_FALSE(out["plugin:event|emit"]["ok"].get<bool>());
    EXPECT_EQ(out["plugin:event|emit"]["error"],
              "invalid args `event` for command `plugin:event|emit`: expected a string, found integer `5`");
    EXPECT_FALSE(out["update_check"]["ok"].get<bool>());
    EXPECT_EQ(out["update_check"]["error"], "command update_check not found");
}

}  // namespace
}  // namespace korvo::testing
