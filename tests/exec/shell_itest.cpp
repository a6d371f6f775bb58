#include "exec/shell.hpp"

#include <gtest/gtest.h>

#include "support/procscan.hpp"
#include "support/tempdir.hpp"

namespace korvo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
constexpr std::size_t kReplyText = 8u << 20;

TEST(Exec, RunsTheCommandInTheWorkspaceRootWithErrorsMerged) {
    TempDir root;
    TempDir bin;
    auto reply = exec(json{{"command", "pwd; echo oops >&2; exit 3"}}, root.path(), bin.path());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["exit_code"], 3);
    EXPECT_EQ((*reply)["stdout"], root.path().string() + "\noops\n");
    EXPECT_TRUE((*reply)["duration_ms"].is_number_unsigned());
}

TEST(Exec, KeepsTheEndOfALargeOutputAndSaysThatItWasCut) {
    TempDir root;
    // About 21 MB of output, more than one reply may carry.
    auto reply = exec(json{{"command", "seq 1 3000000"}}, root.path(), root.path());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const auto& out = (*reply)["stdout"].get_ref<const std::string&>();
    EXPECT_EQ((*reply)["exit_code"], 0);
    EXPECT_LE(out.size(), kReplyText);
    EXPECT_GT(out.size(), kReplyText / 2) << "as much as fits is kept";
    EXPECT_TRUE(out.ends_with("2999999\n3000000\n"));
    EXPECT_EQ(reply->value("truncated", false), true) << "the reply says that the output was cut";
    // An output that fits comes whole, without the mark.
    auto small = exec(json{{"command", "seq 1 3"}}, root.path(), root.path());
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(*small, (json{{"exit_code", 0}, {"stdout", "1\n2\n3\n"}, {"duration_ms", (*small)["duration_ms"]}}));
}

TEST(Exec, UsesCwdOnlyWhenItIsAString) {
    TempDir root;
    TempDir other;
    TempDir bin;
    struct Row {
        json cwd;
        std::string want;
    };
    for (const auto& row : {Row{other.path().string(), other.path().string()}, Row{nullptr, root.path().string()},
                            Row{5, root.path().string()}}) {
        auto reply = exec(json{{"command", "pwd"}, {"cwd", row.cwd}}, root.path(), bin.path());
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["stdout"], row.want + "\n") << row.cwd.dump();
    }
}

TEST(Exec, AnEmptyCommandSucceedsAndAMissingOneFails) {
    TempDir root;
    auto empty = exec(json{{"command", ""}}, root.path(), root.path());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["exit_code"], 0);
    EXPECT_EQ((*empty)["stdout"], "");
    for (const auto& params : {json::object(), json{{"command", 1}}, json{{"command", nullptr}}, json(nullptr)}) {
        auto r = exec(params, root.path(), root.path());
        ASSERT_FALSE(r.has_value()) << params.dump();
        EXPECT_EQ(r.error(), "missing command");
    }
}

TEST(Exec, TheLauncherDirectoryComesFirstOnPathAndRequestVariablesArrive) {
    TempDir root;
    TempDir bin;
    auto reply = exec(json{{"command", "echo \"$PATH|$GIT_TERMINAL_PROMPT|$ONLY\""},
                           {"env", {{"PATH", "/opt/x"}, {"GIT_TERMINAL_PROMPT", "1"}, {"ONLY", "yes"}, {"N", 5}}}},
                      root.path(), bin.path());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["stdout"], bin.path().string() + ":/opt/x|1|yes\n");
}

TEST(Exec, ANonexistentWorkingDirectoryFailsTheRequest) {
    TempDir root;
    auto r = exec(json{{"command", "true"}, {"cwd", (root / "nope").string()}}, root.path(), root.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST(Exec, TimesOutAndLeavesNothingRunning) {
    TempDir root;
    auto r = exec(json{{"command", "echo $$ > pid; sleep 30 & sleep 30"}, {"timeout_sec", 1}}, root.path(),
                  root.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "command timed out after 1s");
    auto pid = std::stoi(testing::read_file(root / "pid"));
    EXPECT_TRUE(testing::eventually([&] { return testing::live_in_group(pid) == 0; }));
}

TEST(ExecTimeout, CountsOnlyNonNegativeWholeNumbers) {
    struct Row {
        json value;
        std::chrono::milliseconds want;
    };
    for (const auto& row : {Row{12, 12s}, Row{0, 0s}, Row{12.5, 300s}, Row{-1, 300s}, Row{"12", 300s},
                            Row{12.0, 300s}, Row{nullptr, 300s}})
        EXPECT_EQ(timeout(json{{"timeout_sec", row.value}}), row.want) << row.value.dump();
    EXPECT_EQ(timeout(json::object()), 300s);
}

TEST(ShellCommand, IsBinShWithAClearedEnvironment) {
    userenv::Env env;
    env.set("A", "1");
    auto cmd = command("echo hi", "/tmp", env);
    EXPECT_EQ(cmd.program, "/bin/sh");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "echo hi"}));
    ASSERT_TRUE(cmd.env.has_value());
    EXPECT_EQ(*cmd.env, (proctree::Vars{{"A", "1"}}));
    EXPECT_EQ(cmd.cwd, std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace korvo::shell
