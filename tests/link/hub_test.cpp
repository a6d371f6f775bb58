#include "link/hub.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recorder.hpp"
#include "support/tempdir.hpp"

namespace korvo::state {
namespace {

using nlohmann::json;
using testing::RecordingEvents;

struct HubTest : ::testing::Test {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    Hub hub{events, json{{"name", "n"}}, "/work/root", nullptr};

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events->named("desktop://state"))
            out.push_back(e.payload["status"].get<std::string>());
        return out;
    }
    std::string last_detail() const {
        return hub.recent_activity().back()["detail"].get<std::string>();
    }
};

TEST(HumanBytes, FormatsEachUnitWithItsDecimals) {
    struct Row {
        std::uint64_t n;
        const char* text;
    } rows[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1 MB"},
        {12 * 1048576, "12 MB"}, {1073741824, "1.0 GB"}, {2469606195ull, "2.3 GB"},
    };
    for (const auto& r : rows) EXPECT_EQ(human_bytes(r.n), r.text) << r.n;
}

TEST(ClipDetail, CollapsesWhiteSpaceAndCutsAt120Characters) {
    EXPECT_EQ(clip_detail(" \t\n "), "");
    EXPECT_EQ(clip_detail("  a \n\t b\u3000c  "), "a b c");
    std::string exact(120, 'x');
    EXPECT_EQ(clip_detail(exact), exact);
    std::string longer(121, 'x');
    EXPECT_EQ(clip_detail(longer), std::string(119, 'x') + "…");
    // Multi-byte characters count as one each.
    std::string wide;
    for (int i = 0; i < 121; ++i) wide += "界";
    std::string expect;
    for (int i = 0; i < 119; ++i) expect += "界";
    EXPECT_EQ(clip_detail(wide), expect + "…");
    std::string wide_exact;
    for (int i = 0; i < 120; ++i) wide_exact += "界";
    EXPECT_EQ(clip_detail(wide_exact), wide_exact);
}

TEST_F(HubTest, KeepsTheLast200EntriesWithRisingSequenceNumbers) {
    for (int i = 1; i <= 201; ++i) hub.activity("info", "t", std::to_string(i));
    auto log = hub.recent_activity();
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front()["seq"], 2);
    EXPECT_EQ(log.front()["detail"], "2");
    EXPECT_EQ(log.back()["seq"], 201);
    hub.activity("warn", "t", "next");
    EXPECT_EQ(hub.recent_activity().back()["seq"], 202);
    auto entry = events->named("desktop://activity").back().payload;
    EXPECT_EQ(entry["seq"], 202);
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["method"], "t");
    EXPECT_THAT(entry["time"].get<std::string>(), ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
    EXPECT_EQ(entry.size(), 5u);
}

TEST_F(HubTest, DerivesTheRequestDetailFromItsParameters) {
    struct Row {
        json params;
        const char* detail;
    } rows[] = {
        {json{{"argv", json::array({"ls", 1, "-la"})}, {"command", "x"}}, "ls -la"},
        {json{{"argv", json::array()}}, ""},
        {json{{"argv", "ls"}, {"command", "make  build"}}, "make build"},
        {json{{"path", "/work/root"}}, ""},
        {json{{"path", "/work/root/app/src/x.c"}}, "app/src/x.c"},
        {json{{"path", "/work/rootless/x"}}, "/work/rootless/x"},
        {json{{"path", "/elsewhere/x"}}, "/elsewhere/x"},
        {json{{"path", 5}, {"abs_path", "/work/root/a"}}, "a"},
        {json{{"target", "db:5432"}}, "db:5432"},
        {json{{"other", 1}}, ""},
        {json(nullptr), ""},
        {json::array({1, 2}), ""},
    };
    for (const auto& r : rows) {
        hub.rpc_activity("m", r.params);
        EXPECT_EQ(last_detail(), r.detail) << r.params.dump();
        EXPECT_EQ(hub.recent_activity().back()["level"], "info");
    }
}

TEST_F(HubTest, StatusFollowsConnectionBusyAndReplacedRules) {
    EXPECT_EQ(hub.snapshot()["status"], "offline");
    hub.set_replaced(true);
    EXPECT_EQ(hub.snapshot()["status"], "replaced");
    auto id = hub.connection_up();
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(hub.snapshot()["status"], "replaced");
    hub.heard_from_platform();
    EXPECT_EQ(hub.snapshot()["status"], "idle");
    hub.rpc_begin("exec");
    EXPECT_EQ(hub.snapshot()["status"], "busy");
    hub.connection_down(id + 7);  // someone else's id: nothing happens
    EXPECT_EQ(hub.snapshot()["status"], "busy");
    hub.connection_down(id);
    EXPECT_EQ(hub.snapshot()["status"], "offline");
    // The request of the lost connection ends later; the count stays at 0.
    hub.rpc_end("exec");
    auto id2 = hub.connection_up();
    EXPECT_EQ(id2, 2u);
    EXPECT_EQ(hub.snapshot()["status"], "idle");
    // connection_up while replaced changes nothing that a window sees, so it sends nothing.
    EXPECT_THAT(statuses(),
                ::testing::ElementsAre("replaced", "idle", "busy", "offline", "idle"));
}

TEST_F(HubTest, OverlappingRequestsKeepTheStatusBusyUntilTheLastOneEnds) {
    hub.connection_up();
    for (int i = 0; i < 3; ++i) hub.rpc_begin("exec");
    hub.rpc_begin("info");  // not a request that makes the computer busy
    for (int i = 0; i < 2; ++i) {
        hub.rpc_end("exec");
        EXPECT_EQ(hub.snapshot()["status"], "busy") << i;
    }
    hub.rpc_end("exec");
    EXPECT_EQ(hub.snapshot()["status"], "idle");
    hub.rpc_end("exec");  // one end too many stays at idle
    hub.rpc_begin("job.run");
    EXPECT_EQ(hub.snapshot()["status"], "busy");
    EXPECT_THAT(statuses(), ::testing::ElementsAre("idle", "busy", "idle", "busy"));
}

TEST_F(HubTest, SendsAStateEventOnlyWhenTheSnapshotChanged) {
    auto count = [&] { return events->named("desktop://state").size(); };
    hub.rpc_begin("job.start");
    hub.rpc_end("job.start");
    hub.rpc_end("run");  // already 0
    hub.heard_from_platform();  // not replaced
    EXPECT_EQ(count(), 0u);
    hub.set_jobs_running(3);
    hub.set_jobs_running(3);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(events->named("desktop://state").back().payload["jobs_running"], 3);
    hub.rpc_begin("exec");  // offline: the count changes but the status does not
    hub.rpc_end("exec");
    EXPECT_EQ(count(), 1u);
    hub.connection_up();
    for (const char* m : {"run", "exec", "job.run"}) {
        hub.rpc_begin(m);
        hub.rpc_end(m);
    }
    EXPECT_EQ(count(), 8u);
    hub.set_root("/other");
    EXPECT_EQ(hub.snapshot()["workspace_root"], "/other");
}

// An event sink that holds the first event it is given inside emit until the test lets it go,
// and records every event in the order it was delivered.
class HoldingEvents : public Events {
public:
    void emit(std::string_view event, const json& payload) override {
        std::unique_lock lock(mutex_);
        if (!held_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
        }
        delivered_.push_back({std::string(event), payload});
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<testing::Event> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;                      // guarded by mutex_
    bool released_ = false;                  // guarded by mutex_
    std::vector<testing::Event> delivered_;  // guarded by mutex_
};

// Two changes race: the first one's event is still on its way when the second change is made.
// The windows must get both in the order of the changes, so that the last one they see is the
// current state.
TEST(HubOrder, EventsLeaveInTheOrderOfTheChangesWhenChangesRace) {
    struct Row {
        const char* what;
        std::function<void(Hub&, int)> change;
        // The value of the change that an event carries.
        std::function<int(const json&)> value;
    } rows[] = {
        {"state", [](Hub& h, int n) { h.set_jobs_running(static_cast<std::size_t>(n)); },
         [](const json& p) { return p["jobs_running"].get<int>(); }},
        {"activity", [](Hub& h, int n) { h.activity("info", "order", std::to_string(n)); },
         [](const json& p) { return std::stoi(p["detail"].get<std::string>()); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto events = std::make_shared<HoldingEvents>();
        Hub hub(events, json::object(), "/work/root", nullptr);
        std::thread first([&] { r.change(hub, 1); });
        ASSERT_TRUE(events->wait_held());
        r.change(hub, 2);  // while the first change's event is held up
        events->release();
        first.join();
        std::vector<int> seen;
        for (const auto& e : events->delivered()) seen.push_back(r.value(e.payload));
        EXPECT_THAT(seen, ::testing::ElementsAre(1, 2));
    }
    // Many threads at once, without any order of their own: the activity entries arrive in
    // sequence order, and the last state event shows the hub's current state.
    auto recorder = std::make_shared<RecordingEvents>();
    Hub hub(recorder, json::object(), "/work/root", nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&hub, t] {
            for (int i = 0; i < 500; ++i) {
                hub.set_jobs_running(static_cast<std::size_t>(t * 1000 + i));
                hub.activity("info", "order", "x");
            }
        });
    }
    for (auto& t : threads) t.join();
    std::optional<json> last_state;
    std::uint64_t last_seq = 0;
    for (const auto& e : recorder->all()) {
        if (e.name == "desktop://state") {
            last_state = e.payload;
        } else {
            auto seq = e.payload["seq"].get<std::uint64_t>();
            EXPECT_EQ(seq, last_seq + 1);
            last_seq = seq;
        }
    }
    ASSERT_TRUE(last_state);
    EXPECT_EQ((*last_state)["jobs_running"], hub.snapshot()["jobs_running"]);
    EXPECT_EQ(last_seq, 4000u);
}

TEST(Scan, KeepsOnlyRealFoldersSortedByBytes) {
    testing::TempDir root;
    root.write("plain-file", "x");
    root.write("a/f.txt", "12345");
    root.write("B/f.txt", std::string(2048, 'y'));
    root.write(".hidden/f", "");
    root.write("stopped/.korvo/jobs/1/exit", "0");
    std::filesystem::create_directory_symlink(root / "a", root / "link-to-a");
    JobsView jobs{
        .running_in = [&](const std::filesystem::path& p) { return p.filename() == "a"; },
        .has_records = [&](const std::filesystem::path& p) { return p.filename() == "stopped"; },
        .running_count = [] { return std::size_t{0}; },
    };
    auto rows = scan(root.path(), jobs);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (json{{"subdir", ".hidden"}, {"size", "0 B"}, {"state", "idle"}}));
    EXPECT_EQ(rows[1], (json{{"subdir", "B"}, {"size", "2.0 KB"}, {"state", "idle"}}));
    EXPECT_EQ(rows[2], (json{{"subdir", "a"}, {"size", "5 B"}, {"state", "running"}}));
    EXPECT_EQ(rows[3]["state"], "stopped");
    EXPECT_TRUE(scan(root / "missing", jobs).empty());
}

TEST(Rescan, ReplacesFactsAndRowsAndReportsTheChange) {
    testing::TempDir root;
    root.write("app/x", "abc");
    auto events = std::make_shared<RecordingEvents>();
    Hub hub(events, json::object(), root.path(),
            [](const std::filesystem::path&) { return json{{"name", "box"}}; });
    hub.rescan(JobsView{});
    auto snap = hub.snapshot();
    EXPECT_EQ(snap["device"]["name"], "box");
    ASSERT_EQ(snap["workspaces"].size(), 1u);
    EXPECT_EQ(snap["workspaces"][0]["size"], "3 B");
    EXPECT_EQ(events->named("desktop://state").size(), 1u);
    hub.rescan(JobsView{});
    EXPECT_EQ(events->named("desktop://state").size(), 1u);
}

}  // namespace
}  // namespace korvo::state
