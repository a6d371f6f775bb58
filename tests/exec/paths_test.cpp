#include "exec/paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvo::paths {
namespace {

using nlohmann::json;

TEST(Paths, ResolveTakesOnlyStringParameters) {
    struct Row {
        json params;
        std::optional<std::string> path;  // nullopt: the error below
        std::string error;
    };
    const Row rows[] = {
        {{{"path", "/a/b"}}, "/a/b", ""},
        {{{"path", "rel/x"}}, "rel/x", ""},
        {{{"path", "~/x"}}, "~/x", ""},  // used unchanged, no "~" expansion
        {{{"path", ""}}, "", ""},
        {json::object(), std::nullopt, "missing path"},
        {{{"path", nullptr}}, std::nullopt, "missing path"},
        {{{"path", 5}}, std::nullopt, "missing path"},
        {{{"path", json::array({"/a"})}}, std::nullopt, "missing path"},
        {{{"other", "/a"}}, std::nullopt, "missing path"},
        {nullptr, std::nullopt, "missing path"},
        {"/a", std::nullopt, "missing path"},
        {json::array({"path", "/a"}), std::nullopt, "missing path"},
        {{{"path", std::string("/tmp/a\0/b", 9)}}, std::nullopt,
         "invalid path: contains a NUL byte"},
    };
    for (const auto& row : rows) {
        auto got = resolve(row.params, "path");
        SCOPED_TRACE(row.params.dump());
        if (row.path) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->native(), *row.path);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), row.error);
        }
    }
    auto other = resolve(json{{"abs_root", 1}}, "abs_root");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "missing abs_root");
}

TEST(Paths, UnderJoinsAndAnAbsolutePathReplacesTheBase) {
    EXPECT_EQ(under("/a", "b/c").native(), "/a/b/c");
    EXPECT_EQ(under("/a/", "b").native(), "/a/b");
    EXPECT_EQ(under("/a", "/etc/x").native(), "/etc/x");
    EXPECT_EQ(under("", "b").native(), "b");
}

TEST(Paths, RelativeToComparesWholeComponents) {
    struct Row {
        const char* base;
        const char* path;
        const char* want;
    };
    const Row rows[] = {
        {"/a/b", "/a/b", "."},
        {"/a/b", "/a/b/", "."},
        {"/a/b/", "/a/b", "."},
        {"/a/b", "/a/b/c", "c"},
        {"/a/b", "/a/b/c/d.txt", "c/d.txt"},
        {"/a/b/", "/a//b/c", "c"},
        {"/a/b", "/a/bc", "/a/bc"},
        {"/a/b", "/a", "/a"},
        {"/a/b", "/x/y", "/x/y"},
        {"/a/b", "a/b/c", "a/b/c"},
        {"ws", "ws/job/out.log", "job/out.log"},
        {"/", "/etc/hosts", "etc/hosts"},
    };
    for (const auto& r : rows) EXPECT_EQ(relative_to(r.base, r.path), r.want) << r.base << " " << r.path;
    EXPECT_EQ(relative_to("/a", "/a/\xff.txt"), "\xEF\xBF\xBD.txt");
    EXPECT_EQ(relative_to("/b", "/a/\xff"), "/a/\xEF\xBF\xBD");
}

TEST(Paths, SlashIsLossyTextWithSeparatorsKept) {
    EXPECT_EQ(slash("/a/b//c"), "/a/b//c");
    EXPECT_EQ(slash("/a/\xc3\xa9"), "/a/\xc3\xa9");
    EXPECT_EQ(slash("/a/\xc3"), "/a/\xEF\xBF\xBD");
}

// Sets or unsets environment variables for one test and restores them afterwards.
class Env {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Paths, WorkspaceRootFollowsHomeThenUserprofileThenTheWorkingDirectory) {
    struct Row {
        const char* home;
        const char* userprofile;
        const char* want;
    };
    const Row rows[] = {
        {"/Users/a", "/u", "/Users/a/korvo-workspace"},
        {"/Users/a", nullptr, "/Users/a/korvo-workspace"},
        {nullptr, "/u", "/u/korvo-workspace"},
        {nullptr, nullptr, "./korvo-workspace"},
        {"", "/u", "korvo-workspace"},  // set, however empty, wins
    };
    for (const auto& r : rows) {
        Env env;
        env.set("HOME", r.home);
        env.set("USERPROFILE", r.userprofile);
        EXPECT_EQ(workspace_root().native(), r.want);
    }
}

}  // namespace
}  // namespace korvo::paths
