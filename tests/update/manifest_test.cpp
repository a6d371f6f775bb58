// The manifest reader, release-note lines, the update result's JSON and the build's updater
// configuration.

#include <sys/utsname.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "manifest/build.hpp"
#include "update/update.hpp"

namespace korvo::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

TEST(NotesLines, SplitTrimAndDropBlankLines) {
    struct Case {
        const char* name;
        std::optional<std::string> notes;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {}},
        {"empty", "", {}},
        {"only white space", " \t\n \r\n\u3000\n\r\n", {}},
        {"one line", "Faster start", {"Faster start"}},
        {"spaces around, CR LF, blank lines between",
         "  - 修复了托盘菜单  \r\n\r\n\n   - 新增预览窗口\r\n  \n- 更快的启动",
         {"- 修复了托盘菜单", "- 新增预览窗口", "- 更快的启动"}},
        {"Unicode white space trimmed",
         "\u00a0\u3000修复\u2003\n\u2028新增\u0085",
         {"修复", "新增"}},
        {"a carriage return inside a line stays", "a\rb\nc", {"a\rb", "c"}},
        {"a final carriage return is white space", "a\r", {"a"}},
        {"inner spaces kept", "  a  b  \n", {"a  b"}},
        {"trailing line feed", "one\ntwo\n", {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = notes_lines(c.notes ? std::optional<std::string_view>(*c.notes) : std::nullopt);
        EXPECT_EQ(got, c.lines);
    }
}

std::string manifest_text(const nlohmann::json& platform_entry) {
    return nlohmann::json{{"version", "0.3.0"},
                          {"notes", "- one\n- two"},
                          {"pub_date", "2025-01-02T03:04:05Z"},
                          {"platforms", {{"linux-x86_64", platform_entry}}}}
        .dump();
}

TEST(Manifest, ReadsVersionNotesAndPackages) {
    auto sig = base64::encode("untrusted comment: x\nRW\ntrusted comment: y\nZZ\n");
    auto m =
        read_manifest(manifest_text({{"url", "https://dl.example/k.tar.gz"}, {"signature", sig}}));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.3.0");
    EXPECT_EQ(m->semver.minor, 3u);
    EXPECT_EQ(m->notes, "- one\n- two");
    auto p = package_for(*m, "linux-x86_64");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url, "https://dl.example/k.tar.gz");
    EXPECT_EQ(p->signature, "untrusted comment: x\nRW\ntrusted comment: y\nZZ\n");

    auto other = package_for(*m, "linux-aarch64");
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error(), HasSubstr("linux-aarch64"));

    // Notes and the publication date may be absent or null.
    auto bare = read_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->notes, std::nullopt);
}

TEST(Manifest, RefusesMalformedManifests) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"version\":", "JSON"},
        {"HTML page", "<html>not found</html>", "JSON"},
        {"an array", "[]", "JSON 对象"},
        {"no version", R"({"platforms":{}})", "\"version\""},
        {"version a number", R"({"version":3,"platforms":{}})", "\"version\""},
        {"version not semantic", R"({"version":"1.2","platforms":{}})", "1.2"},
        {"version with a v", R"({"version":"v1.2.3","platforms":{}})", "v1.2.3"},
        {"notes an array", R"({"version":"1.2.3","notes":["a"],"platforms":{}})", "\"notes\""},
        {"pub_date a number", R"({"version":"1.2.3","pub_date":5,"platforms":{}})", "\"pub_date\""},
        {"no platforms", R"({"version":"1.2.3"})", "\"platforms\""},
        {"platforms an array", R"({"version":"1.2.3","platforms":[]})", "\"platforms\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_manifest(c.text);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
}

TEST(Manifest, RefusesMalformedPackageEntries) {
    struct Case {
        const char* name;
        nlohmann::json entry;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"entry not an object", "https://x/k.tar.gz", "没有本平台"},
        {"no url", {{"signature", base64::encode("s")}}, "\"url\""},
        {"empty url", {{"url", ""}, {"signature", base64::encode("s")}}, "\"url\""},
        {"url a number", {{"url", 5}, {"signature", base64::encode("s")}}, "\"url\""},
        {"no signature", {{"url", "https://x/k"}}, "\"signature\""},
        {"signature not Base64", {{"url", "https://x/k"}, {"signature", "not base64!"}}, "Base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = read_manifest(manifest_text(c.entry));
        ASSERT_TRUE(m) << m.error();
        auto r = package_for(*m, "linux-x86_64");
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
}

TEST(UpdateResult, IsNullOrVersionAndNotes) {
    EXPECT_EQ(json::dump(payload(std::nullopt)), "null");
    Found f{.version = "0.3.0", .notes = {"修复", "新增"}};
    // The event payload is a JSON value (keys sorted); the command's result keeps the declared
    // order of the record.
    EXPECT_EQ(json::dump(payload(f)), R"({"notes":["修复","新增"],"version":"0.3.0"})");
    EXPECT_EQ(json::dump(f.record()), R"({"version":"0.3.0","notes":["修复","新增"]})");
    EXPECT_EQ(json::dump(payload(Found{.version = "1.0.0", .notes = {}})),
              R"({"notes":[],"version":"1.0.0"})");
}

TEST(UpdateConfig, ComesFromTheApplicationsConfiguration) {
    auto app = appconfig::make_app_context();
    auto c = config_of(app);
    EXPECT_EQ(c.version, "0.2.7");
    EXPECT_EQ(c.manifest_url, build::update_manifest_url());
    EXPECT_EQ(c.pubkey, build::updater_pubkey());
    EXPECT_TRUE(c.require_signed_version);
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(c.platform, std::string("linux-") + u.machine);
    EXPECT_EQ(platform_key(), c.platform);

    app.plugins["updater"]["requireSignedVersion"] = false;
    app.plugins["updater"]["pubkey"] = "other";
    c = config_of(app);
    EXPECT_FALSE(c.require_signed_version);
    EXPECT_EQ(c.pubkey, "other");
}

}  // namespace
}  // namespace korvo::update
