#include "exec/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fakeruntime.hpp"
#include "support/procscan.hpp"
#include "support/tempdir.hpp"

namespace korvo::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::group_members;
using testing::read_file;
using testing::TempDir;

struct Fixture {
    TempDir dir;
    testing::FakeRuntime fake;
    runtime::Runtime rt{fake.root()};
    Daemons daemons;
    fs::path ws = dir / "app" / "ws";

    Fixture() { fs::create_directories(ws); }
    ~Fixture() { daemons.shutdown(); }

    json params(std::string name, std::string script, std::string fingerprint = "f1",
                const fs::path* workspace = nullptr) const {
        return {{"workspace", (workspace ? *workspace : ws).string()},
                {"name", name},
                {"argv", {"sh", "-c", script}},
                {"log_path", (dir / "logs" / (name + ".log")).string()},
                {"fingerprint", fingerprint}};
    }
    fs::path log(const std::string& name) const { return dir / "logs" / (name + ".log"); }
    std::optional<proctree::Stamp> stamp(const std::string& name,
                                         const fs::path& app_dir = {}) const {
        return proctree::Stamp::parse(
            read_file(marker(app_dir.empty() ? dir / "app" : app_dir, name)));
    }
};

// Whether every process of the group has ended; a killed child that its tree has not reaped
// yet lingers as a zombie and counts as ended.
bool gone(proctree::Group g) {
    return eventually([&] {
        for (pid_t pid : group_members(g)) {
            auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
                return false;
        }
        return true;
    });
}

TEST(Daemons, ParametersAreCheckedInOrder) {
    Fixture f;
    auto base = f.params("d", "sleep 30");
    struct Row {
        const char* drop_or_break;
        json value;  // null: remove the key
        std::string error;
    };
    const std::vector<Row> rows = {
        {"workspace", nullptr, "missing workspace"},
        {"workspace", 5, "missing workspace"},
        {"name", nullptr, "missing name"},
        {"name", 3, "missing name"},
        {"argv", "sh", "missing argv"},
        {"argv", json::array({"sh", 1}), "argv must be strings"},
        {"argv", json::array(), "empty argv"},
        {"log_path", nullptr, "missing log_path"},
        {"fingerprint", nullptr, "missing fingerprint"},
        {"fingerprint", 1, "missing fingerprint"},
        {"argv", json::array({"nosuchtool-xyz"}), "nosuchtool-xyz: command not found"},
    };
    for (const auto& row : rows) {
        json p = base;
        if (row.value.is_null())
            p.erase(row.drop_or_break);
        else
            p[row.drop_or_break] = row.value;
        auto r = f.daemons.ensure(f.rt, p);
        ASSERT_FALSE(r.has_value()) << row.error;
        EXPECT_EQ(r.error(), row.error);
    }
    auto no_parent = base;
    no_parent["workspace"] = "/";
    auto r = f.daemons.ensure(f.rt, no_parent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "workspace / has no parent");
    EXPECT_EQ(f.daemons.size(), 0u);
}

TEST(Daemons, ANameMustBeOneHarmlessFolderName) {
    Fixture f;
    // Each of these would put the marker folder outside "daemons" (anywhere at all for an
    // absolute name) or where orphan reaping never looks.
    const std::string outside = (f.dir / "outside").string();
    struct Row {
        std::string name;
        std::string error;
    };
    const std::vector<Row> rows = {
        {outside, "invalid name \"" + outside + "\""},
        {"../escaped", "invalid name \"../escaped\""},
        {"web/api", "invalid name \"web/api\""},
        {"..", "invalid name \"..\""},
        {".", "invalid name \".\""},
        {"", "invalid name \"\""},
        {"a b", "invalid name \"a b\""},
        {std::string(65, 'n'), "invalid name \"" + std::string(65, 'n') + "\""},
    };
    for (const auto& row : rows) {
        auto r = f.daemons.ensure(f.rt, f.params(row.name, "sleep 30"));
        ASSERT_FALSE(r.has_value()) << row.name;
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_EQ(f.daemons.size(), 0u);
    EXPECT_FALSE(fs::exists(f.dir / "outside")) << "a marker was written outside the folder";
    EXPECT_FALSE(fs::exists(f.dir / "app" / ".korvo" / "escaped"));
    EXPECT_FALSE(fs::exists(f.dir / "app" / ".korvo" / "daemons" / "web"));

    // The id rules' whole range is accepted.
    const std::string longest(64, 'n');
    for (const auto& name : {std::string("Web-api_2"), longest}) {
        auto r = f.daemons.ensure(f.rt, f.params(name, "exec sleep 30"));
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        EXPECT_TRUE(fs::is_regular_file(marker(f.dir / "app", name))) << name;
    }
}

TEST(Daemons, ARunningDaemonIsKeptARestartedOneAppendsToItsLog) {
    Fixture f;
    auto first = f.daemons.ensure(f.rt, f.params("d", "echo started; exec sleep 30"));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, json::parse(R"({"restarted":true})"));
    auto stamp = f.stamp("d");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->start, proctree::started_at(stamp->group));

    // Same fingerprint while running: kept, even with another argv.
    EXPECT_EQ(*f.daemons.ensure(f.rt, f.params("d", "echo other; exec sleep 30")),
              json::parse(R"({"restarted":false})"));
    EXPECT_EQ(f.stamp("d"), stamp);
    EXPECT_EQ(group_members(stamp->group).size(), 1u);

    // Dead: started again, the log accumulates.
    ::kill(-stamp->group, SIGKILL);
    ASSERT_TRUE(gone(stamp->group));
    EXPECT_EQ(*f.daemons.ensure(f.rt, f.params("d", "echo again; exec sleep 30")),
              json::parse(R"({"restarted":true})"));
    EXPECT_EQ(read_file(f.log("d")), "started\nagain\n");
    auto second = f.stamp("d");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->group, stamp->group);

    // A changed fingerprint kills the old group at once, even one that ignores SIGTERM.
    auto third = f.daemons.ensure(f.rt, f.params("d", "trap '' TERM; exec sleep 30", "f2"));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, json::parse(R"({"restarted":true})"));
    EXPECT_TRUE(gone(second->group));
    EXPECT_EQ(f.daemons.size(), 1u);
}

TEST(Daemons, TheSameNameInTwoWorkspacesGivesTwoDaemons) {
    Fixture f;
    const fs::path other = f.dir / "other" / "ws";
    fs::create_directories(other);
    ASSERT_TRUE(f.daemons.ensure(f.rt, f.params("d", "exec sleep 30")).has_value());
    ASSERT_TRUE(f.daemons.ensure(f.rt, f.params("d", "exec sleep 30", "f1", &other)).has_value());
    EXPECT_EQ(f.daemons.size(), 2u);
    auto a = f.stamp("d"), b = f.stamp("d", f.dir / "other");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->group, b->group);
    EXPECT_EQ(group_members(a->group).size(), 1u);
    EXPECT_EQ(group_members(b->group).size(), 1u);
}

TEST(Daemons, AProgramThatExitsAtOnceFailsWithTheLogsLastLines) {
    Fixture f;
    auto r = f.daemons.ensure(
        f.rt, f.params("quick", "i=0; while [ $i -lt 25 ]; do echo line$i; i=$((i+1)); done; exit 3"));
    ASSERT_FALSE(r.has_value());
    std::string want = "daemon quick exited right after start (exit code 3):\n";
    for (int i = 5; i < 25; ++i) want += "line" + std::to_string(i) + (i < 24 ? "\n" : "");
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(f.daemons.size(), 0u);

    auto killed = f.daemons.ensure(f.rt, f.params("sig", "kill -TERM $$"));
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error(), "daemon sig exited right after start (exit code 143):\n");
}

TEST(Daemons, ShutdownLeavesNoProcessAndNoMarker) {
    Fixture f;
    ASSERT_TRUE(f.daemons.ensure(f.rt, f.params("polite", "sleep 30 & wait")).has_value());
    ASSERT_TRUE(f.daemons.ensure(f.rt, f.params("stubborn", "trap '' TERM; sleep 30 & wait; sleep 30"))
                    .has_value());
    auto a = f.stamp("polite"), b = f.stamp("stubborn");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(group_members(b->group).size(), 2u) << "the shell and its sleep";

    const auto began = std::chrono::steady_clock::now();
    f.daemons.shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    ::testing::Test::RecordProperty(
        "shutdown_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_TRUE(gone(a->group));
    EXPECT_TRUE(gone(b->group));
    EXPECT_FALSE(fs::exists(marker(f.dir / "app", "polite")));
    EXPECT_FALSE(fs::exists(marker(f.dir / "app", "stubborn")));
    EXPECT_EQ(f.daemons.size(), 0u);
    for (auto g : proctree::GLOBAL.groups()) {
        EXPECT_NE(g, a->group);
        EXPECT_NE(g, b->group);
    }

    // The table takes new daemons after a shutdown.
    EXPECT_EQ(*f.daemons.ensure(f.rt, f.params("polite", "exec sleep 30")),
              json::parse(R"({"restarted":true})"));
}

TEST(Daemons, ReapOrphansKeepsTrackedMarkersAndClearsTheRest) {
    Fixture f;
    ASSERT_TRUE(f.daemons.ensure(f.rt, f.params("mine", "exec sleep 30")).has_value());
    const std::string mine = read_file(marker(f.dir / "app", "mine"));

    // A daemon of an "earlier run": a live group whose marker nobody tracks.
    Daemons earlier;
    ASSERT_TRUE(earlier.ensure(f.rt, f.params("orphan", "exec sleep 30")).has_value());
    auto orphan = f.stamp("orphan");
    ASSERT_TRUE(orphan.has_value());
    // A marker whose process is gone, and one naming a recycled id (another start second).
    TempDir::write_file(marker(f.dir / "app", "dead"), "999999 1");
    TempDir::write_file(marker(f.dir / "app", "recycled"),
                        std::to_string(::getpid()) + " 1");
    f.dir.write("plainfile", "not a folder");

    f.daemons.reap_orphans(f.dir.path());
    EXPECT_EQ(read_file(marker(f.dir / "app", "mine")), mine);
    EXPECT_TRUE(gone(orphan->group));
    EXPECT_FALSE(fs::exists(marker(f.dir / "app", "orphan")));
    EXPECT_FALSE(fs::exists(marker(f.dir / "app", "dead")));
    EXPECT_FALSE(fs::exists(marker(f.dir / "app", "recycled")));
    EXPECT_EQ(::kill(::getpid(), 0), 0);

    f.daemons.reap_orphans(f.dir / "no-such-root");
    EXPECT_EQ(f.daemons.size(), 1u);
}

}  // namespace
}  // namespace korvo::daemon
