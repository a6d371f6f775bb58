#include "exec/userenv.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::userenv {
namespace {

using namespace std::chrono_literals;
using proctree::Vars;

// Restores one process variable when the test ends.
class ScopedVar {
public:
    ScopedVar(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserenvEnv, SetReplacesTheFirstEntryInPlaceOrAppends) {
    Env env(Vars{{"A", "1"}, {"B", "2"}, {"A", "3"}});
    env.set("A", "x");
    env.set("a", "lower");  // names are case-sensitive
    env.set("C", "");
    EXPECT_EQ(env.vars(), (Vars{{"A", "x"}, {"B", "2"}, {"A", "3"}, {"a", "lower"}, {"C", ""}}));
    EXPECT_EQ(env.get("A"), "x");
    EXPECT_EQ(env.get("C"), "");
    EXPECT_FALSE(env.get("D").has_value());
}

TEST(UserenvEnv, OverlaySetsStringMembersInKeyOrderAndIgnoresTheRest) {
    const Env base(Vars{{"Z", "old"}});
    const auto vars = nlohmann::json::parse(R"({"B": "2", "A": "1", "N": 5, "Z": "new", "O": {"x": "y"}, "U": null})");
    const Env got = base.overlay(vars);
    EXPECT_EQ(got.vars(), (Vars{{"Z", "new"}, {"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(base.vars(), (Vars{{"Z", "old"}}));  // the const overload leaves its source alone

    for (const auto& not_object : {nlohmann::json(), nlohmann::json("A=1"), nlohmann::json::array({"A", "1"})}) {
        EXPECT_EQ(base.overlay(not_object), base) << not_object.dump();
    }
    EXPECT_EQ(Env(base).overlay(vars), got);
}

TEST(UserenvEnv, PrependPathKeepsTheExistingValueExactly) {
    struct Row {
        std::optional<std::string> path;
        std::vector<std::string> dirs;
        std::string want;
    };
    const Row rows[] = {
        {"/usr/bin", {"/x", "/y"}, "/x:/y:/usr/bin"},
        {"", {"/x", "/y"}, "/x:/y:"},
        {std::nullopt, {"/x", "/y"}, "/x:/y"},
        {"/a::/b:", {"/x"}, "/x:/a::/b:"},
        {"/usr/bin", {"/x", "/has:colon"}, ""},
        {"/usr/bin", {}, "/usr/bin"},
        {"/usr/bin", {"", "/y"}, ":/y:/usr/bin"},
    };
    for (const auto& row : rows) {
        Env env(Vars{{"HOME", "/h"}});
        if (row.path) env.set("PATH", *row.path);
        env.set("LAST", "1");
        env.prepend_path(row.dirs);
        EXPECT_EQ(env.get("PATH"), row.want) << row.path.value_or("(none)");
        // In place when PATH existed, else appended at the end.
        const auto& vars = env.vars();
        EXPECT_EQ(row.path ? vars[1].first : vars.back().first, "PATH");
        EXPECT_EQ(vars.size(), 3u);
    }
}

TEST(UserenvEnv, FromProcessListsTheProcessEnvironmentDecoded) {
    ScopedVar var("KORVO_TEST_LOSSY", "a\xff" "b=c");
    const Env env = Env::from_process();
    EXPECT_EQ(env.get("KORVO_TEST_LOSSY"), "a\uFFFDb=c");
    EXPECT_EQ(env.get("HOME"), ::getenv("HOME"));
}

std::string block(std::initializer_list<std::string_view> entries) {
    std::string out;
    for (auto e : entries) {
        out += e;
        out += '\0';
    }
    return out;
}

TEST(UserenvAbsorb, AppliesTheBlockBetweenTheFirstTwoMarkers) {
    Env env(Vars{{"HOME", "/h"}, {"PATH", "/usr/bin:/bin"}, {"PWD", "/proc-pwd"}, {"_", "/proc-underscore"}});
    const std::string output = "motd noise __KORVO_USER\n" + std::string(MARKER) +
                               block({"A=b=c", "NOEQUALS", "PATH=/opt/tools/bin:/usr/bin:/bin", "_=/usr/bin/env",
                                      "PWD=/shell", "SHLVL=2", "OLDPWD=/o", "=empty-name", "MULTI=l1\nl2", "HOME=/h"}) +
                               std::string(MARKER) + "trailing " + std::string(MARKER) + "X=1" + std::string(MARKER);
    ASSERT_TRUE(absorb(env, output));
    EXPECT_EQ(env.vars(), (Vars{{"HOME", "/h"},
                                {"PATH", "/opt/tools/bin:/usr/bin:/bin"},
                                {"PWD", "/proc-pwd"},
                                {"_", "/proc-underscore"},
                                {"A", "b=c"},
                                {"MULTI", "l1\nl2"}}));
}

TEST(UserenvAbsorb, ChangesNothingWithoutBothMarkers) {
    const Env before(Vars{{"HOME", "/h"}});
    for (const std::string& output : {std::string(), std::string("A=1"), std::string(MARKER) + block({"A=1"}),
                                     std::string("__KORVO_USER_ENV_") + block({"A=1"}) + std::string(MARKER)}) {
        Env env = before;
        EXPECT_FALSE(absorb(env, output));
        EXPECT_EQ(env, before);
    }
}

// A cache whose clock and shell the test drives.
struct FakeWorld {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    int runs = 0;
    std::vector<proctree::Command> seen;
    std::string value = "first";
    bool fail = false;

    Hooks hooks() {
        return Hooks{
            .now = [this] { return now; },
            .run = [this](proctree::Command cmd) -> Result<proctree::Captured> {
                ++runs;
                seen.push_back(std::move(cmd));
                if (fail) return korvo::fail("No such file or directory");
                return proctree::Captured{
                    .output = "noise" + std::string(MARKER) + block({"KORVO_LOGIN=" + value}) + std::string(MARKER)};
            },
        };
    }
};

TEST(UserenvCache, CapturesAgainOnlyOnceThirtySecondsPassed) {
    FakeWorld world;
    Cache cache(world.hooks());
    EXPECT_EQ(cache.current().get("KORVO_LOGIN"), "first");
    EXPECT_EQ(world.runs, 1);

    world.value = "second";
    struct Step {
        std::chrono::milliseconds later;
        int runs;
        const char* value;
    };
    // Times count from the first capture; a new capture restarts the count.
    const Step steps[] = {{10s, 1, "first"}, {29999ms, 1, "first"}, {30s, 2, "second"}, {59s, 2, "second"}};
    const auto start = world.now;
    for (const auto& step : steps) {
        world.now = start + step.later;
        EXPECT_EQ(cache.current().get("KORVO_LOGIN"), step.value) << step.later.count();
        EXPECT_EQ(world.runs, step.runs) << step.later.count();
    }
}

TEST(UserenvCache, CachesAFailedCaptureAsTheProcessEnvironment) {
    FakeWorld world;
    world.fail = true;
    Cache cache(world.hooks());
    ScopedVar var("KORVO_TEST_PROCESS_VAR", "kept");
    const Env env = cache.current();
    EXPECT_EQ(env, Env::from_process());
    EXPECT_FALSE(env.get("KORVO_LOGIN").has_value());
    world.now += 10s;
    world.fail = false;
    EXPECT_EQ(cache.current(), env);
    EXPECT_EQ(world.runs, 1);
}

TEST(UserenvCache, RunsTheShellNamedBySHELLOrBinSh) {
    struct Row {
        const char* shell;  // null: unset
        const char* program;
    };
    const Row rows[] = {
        {nullptr, "/bin/sh"},
        {"/usr/bin/zsh", "/usr/bin/zsh"},
        {"", ""},                   // used unchanged, even empty
        {"/bin/\xff" "sh", "/bin/sh"},  // not valid Unicode
    };
    for (const auto& row : rows) {
        ScopedVar var("SHELL", row.shell);
        FakeWorld world;
        Cache cache(world.hooks());
        (void)cache.current();
        ASSERT_EQ(world.seen.size(), 1u);
        const auto& cmd = world.seen.front();
        EXPECT_EQ(cmd.program, row.program);
        EXPECT_EQ(cmd.args, (std::vector<std::string>{"-ilc", std::string(CAPTURE_SCRIPT)}));
        EXPECT_FALSE(cmd.env.has_value());  // the shell inherits the program's environment
        EXPECT_FALSE(cmd.cwd.has_value());
    }
}

}  // namespace
}  // namespace korvo::userenv
