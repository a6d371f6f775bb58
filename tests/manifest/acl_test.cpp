#include "manifest/acl.hpp"

#include <gtest/gtest.h>

#include "manifest/appconfig.hpp"

namespace korvo::acl {
namespace {

using nlohmann::json;

const Caller local_main{.window = "main", .webview = "main", .local = true, .url = "korvo://localhost/"};

Caller remote(std::string window, std::string url) {
    return {.window = window, .webview = window, .local = false, .url = std::move(url)};
}

Capability web_capability(const std::string& origin) {
    Capability cap{.identifier = "remote-web", .windows = {"main"}, .webviews = {}, .remote_urls = {origin + "/*"},
                   .permissions = {"core:event:default", "core:window:allow-minimize",
                                   "core:window:allow-toggle-maximize", "core:window:allow-close",
                                   "core:window:allow-set-theme", "core:window:allow-start-dragging",
                                   "core:window:allow-internal-toggle-maximize", "dialog:allow-open"}};
    for (auto c : appconfig::app_commands)
        if (c != "retry_connect" && c != "workspace_titles")
            cap.permissions.push_back(appconfig::permission_id("allow-", c));
    return cap;
}

TEST(AppManifest, HasAnAllowAndADenyEntryPerCommandAndNoDefaultSet) {
    auto m = appconfig::manifests();
    const auto& app = m.at(std::string(app_manifest));
    EXPECT_FALSE(app.default_set.has_value());
    EXPECT_EQ(app.permissions.size(), 40u);
    const auto& a = app.permissions.at("allow-screen-permission-get");
    EXPECT_EQ(a.allow, std::vector<std::string>{"screen_permission_get"});
    EXPECT_TRUE(a.deny.empty());
    const auto& d = app.permissions.at("deny-workspace-titles");
    EXPECT_TRUE(d.allow.empty());
    EXPECT_EQ(d.deny, std::vector<std::string>{"workspace_titles"});
    // Key order: all "allow-" entries, then all "deny-" entries.
    EXPECT_EQ(app.permissions.begin()->first, "allow-app-about");
    EXPECT_EQ(app.permissions.rbegin()->first, "deny-workspace-titles");
}

TEST(BuiltinGrant, LetsLocalPagesInMainCallRetryConnectAndTheShellCommandsTheyNeed) {
    auto ctx = appconfig::make_app_context();
    Authority auth(ctx.manifests, ctx.grants);
    struct Row {
        std::string key;
        bool allowed;
    };
    std::vector<Row> rows = {
        {"retry_connect", true},
        {"plugin:window|start_dragging", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:window|close", true},
        {"plugin:window|minimize", true},
        {"plugin:window|toggle_maximize", true},
        {"plugin:event|listen", true},
        {"plugin:event|emit_to", true},
        {"plugin:opener|open_url", true},
        {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:dialog|open", true},
        {"plugin:window|set_title", false},
        {"plugin:window|set_theme", false},
        {"device_resume", false},
        {"settings_get", false},
        {"workspace_titles", false},
        {"plugin:shell|execute", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        auto got = auth.check(r.key, local_main);
        EXPECT_EQ(got.has_value(), r.allowed);
        if (!r.allowed) {
            EXPECT_EQ(got.error(), "Command " + r.key + " not allowed by ACL");
        }
        // No other window and no remote page gets anything from the built-in grant.
        EXPECT_FALSE(auth.check(r.key, {.window = "preview", .webview = "preview", .local = true, .url = "korvo://localhost/"}).has_value());
        EXPECT_FALSE(auth.check(r.key, remote("main", "https://app.korvo.example/")).has_value());
    }
    // The opener's URL scope comes with its default set.
    auto scope = auth.plugin_scope("opener");
    EXPECT_EQ(scope.allow.size(), 4u);
    EXPECT_TRUE(scope_allows(scope, json{{"url", "https://example.invalid/x"}}));
    EXPECT_FALSE(scope_allows(scope, json{{"url", "file:///etc/passwd"}}));
}

TEST(WebCapability, ResolvesItsIdentifiersAndGrantsTheEighteenCommandsToTheOriginOnly) {
    auto ctx = appconfig::make_app_context();
    Authority auth(ctx.manifests, ctx.grants);
    ASSERT_TRUE(auth.add(web_capability("http://127.0.0.1:4000")).has_value());
    int allowed = 0;
    for (auto c : appconfig::app_commands) {
        std::string key(c);
        bool ok = auth.check(key, remote("main", "http://127.0.0.1:4000/")).has_value();
        EXPECT_EQ(ok, key != "retry_connect" && key != "workspace_titles") << key;
        allowed += ok;
        EXPECT_FALSE(auth.check(key, remote("main", "http://127.0.0.1:40000/")).has_value()) << key;
        EXPECT_FALSE(auth.check(key, remote("main", "http://localhost:4000/")).has_value()) << key;
        EXPECT_FALSE(auth.check(key, remote("preview", "http://127.0.0.1:4000/")).has_value()) << key;
    }
    EXPECT_EQ(allowed, 18);
    EXPECT_TRUE(auth.check("plugin:window|set_theme", remote("main", "http://127.0.0.1:4000/")).has_value());
    // The capability adds nothing for local pages.
    EXPECT_FALSE(auth.check("device_resume", local_main).has_value());
}

TEST(WebCapability, ACapabilityNamingAnUnknownPermissionIsRefusedWhole) {
    auto ctx = appconfig::make_app_context();
    Authority auth(ctx.manifests, ctx.grants);
    struct Row {
        std::string id, error;
    };
    std::vector<Row> rows = {{"allow-teleport", "Permission allow-teleport not found"},
                             {"core:window:allow-fly", "Permission core:window:allow-fly not found"},
                             {"nowhere:allow-x", "Permission nowhere:allow-x not found"},
                             {"__app-acl__:default", "Permission __app-acl__:default not found"}};
    for (const auto& r : rows) {
        auto cap = web_capability("https://app.korvo.example");
        cap.permissions.push_back(r.id);
        auto got = auth.add(cap);
        ASSERT_FALSE(got.has_value()) << r.id;
        EXPECT_EQ(got.error(), r.error);
    }
    EXPECT_FALSE(auth.check("device_resume", remote("main", "https://app.korvo.example/")).has_value());
}

TEST(Authority, ADenyWinsOverAnAllow) {
    auto ctx = appconfig::make_app_context();
    Authority auth(ctx.manifests, ctx.grants);
    Capability deny{.identifier = "no-retry", .windows = {"main"}, .webviews = {}, .remote_urls = {},
                    .permissions = {"deny-retry-connect"}};
    ASSERT_TRUE(auth.check("retry_connect", local_main).has_value());
    ASSERT_TRUE(auth.add(deny).has_value());
    auto got = auth.check("retry_connect", local_main);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Command retry_connect not allowed by ACL");
}

TEST(Patterns, MatchLabelsAndKeepUrlAuthoritiesApartFromPaths) {
    struct Row {
        std::string pattern, subject;
        bool label_match;
    };
    std::vector<Row> labels = {{"main", "main", true},     {"main", "main2", false}, {"pre*", "preview", true},
                               {"*", "anything", true},    {"ma?n", "main", true},   {"ma?n", "man", false},
                               {"", "", true},             {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}};
    for (const auto& r : labels) EXPECT_EQ(Pattern(r.pattern).matches(r.subject), r.label_match) << r.pattern << " " << r.subject;

    auto m = appconfig::manifests();
    Authority with(m, {});
    Capability cap{.identifier = "wild", .windows = {"main"}, .webviews = {}, .remote_urls = {"https://*.korvo.example/*"},
                   .permissions = {"allow-app-about"}};
    ASSERT_TRUE(with.add(cap).has_value());
    struct Url {
        std::string url;
        bool allowed;
    };
    std::vector<Url> urls = {{"https://app.korvo.example/", true},
                             {"https://a.b.korvo.example/", true},
                             {"https://evil.test/x.korvo.example/", false},
                             {"http://app.korvo.example/", false},
                             {"https://app.korvo.example.evil.test/", false},
                             {"korvo://localhost/", false}};
    for (const auto& u : urls) EXPECT_EQ(with.check("app_about", remote("main", u.url)).has_value(), u.allowed) << u.url;
}

TEST(Authority, GrantsMayNameWebviewsInsteadOfWindows) {
    Authority auth(appconfig::manifests(), {});
    Capability cap{.identifier = "views", .windows = {}, .webviews = {"shot-*"}, .remote_urls = {},
                   .permissions = {"allow-app-about"}};
    ASSERT_TRUE(auth.add(cap).has_value());
    EXPECT_TRUE(auth.check("app_about", {.window = "x", .webview = "shot-1", .local = true, .url = ""}).has_value());
    EXPECT_FALSE(auth.check("app_about", {.window = "shot-1", .webview = "x", .local = true, .url = ""}).has_value());
    Capability none{.identifier = "nowhere", .windows = {}, .webviews = {}, .remote_urls = {}, .permissions = {}};
    auto refused = auth.add(none);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Capability nowhere names no window");
}

TEST(Scopes, AllowOnlyMatchingValuesAndLetDeniedEntriesWin) {
    Scope s{.allow = {json{{"url", "https://*"}}, json{{"url", "mailto:*"}}}, .deny = {json{{"url", "https://bad.test/*"}}}};
    struct Row {
        json value;
        bool allowed;
    };
    std::vector<Row> rows = {{json{{"url", "https://ok.test/"}}, true},    {json{{"url", "mailto:a@b"}}, true},
                             {json{{"url", "https://bad.test/x"}}, false}, {json{{"url", "file:///etc"}}, false},
                             {json{{"path", "https://ok.test/"}}, false},  {json{{"url", 5}}, false},
                             {json("https://ok.test/"), false}};
    for (const auto& r : rows) EXPECT_EQ(scope_allows(s, r.value), r.allowed) << r.value.dump();
    EXPECT_FALSE(scope_allows(Scope{}, json{{"url", "https://ok.test/"}}));
}

TEST(CommandKeys, NameShellCommandsByPluginAndTheProgramsByName) {
    EXPECT_EQ(command_key("core:window", "close"), "plugin:window|close");
    EXPECT_EQ(command_key("opener", "open_url"), "plugin:opener|open_url");
    EXPECT_EQ(command_key(app_manifest, "retry_connect"), "retry_connect");
}

}  // namespace
}  // namespace korvo::acl
