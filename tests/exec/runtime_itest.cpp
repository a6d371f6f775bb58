#include "exec/runtime.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/fakeruntime.hpp"
#include "support/tempdir.hpp"

namespace korvo::runtime {
namespace {

using nlohmann::json;
using testing::FakeRuntime;
using testing::TempDir;

TEST(RuntimeRun, BundledNamesRunTheManagedProgramsWithTheOverrides) {
    FakeRuntime fake;
    Runtime rt(fake.root());
    TempDir root;
    // A python3 earlier on the user's PATH must not be taken.
    root.write("shadow/python3", "#!/bin/sh\necho shadow\n");
    ::chmod((root / "shadow/python3").c_str(), 0755);
    auto reply = rt.run(json{{"argv", {"python3", "-V"}},
                             {"env", {{"PATH", (root / "shadow").string() + ":/opt/x"}, {"GIT_TERMINAL_PROMPT", "1"}}}},
                        root.path());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["exit_code"], 0);
    auto out = (*reply)["stdout"].get<std::string>();
    EXPECT_EQ(out, "fake python3 -V\nPATH=" + (fake.root() / "git/bin").string() + ":" +
                       (fake.root() / "python/bin").string() + ":" + (root / "shadow").string() +
                       ":/opt/x\nGIT_TERMINAL_PROMPT=0\n");
}

TEST(RuntimeRun, OtherNamesAreLookedUpOnPath) {
    FakeRuntime fake;
    Runtime rt(fake.root());
    TempDir root;
    auto found = rt.run(json{{"argv", {"sh", "-c", "echo $0 $1", "x", "y"}}, {"cwd", root.path().string()}},
                        "/nonexistent");
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ((*found)["stdout"], "x y\n");
    auto missing = rt.run(json{{"argv", {"nosuchtool-korvo"}}}, root.path());
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (json{{"duration_ms", 0}, {"exit_code", 127}, {"stdout", "nosuchtool-korvo: command not found"}}));
}

TEST(ProgramLookup, SkipsEmptyAndRelativePathEntries) {
    // A program planted in whatever folder a lookup runs in must never be found through an
    // empty or relative PATH entry; only absolute entries are searched, in order.
    TempDir dir;
    for (const char* rel : {"planted/tool-korvo", "tool-korvo", "abs/tool-korvo"}) {
        dir.write(rel, "#!/bin/sh\necho ran\n");
        ::chmod((dir / rel).c_str(), 0755);
    }
    const std::string abs = (dir / "abs").string();
    struct Row {
        std::string path;
        bool found;
    };
    const Row rows[] = {
        {"planted", false},
        {"./planted", false},
        {":/nonexistent", false},
        {"/nonexistent::", false},
        {"planted:" + abs, true},
        {":" + abs, true},
    };
    Runtime rt("/nonexistent-runtime");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto which_found = which("tool-korvo", row.path, dir.path());
        EXPECT_EQ(which_found.has_value(), row.found);
        if (which_found) {
            EXPECT_EQ(*which_found, dir / "abs/tool-korvo");
        }
        auto ran = rt.run(json{{"argv", {"tool-korvo"}}, {"cwd", dir.path().string()}, {"env", {{"PATH", row.path}}}},
                          dir.path());
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_EQ((*ran)["exit_code"], row.found ? 0 : 127);
        // A process started by its bare name looks it up on the child's PATH the same way.
        proctree::Command cmd;
        cmd.program = "tool-korvo";
        cmd.env = proctree::Vars{{"PATH", row.path}};
        cmd.cwd = dir.path();
        auto spawned = proctree::collect(std::move(cmd), {.timeout = std::chrono::seconds(30)});
        EXPECT_EQ(spawned.has_value(), row.found) << (spawned ? spawned->output : spawned.error());
        if (!row.found && !spawned) {
            EXPECT_EQ(spawned.error(), "No such file or directory");
        }
    }
}

TEST(RuntimeRun, RefusesBadArgumentLists) {
    FakeRuntime fake;
    Runtime rt(fake.root());
    struct Row {
        json params;
        std::string error;
    };
    for (const auto& row : {Row{json::object(), "missing argv"}, Row{json{{"argv", "git"}}, "missing argv"},
                            Row{json{{"argv", json::array()}}, "empty argv"},
                            Row{json{{"argv", {"git", 1}}}, "argv must be strings"},
                            Row{json{{"argv", {1}}}, "argv must be strings"}}) {
        auto r = rt.run(row.params, "/");
        ASSERT_FALSE(r.has_value()) << row.params.dump();
        EXPECT_EQ(r.error(), row.error);
    }
}

TEST(RuntimeRun, AMissingBundledProgramIsAnError) {
    TempDir empty;
    Runtime rt(empty.path());
    for (const char* name : {"python3", "git"}) {
        auto r = rt.run(json{{"argv", {name}}}, empty.path());
        ASSERT_FALSE(r.has_value());
        auto sub = std::string(name) == "git" ? "git/bin/git" : "python/bin/python3";
        EXPECT_EQ(r.error(), fmt::format("bundled {} missing at {}", name, (empty.path() / sub).string()));
    }
}

TEST(RuntimeEnv, OverridesComeInOrderAndBeatTheRequest) {
    Runtime rt("/R");
    auto o = rt.overrides();
    EXPECT_EQ(o.dirs, (std::vector<std::string>{"/R/git/bin", "/R/python/bin"}));
    EXPECT_EQ(o.vars, (proctree::Vars{{"GIT_CONFIG_NOSYSTEM", "1"},
                                      {"GIT_TERMINAL_PROMPT", "0"},
                                      {"GCM_INTERACTIVE", "never"},
                                      {"PYTHONUTF8", "1"},
                                      {"PYTHONDONTWRITEBYTECODE", "1"},
                                      {"GIT_EXEC_PATH", "/R/git/libexec/git-core"},
                                      {"GIT_TEMPLATE_DIR", "/R/git/share/git-core/templates"}}));
    auto env = rt.env(json{{"PYTHONUTF8", "0"}, {"MINE", "m"}});
    EXPECT_EQ(env.get("PYTHONUTF8"), "1");
    EXPECT_EQ(env.get("MINE"), "m");
    auto agent = agent_env(json{{"PATH", "/opt/x"}}, "/data/bin");
    EXPECT_EQ(agent.get("PATH"), "/data/bin:/opt/x");
}

TEST(Launcher, IsWrittenLineByLineWithQuotesEscaped) {
    TempDir dir;
    auto root = dir / "it's";
    Runtime rt(root);
    auto bin = dir / "data" / "bin";
    ASSERT_TRUE(rt.install_cli(bin).has_value());
    auto q = [](const std::string& s) { return "'" + s + "'"; };
    std::string r = (dir.path() / "it'\\''s").string();
    std::vector<std::string> want = {
        "#!/bin/sh",
        "PATH=" + q(r + "/git/bin:" + r + "/python/bin") + ":\"$PATH\"",
        "export PATH",
        "GIT_CONFIG_NOSYSTEM='1'", "export GIT_CONFIG_NOSYSTEM",
        "GIT_TERMINAL_PROMPT='0'", "export GIT_TERMINAL_PROMPT",
        "GCM_INTERACTIVE='never'", "export GCM_INTERACTIVE",
        "PYTHONUTF8='1'", "export PYTHONUTF8",
        "PYTHONDONTWRITEBYTECODE='1'", "export PYTHONDONTWRITEBYTECODE",
        "GIT_EXEC_PATH=" + q(r + "/git/libexec/git-core"), "export GIT_EXEC_PATH",
        "GIT_TEMPLATE_DIR=" + q(r + "/git/share/git-core/templates"), "export GIT_TEMPLATE_DIR",
        "exec " + q(r + "/python/bin/python3") + " " + q(r + "/korvo/korvo.py") + " \"$@\"",
    };
    auto text = testing::read_file(bin / "korvo");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(lines, want);
    struct stat st {};
    ASSERT_EQ(::stat((bin / "korvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Launcher, RunsTheProgramWithTheManagedPython) {
    FakeRuntime fake;
    Runtime rt(fake.root());
    TempDir dir;
    ASSERT_TRUE(rt.install_cli(dir / "bin").has_value());
    proctree::Command cmd;
    cmd.program = dir / "bin" / "korvo";
    cmd.args = {"status", "a b"};
    cmd.env = proctree::Vars{{"PATH", "/usr/bin:/bin"}};
    auto r = proctree::collect(std::move(cmd), {.timeout = std::chrono::seconds(10), .merge_stderr = true});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->output.substr(0, r->output.find('\n')),
              "fake python3 " + (fake.root() / "korvo/korvo.py").string() + " status a b");
}

TEST(Launcher, InstallFailsWithTheSystemText) {
    TempDir dir;
    dir.write("file", "x");
    auto r = Runtime("/R").install_cli(dir / "file" / "bin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
}  // namespace korvo::runtime
