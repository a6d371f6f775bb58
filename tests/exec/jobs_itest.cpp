#include "exec/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "exec/callbacks.hpp"
#include "exec/reaper.hpp"
#include "exec/shell.hpp"
#include "exec/userenv.hpp"
#include "support/procscan.hpp"
#include "support/receiver.hpp"
#include "support/rerun.hpp"
#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CallbackReceiver;
using testing::eventually;
using testing::live_in_group;
using testing::read_file;
using testing::returns_within;
using testing::TempDir;
using testing::zombie_children;

// Runs fn as the program's tasks do: a blocking call awaited on the runtime.
template <class F>
Result<std::invoke_result_t<F&>> run_blocking(async::Runtime& runtime, F fn) {
    std::promise<Result<std::invoke_result_t<F&>>> done;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
            auto pending = async::blocking(std::move(fn));
            done.set_value(co_await std::move(pending));
        },
        boost::asio::detached);
    return done.get_future().get();
}

// A workspace with one application folder "app" whose workspace folder is "app/ws".
class JobsTest : public ::testing::Test {
protected:
    JobsTest() {
        std::filesystem::create_directories(workspace());
        jobs_ = std::make_shared<Jobs>(root_ / "bin");
    }

    ~JobsTest() override {
        // No job of a test may outlive it, and nothing it started may stay a zombie.
        jobs_->shutdown();
        EXPECT_TRUE(eventually([&] { return jobs_->idle(); })) << "a waiter did not finish";
        EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
    }

    std::filesystem::path app() const { return root_ / "app"; }
    std::filesystem::path workspace() const { return root_ / "app" / "ws"; }
    std::filesystem::path dir(const std::string& id) const { return job_dir(app(), id); }

    json params(const std::string& id, const std::string& command, json extra = json::object()) const {
        json p{{"workspace", workspace().string()}, {"job_id", id}, {"command", command}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    }

    json ask(const std::string& id, json extra = json::object()) const {
        json p{{"workspace", workspace().string()}, {"job_id", id}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return p;
    }

    bool ended(const std::string& id) const {
        return eventually([&] { return !jobs_->is_live(dir(id)); });
    }

    proctree::Group group_of(const std::string& id) const {
        std::optional<proctree::Stamp> stamp;
        eventually([&] {
            stamp = proctree::Stamp::parse(read_file(dir(id) / "group"));
            return stamp.has_value();
        });
        return stamp ? stamp->group : 0;
    }

    TempDir root_;
    std::shared_ptr<Jobs> jobs_;
};

TEST_F(JobsTest, ABackgroundJobRunsAndLeavesItsRecords) {
    auto r = jobs_->start(params("j1", "echo out; echo err >&2; pwd; exit 3"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"started", true}}));
    ASSERT_TRUE(ended("j1"));
    EXPECT_EQ(read_exit(dir("j1")), 3);
    EXPECT_EQ(read_file(dir("j1") / "cmd"), "echo out; echo err >&2; pwd; exit 3");
    EXPECT_EQ(read_file(dir("j1") / "log"), "out\nerr\n" + workspace().string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir("j1") / "group"));
    EXPECT_FALSE(std::filesystem::exists(dir("j1") / "service"));
    auto exit = Jobs::exit(ask("j1"));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, (json{{"exit_code", 3}}));
}

TEST_F(JobsTest, AJobSeesTheLauncherDirectoryFirstAndItsOwnVariables) {
    ASSERT_TRUE(jobs_->start(params("env", "echo \"$PATH|$MINE\"", {{"env", {{"PATH", "/opt/x"}, {"MINE", "m"}}}})));
    ASSERT_TRUE(ended("env"));
    EXPECT_EQ(read_file(dir("env") / "log"), (root_ / "bin").string() + ":/opt/x|m\n");
}

TEST_F(JobsTest, AnIdNamesOneJobForGood) {
    ASSERT_EQ(*jobs_->start(params("once", "exit 5")), (json{{"started", true}}));
    ASSERT_TRUE(ended("once"));
    auto again = jobs_->start(params("once", "echo second"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (json{{"started", false}}));
    auto run = jobs_->run(params("once", "echo second"));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "job once already exists");
    EXPECT_EQ(read_file(dir("once") / "cmd"), "exit 5");
    EXPECT_EQ(read_exit(dir("once")), 5);
}

TEST_F(JobsTest, AShellThatCannotStartIsRecordedWith127AndBothCallbacks) {
    CallbackReceiver server;
    auto missing = (root_ / "nowhere").string();
    auto r = jobs_->start(params("bad", "true", {{"cwd", missing},
                                                 {"callback", {{"base_url", server.base_url()}, {"token", "t"}}}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"started", true}}));
    EXPECT_FALSE(jobs_->is_live(dir("bad")));
    EXPECT_EQ(read_exit(dir("bad")), 127);
    EXPECT_EQ(read_file(dir("bad") / "log"), "cannot start in " + missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir("bad") / "group"));
    ASSERT_TRUE(server.wait_for(2, 10s));
    auto posts = server.posts();
    EXPECT_EQ(posts[0].path, "/bad/started");
    EXPECT_EQ(posts[1].path, "/bad/done");
    EXPECT_EQ(posts[1].part("exit_code")->bytes, "127");
    EXPECT_EQ(posts[1].part("oom_delta")->bytes, "0");

    auto run = jobs_->run(params("bad2", "true", {{"cwd", missing}}));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(*run, (json{{"exit_code", 127}}));
}

TEST_F(JobsTest, ABackgroundJobWithACallbackPostsStartedAndDone) {
    CallbackReceiver server;
    auto cb = json{{"base_url", server.base_url() + "/cb/"}, {"token", "a b&c"}};
    ASSERT_TRUE(jobs_->start(params("cbj", "echo hello; exit 0", {{"callback", cb}})));
    ASSERT_TRUE(server.wait_for(2, 10s));
    auto posts = server.posts();
    EXPECT_EQ(posts[0].path, "/cb/cbj/started");
    EXPECT_EQ(posts[0].query.at("token"), "a b&c");
    ASSERT_EQ(posts[0].parts.size(), 1u) << "no service, no port: only the command";
    EXPECT_EQ(posts[0].parts[0].bytes, "echo hello; exit 0");
    EXPECT_EQ(posts[1].path, "/cb/cbj/done");
    EXPECT_EQ(posts[1].part("exit_code")->bytes, "0");
    EXPECT_EQ(posts[1].part("log_tail")->bytes, "hello\n");
    EXPECT_EQ(posts[1].part("killed"), nullptr);
}

TEST_F(JobsTest, ASilentCallbackServerOnlyDelaysTheWaiter) {
    CallbackReceiver silent(CallbackReceiver::Mode::Silent);
    auto cb = json{{"base_url", silent.base_url()}, {"token", "t"}};
    ASSERT_TRUE(jobs_->start(params("quiet", "echo ran; exit 0", {{"callback", cb}})));
    ASSERT_TRUE(silent.wait_for(1, 10s)) << "started was posted";
    // The job itself runs meanwhile; its records are finished once the post has given up.
    ASSERT_TRUE(eventually([&] { return read_file(dir("quiet") / "log") == "ran\n"; }));
    ASSERT_TRUE(ended("quiet"));
    EXPECT_EQ(read_exit(dir("quiet")), 0);
    EXPECT_FALSE(std::filesystem::exists(dir("quiet") / "group"));
    ASSERT_TRUE(silent.wait_for(2, 10s)) << "done was posted after the started post gave up";
    EXPECT_EQ(silent.posts()[1].path, "/quiet/done");
}

TEST_F(JobsTest, ABackgroundChildDiesWithTheGroupWhenTheJobExits) {
    ASSERT_TRUE(jobs_->start(params("bg", "sleep 60 & echo $! > child; exit 2")));
    ASSERT_TRUE(ended("bg"));
    EXPECT_EQ(read_exit(dir("bg")), 2) << "the job's own code, not the child's";
    auto child = std::stoi(read_file(workspace() / "child"));
    EXPECT_TRUE(eventually([&] { return live_in_group(child) == 0; }));
}

TEST_F(JobsTest, RunAnswersTheExitCode) {
    auto three = jobs_->run(params("r3", "exit 3"));
    ASSERT_TRUE(three.has_value()) << three.error();
    EXPECT_EQ(*three, (json{{"exit_code", 3}}));
    auto killed = jobs_->run(params("r9", "kill -9 $$"));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(*killed, (json{{"exit_code", 137}}));
    EXPECT_FALSE(jobs_->is_live(dir("r3")));
    EXPECT_FALSE(std::filesystem::exists(dir("r3") / "group"));
}

TEST_F(JobsTest, RunTimesOutAndLeavesNoProcessNoMarkerAndNoExitRecord) {
    auto r = jobs_->run(params("slow", "sleep 60 & sleep 60", {{"timeout_sec", 1}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "command timed out after 1s");
    EXPECT_FALSE(jobs_->is_live(dir("slow")));
    EXPECT_FALSE(std::filesystem::exists(dir("slow") / "group"));
    EXPECT_FALSE(std::filesystem::exists(dir("slow") / "exit"));
    EXPECT_TRUE(jobs_->idle());
    // The job's group was led by its shell; scan every process whose command is our sleep.
    EXPECT_TRUE(eventually([&] {
        for (auto g : proctree::GLOBAL.groups())
            if (live_in_group(g) != 0) return false;
        return true;
    }));
    auto list = jobs_->list(ask("x"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["jobs"][0]["state"], "dead");
}

TEST_F(JobsTest, KillStopsARunningJobRecords137AndPostsDoneOnce) {
    CallbackReceiver server;
    auto cb = json{{"base_url", server.base_url()}, {"token", "t"}};
    ASSERT_TRUE(jobs_->start(params("k", "sleep 60 & sleep 60", {{"callback", cb}})));
    ASSERT_TRUE(server.wait_for(1, 10s)) << "started";
    auto group = group_of("k");
    ASSERT_GT(group, 0);
    auto r = jobs_->kill(ask("k", {{"callback", cb}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json::object());
    EXPECT_FALSE(jobs_->is_live(dir("k")));
    EXPECT_EQ(read_exit(dir("k")), 137);
    EXPECT_FALSE(std::filesystem::exists(dir("k") / "group"));
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
    ASSERT_TRUE(server.wait_for(2, 10s));
    auto posts = server.posts();
    ASSERT_EQ(posts.size(), 2u) << "the waiter posts no done for a killed job";
    EXPECT_EQ(posts[1].path, "/k/done");
    EXPECT_EQ(posts[1].part("exit_code")->bytes, "137");
    EXPECT_EQ(posts[1].part("killed")->bytes, "1");
    EXPECT_EQ(posts[1].part("oom_delta"), nullptr);
    auto list = jobs_->list(ask("x"));
    EXPECT_EQ((*list)["jobs"][0], (json{{"cmd", "sleep 60 & sleep 60"}, {"exit_code", 137}, {"job_id", "k"}, {"state", "done"}}));
}

TEST_F(JobsTest, KillForcesAJobThatIgnoresTheTerminationSignal) {
    ASSERT_TRUE(jobs_->start(params("stubborn", "trap '' TERM; echo ready; sleep 60; sleep 60")));
    ASSERT_TRUE(eventually([&] { return read_file(dir("stubborn") / "log") == "ready\n"; }));
    auto group = group_of("stubborn");
    ASSERT_TRUE(jobs_->kill(ask("stubborn")).has_value());
    EXPECT_FALSE(jobs_->is_live(dir("stubborn")));
    EXPECT_EQ(read_exit(dir("stubborn")), 137);
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
}

TEST_F(JobsTest, KillOfAnEndedJobChangesNothingAndPostsNothing) {
    CallbackReceiver server;
    ASSERT_TRUE(jobs_->start(params("done", "exit 4")));
    ASSERT_TRUE(ended("done"));
    auto r = jobs_->kill(ask("done", {{"callback", {{"base_url", server.base_url()}, {"token", "t"}}}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_exit(dir("done")), 4);
    EXPECT_TRUE(server.posts().empty()) << "no posting thread was started";

    auto none = jobs_->kill(ask("never"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, json::object());
    EXPECT_FALSE(std::filesystem::exists(dir("never")));
}

TEST_F(JobsTest, KillReportsBadParametersAndABadCallbackAfterStopping) {
    auto bad_id = jobs_->kill(ask("a/b"));
    ASSERT_FALSE(bad_id.has_value());
    EXPECT_EQ(bad_id.error(), "invalid job_id \"a/b\"");
    auto no_ws = jobs_->kill(json{{"job_id", "x"}});
    ASSERT_FALSE(no_ws.has_value());
    EXPECT_EQ(no_ws.error(), "missing workspace");

    ASSERT_TRUE(jobs_->start(params("cbbad", "sleep 60")));
    auto group = group_of("cbbad");
    auto r = jobs_->kill(ask("cbbad", {{"callback", "nope"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "bad callback: invalid type: string \"nope\", expected struct Callback");
    EXPECT_EQ(read_exit(dir("cbbad")), 137) << "the job was stopped all the same";
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
}

TEST_F(JobsTest, ListShowsEveryJobByStateSortedById) {
    EXPECT_EQ(*jobs_->list(ask("x")), (json{{"jobs", json::array()}}));
    EXPECT_FALSE(Jobs::has_records(app()));
    // An earlier run's job without an exit record, a finished one with several lines, and one
    // whose exit is recorded while it still runs.
    root_.write("app/.korvo/jobs/b-dead/cmd", "line one\r\nline two");
    root_.write("app/.korvo/jobs/a-done/cmd", std::string(300, 'x') + "\nsecond");
    root_.write("app/.korvo/jobs/a-done/exit", "0");
    root_.write("app/.korvo/jobs/not-a-dir", "x");
    ASSERT_TRUE(jobs_->start(params("c-run", "sleep 60")));
    ASSERT_TRUE(jobs_->start(params("d-exited-early", "sleep 60")));
    write_exit(dir("d-exited-early"), 9);
    auto list = jobs_->list(ask("x"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (json{{"jobs",
                            {{{"cmd", std::string(200, 'x')}, {"exit_code", 0}, {"job_id", "a-done"}, {"state", "done"}},
                             {{"cmd", "line one"}, {"exit_code", nullptr}, {"job_id", "b-dead"}, {"state", "dead"}},
                             {{"cmd", "sleep 60"}, {"exit_code", nullptr}, {"job_id", "c-run"}, {"state", "running"}},
                             {{"cmd", "sleep 60"}, {"exit_code", 9}, {"job_id", "d-exited-early"}, {"state", "done"}}}}}));
    EXPECT_TRUE(Jobs::has_records(app()));
    EXPECT_TRUE(jobs_->running_in(app()));
    EXPECT_FALSE(jobs_->running_in(root_ / "other"));
    EXPECT_EQ(jobs_->running_count(), 2u);
    auto bad = jobs_->list(json::object());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "missing workspace");
}

TEST_F(JobsTest, RecordsThatAreNoPlainFilesNeitherBlockTheTableNorFillTheMemory) {
    // A cloned repository may bring any ".korvo" it likes: FIFOs that no one writes, links to
    // endless devices or to files elsewhere, records far larger than any request could write.
    const auto jobs_root = app() / ".korvo" / "jobs";
    std::vector<std::filesystem::path> fifos;
    auto fifo = [&](const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        fifos.push_back(p);
    };
    auto link = [&](const std::filesystem::path& target, const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    };
    fifo(jobs_root / "a-fifo" / "cmd");
    root_.write("outside/secret", "the secret\n");
    link(root_ / "outside/secret", jobs_root / "b-link" / "cmd");
    link("/dev/zero", jobs_root / "c-zero" / "cmd");
    link("/dev/zero", jobs_root / "c-zero" / "exit");
    link("/dev/zero", jobs_root / "c-zero" / "service");
    // Sparse: 64 MiB on the record, nothing on the disk.
    const auto big = root_.write("app/.korvo/jobs/d-big/cmd", "big first line\nrest");
    ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
    root_.write("app/.korvo/jobs/e-fifo-exit/cmd", "x");
    fifo(jobs_root / "e-fifo-exit" / "exit");
    fifo(jobs_root / "f-fifos" / "service");
    fifo(jobs_root / "f-fifos" / "port");
    // Only the head of a long command is read; the cut falls inside a two-byte character.
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";
    root_.write("app/.korvo/jobs/g-long/cmd", "x" + accented);

    auto listed = returns_within(20s, fifos, [&] { return jobs_->list(ask("x")); });
    ASSERT_TRUE(listed.has_value()) << "job.list waited on a FIFO";
    ASSERT_TRUE(listed->has_value()) << listed->error();
    auto row = [](const char* id, std::string cmd) {
        return json{{"cmd", std::move(cmd)}, {"exit_code", nullptr}, {"job_id", id}, {"state", "dead"}};
    };
    EXPECT_EQ(**listed, (json{{"jobs",
                               {row("a-fifo", ""), row("b-link", ""), row("c-zero", ""),
                                row("d-big", "big first line"), row("e-fifo-exit", "x"), row("f-fifos", ""),
                                row("g-long", "x" + accented.substr(0, 2 * 199))}}}));

    auto meta = returns_within(20s, fifos, [&] {
        return Jobs::meta(ask("x", {{"job_ids", {"d-big", "c-zero", "f-fifos", "b-link"}}}));
    });
    ASSERT_TRUE(meta.has_value()) << "job.meta waited on a FIFO";
    ASSERT_TRUE(meta->has_value()) << meta->error();
    auto empty = [](const char* id) {
        return json{{"cmd", ""}, {"job_id", id}, {"port", nullptr}, {"service", ""}};
    };
    EXPECT_EQ(**meta, (json{{"jobs", {empty("d-big"), empty("c-zero"), empty("f-fifos"), empty("b-link")}}}));

    // Nothing of it holds up the table: a job still starts and ends, and the kill of a record
    // folder full of FIFOs answers.
    auto started = returns_within(20s, fifos, [&] { return jobs_->start(params("h-new", "exit 0")); });
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(ended("h-new"));
    auto killed = returns_within(20s, fifos, [&] { return jobs_->kill(ask("f-fifos")); });
    ASSERT_TRUE(killed.has_value()) << "job.kill waited on a FIFO";
    EXPECT_TRUE(killed->has_value());
}

TEST_F(JobsTest, KillFindsTheJobWhateverSpellingOfTheFolderItIsGiven) {
    // Another spelling of the same folder must reach the job itself, not only its records.
    std::filesystem::create_directory_symlink(app(), root_ / "via-link");
    const auto plain = workspace().string();
    const auto cwd = std::filesystem::current_path();
    struct Row {
        std::string id;
        std::string start_in;
        std::string kill_in;
    };
    const Row rows[] = {
        {"dot", plain, (app() / "." / "ws").string()},
        {"slashes", (root_.path().string() + "//app//ws/"), plain},
        {"dotdot", plain, (app() / "ws" / ".." / "ws").string()},
        {"link", plain, (root_ / "via-link" / "ws").string()},
        {"relative", plain, std::filesystem::relative(workspace(), cwd).string()},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(jobs_->start(json{{"workspace", row.start_in}, {"job_id", row.id}, {"command", "sleep 60"}}))
            << row.id;
        const auto group = group_of(row.id);
        ASSERT_GT(group, 0) << row.id;
        auto r = jobs_->kill(json{{"workspace", row.kill_in}, {"job_id", row.id}});
        ASSERT_TRUE(r.has_value()) << row.id << ": " << r.error();
        EXPECT_FALSE(jobs_->is_live(dir(row.id))) << row.id << ": the kill missed the job";
        EXPECT_EQ(read_exit(dir(row.id)), 137) << row.id;
        EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; })) << row.id << ": the group lives on";
    }
    EXPECT_EQ(jobs_->running_count(), 0u);
    EXPECT_TRUE(jobs_->idle());
}

TEST_F(JobsTest, MetaReadsTheRecordsInRequestOrder) {
    root_.write("app/.korvo/jobs/m1/cmd", "npm run dev\n");
    root_.write("app/.korvo/jobs/m1/service", "web");
    root_.write("app/.korvo/jobs/m1/port", " +3000\n");
    root_.write("app/.korvo/jobs/m2/port", "99999");
    auto r = Jobs::meta(ask("x", {{"job_ids", {"m2", "m1", "ghost"}}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"jobs",
                         {{{"cmd", ""}, {"job_id", "m2"}, {"port", nullptr}, {"service", ""}},
                          {{"cmd", "npm run dev\n"}, {"job_id", "m1"}, {"port", 3000}, {"service", "web"}},
                          {{"cmd", ""}, {"job_id", "ghost"}, {"port", nullptr}, {"service", ""}}}}}));
    struct Row {
        json ids;
        std::string error;
    };
    for (const auto& row : {Row{"m1", "missing job_ids"}, Row{nullptr, "missing job_ids"},
                            Row{{"m1", 2}, "job_ids must be strings"}, Row{{"m1", "x.y"}, "invalid job_id \"x.y\""}}) {
        auto e = Jobs::meta(ask("x", {{"job_ids", row.ids}}));
        ASSERT_FALSE(e.has_value()) << row.ids.dump();
        EXPECT_EQ(e.error(), row.error);
    }
}

TEST_F(JobsTest, TailGivesTheLastLinesOptionallyFiltered) {
    std::string log;
    for (int i = 1; i <= 10; ++i) log += (i % 3 == 0 ? "Error " : "info ") + std::to_string(i) + "\n";
    root_.write("app/.korvo/jobs/u/log", "ok\n\xC3\x89" "CHEC total\nok\n");
    root_.write("app/.korvo/jobs/t/log", log);
    struct Row {
        json extra;
        std::string want;
    };
    std::vector<Row> rows = {
        {{{"lines", 3}}, "info 8\nError 9\ninfo 10\n"},
        {{{"lines", 3}, {"grep", " ERROR "}}, "Error 3\nError 6\nError 9\n"},
        {{{"lines", 1}, {"grep", "error"}}, "Error 9\n"},
        {{{"lines", 1}, {"grep", "error 3"}}, ""},  // only the last 4 lines are searched
        {{{"lines", 2}, {"grep", "   "}}, "Error 9\ninfo 10\n"},
        {{{"lines", "2"}}, log},  // not a number: the default of 100
    };
    for (const auto& row : rows) {
        auto r = Jobs::tail(ask("t", row.extra));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["text"], row.want) << row.extra.dump();
    }
    auto unicode = Jobs::tail(ask("u", {{"grep", "\xC3\xA9" "chec"}, {"lines", 5}}));
    ASSERT_TRUE(unicode.has_value());
    EXPECT_EQ((*unicode)["text"], "\xC3\x89" "CHEC total\n") << "the pattern and the lines compare in lowercase";
    EXPECT_EQ((*Jobs::tail(ask("nolog")))["text"], "");
    EXPECT_EQ((*Jobs::exit(ask("nolog")))["exit_code"], nullptr);
    auto bad = Jobs::tail(ask("no way"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid job_id \"no way\"");
}

TEST_F(JobsTest, TailOfALineThatNeverEndsKeepsItsEndAndSaysThatItWasCut) {
    // 20 MiB of a progress bar that only ever returns the carriage.
    const auto log = root_.path() / "app/.korvo/jobs/bar/log";
    std::filesystem::create_directories(log.parent_path());
    {
        std::ofstream out(log, std::ios::binary);
        const std::string step(1 << 20, '#');
        for (int i = 0; i < 20; ++i) out << "\r" << step;
        out << "\rdone";
    }
    for (const int lines : {1, 2}) {
        auto r = Jobs::tail(ask("bar", {{"lines", lines}}));
        ASSERT_TRUE(r.has_value()) << r.error();
        const auto& text = (*r)["text"].get_ref<const std::string&>();
        EXPECT_TRUE(text.ends_with("#\rdone\n")) << lines;
        EXPECT_LE(text.size(), static_cast<std::size_t>(lines) * 65536 + 1) << lines;
        EXPECT_EQ(r->value("truncated", false), true) << lines;
    }
    // A tail of whole lines carries no mark.
    root_.write("app/.korvo/jobs/fine/log", "a\nb\n");
    EXPECT_EQ(*Jobs::tail(ask("fine", {{"lines", 5}})), (json{{"text", "a\nb\n"}}));
}

TEST_F(JobsTest, TheReaperStopsBackgroundJobsButNotAWaitingRun) {
    ASSERT_TRUE(jobs_->start(params("bg1", "sleep 60 & sleep 60")));
    ASSERT_TRUE(jobs_->start(params("bg2", "trap '' TERM; sleep 60")));
    auto g1 = group_of("bg1");
    auto g2 = group_of("bg2");
    Reply waited;
    std::thread runner([&] { waited = jobs_->run(params("fg", "sleep 2; exit 4")); });
    ASSERT_TRUE(eventually([&] { return jobs_->is_live(dir("fg")); }));
    auto ids = jobs_->reap(200ms);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"bg1", "bg2"}));
    ASSERT_TRUE(ended("bg1"));
    ASSERT_TRUE(ended("bg2"));
    EXPECT_FALSE(std::filesystem::exists(dir("bg1") / "exit")) << "a retired job has no exit record";
    EXPECT_FALSE(std::filesystem::exists(dir("bg2") / "group"));
    EXPECT_TRUE(eventually([&] { return live_in_group(g1) == 0 && live_in_group(g2) == 0; }));
    EXPECT_TRUE(jobs_->reap(200ms).empty()) << "nothing new to stop";
    runner.join();
    ASSERT_TRUE(waited.has_value()) << waited.error();
    EXPECT_EQ(*waited, (json{{"exit_code", 4}}));
}

TEST_F(JobsTest, TheReaperNeverKillsAGroupThatNoLongerBelongsToItsJob) {
    // The job ends on the polite signal, and during the grace its process id is given to a new
    // group leader. The forced stop that follows the grace must not reach that stranger. The
    // process id is handed on deliberately (ns_last_pid), which needs a pid namespace of its own.
    KORVO_RERUN(testing::Isolation::Namespace, "the check in a namespace of its own");
    ASSERT_TRUE(jobs_->start(params("polite", "exec sleep 30")).has_value());
    const proctree::Group group = group_of("polite");
    ASSERT_GT(group, 1);

    std::vector<std::string> stopped;
    std::thread reaper([&] { stopped = jobs_->reap(3s); });
    ASSERT_TRUE(ended("polite"));
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << group - 1;
    }
    auto stranger = proctree::GLOBAL.spawn(shell::command("exec /bin/sleep 30", root_.path(), {}));
    ASSERT_TRUE(stranger.has_value()) << stranger.error();
    ASSERT_EQ(stranger->group(), group) << "the process id was not handed on; nothing is shown";
    reaper.join();
    EXPECT_EQ(stopped, std::vector<std::string>{"polite"});
    const auto alive = stranger->wait_for(300ms);
    ASSERT_TRUE(alive.has_value()) << alive.error();
    EXPECT_FALSE(alive->has_value()) << "the reaper killed a group that was no longer its job's";
}

TEST_F(JobsTest, AJobWhoseWaiterCannotStartIsStillTrackedAndFinishedLater) {
    // As a user at its process limit, as a busy build leaves one: the shell of the fourth job
    // still starts, but no waiter thread can follow it.
    KORVO_RERUN(testing::Isolation::Plain, "the run under a task limit");
    ::setenv("SHELL", "/bin/sh", 1);
    (void)userenv::current();  // captured and cached before the limit
    CallbackReceiver server;
    // The periodic sweep as the program runs it, with a pool thread that already exists.
    async::Runtime runtime;
    auto warm = [] { return 0; };
    ASSERT_TRUE(run_blocking(runtime, std::move(warm)).has_value());
    boost::asio::co_spawn(runtime.executor(), reaper::sweep(jobs_, 100ms), boost::asio::detached);

    constexpr int kWatched = 3;
    // Each job is a shell and a waiter thread: the fourth shell takes the last task.
    if (auto limited = testing::limit_tasks(2 * kWatched + 1, {root_.path()}); !limited)
        GTEST_SKIP() << limited.error();
    const auto cb = json{{"base_url", server.base_url() + "/"}, {"token", "t"}};
    const std::vector<std::string> ids = {"j1", "j2", "j3", "j4", "j5"};
    for (const auto& id : ids) {
        const auto r = jobs_->start(params(id, "exec sleep 300", {{"callback", cb}}));
        ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
        EXPECT_EQ(*r, (json{{"started", true}})) << id;
    }
    ASSERT_EQ(jobs_->unwatched(), 1u) << "the limit did not fall on a waiter; nothing is shown";
    // The fifth shell could not start: the known record of a job that cannot start.
    EXPECT_EQ(read_exit(dir("j5")), 127);
    const auto listed = jobs_->list(json{{"workspace", workspace().string()}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    for (const auto& job : (*listed)["jobs"])
        EXPECT_EQ(job["state"], job["job_id"] == "j5" ? "done" : "running") << job.dump();

    // The jobs end from outside; every one is finished, the one without a waiter by the sweep.
    for (const auto& id : {"j1", "j2", "j3", "j4"}) ::kill(-group_of(id), SIGKILL);
    EXPECT_TRUE(eventually([&] { return jobs_->idle(); })) << "a job was never finished";
    EXPECT_EQ(jobs_->unwatched(), 0u);
    for (const auto& id : {"j1", "j2", "j3", "j4"}) {
        EXPECT_EQ(read_exit(dir(id)), 137) << id;
        EXPECT_FALSE(std::filesystem::exists(dir(id) / "group")) << id;
    }
    // Each job told its callback that it started and that it ended, once each.
    ASSERT_TRUE(server.wait_for(2 * ids.size(), 20s)) << server.posts().size() << " posts";
    std::multiset<std::string> paths;
    for (const auto& post : server.posts()) paths.insert(post.path);
    for (const auto& id : ids) {
        EXPECT_EQ(paths.count("/" + id + "/started"), 1u) << id;
        EXPECT_EQ(paths.count("/" + id + "/done"), 1u) << id;
    }
}

TEST_F(JobsTest, ShutdownKillsEveryRunningJobAtOnceWithoutRecords) {
    CallbackReceiver server;
    auto cb = json{{"base_url", server.base_url()}, {"token", "t"}};
    std::vector<proctree::Group> groups;
    for (auto id : {"s1", "s2", "s3"}) {
        ASSERT_TRUE(jobs_->start(params(id, "sleep 60 & sleep 60", {{"callback", cb}})));
        groups.push_back(group_of(id));
    }
    ASSERT_TRUE(server.wait_for(3, 10s));
    jobs_->shutdown();
    for (auto id : {"s1", "s2", "s3"}) {
        ASSERT_TRUE(ended(id));
        EXPECT_FALSE(std::filesystem::exists(dir(id) / "exit")) << id;
        EXPECT_FALSE(std::filesystem::exists(dir(id) / "group")) << id;
    }
    for (auto g : groups) EXPECT_TRUE(eventually([&] { return live_in_group(g) == 0; }));
    EXPECT_EQ(server.posts().size(), 3u) << "only the three started posts";
}

TEST_F(JobsTest, OrphanCleanUpKillsOnlyTheSameProcessAndLeavesLiveJobsAlone) {
    // An earlier run's job: a process in a group of its own with its marker, not in the table.
    proctree::Command cmd;
    cmd.program = "/bin/sleep";
    cmd.args = {"60"};
    auto orphan = proctree::GLOBAL.spawn(std::move(cmd));
    ASSERT_TRUE(orphan.has_value());
    auto old_marker = dir("old") / "group";
    proctree::write_marker(old_marker, orphan->group());
    ASSERT_TRUE(std::filesystem::exists(old_marker));
    // A marker whose process id now belongs to a process started at another second.
    proctree::Command other;
    other.program = "/bin/sleep";
    other.args = {"60"};
    auto stranger = proctree::GLOBAL.spawn(std::move(other));
    ASSERT_TRUE(stranger.has_value());
    root_.write("app/.korvo/jobs/recycled/group",
                proctree::Stamp{stranger->group(), *proctree::started_at(stranger->pid()) - 5}.text());
    // And a live job of this run.
    ASSERT_TRUE(jobs_->start(params("alive", "sleep 60")));
    auto alive = group_of("alive");

    jobs_->reap_orphans(root_.path());
    EXPECT_TRUE(eventually([&] { return orphan->try_wait().value_or(std::nullopt).has_value(); }));
    EXPECT_FALSE(std::filesystem::exists(old_marker));
    EXPECT_FALSE(std::filesystem::exists(dir("recycled") / "group"));
    EXPECT_FALSE(stranger->try_wait().value_or(std::nullopt).has_value()) << "no signal to a stranger";
    EXPECT_TRUE(std::filesystem::exists(dir("alive") / "group"));
    EXPECT_NE(live_in_group(alive), 0);
    EXPECT_TRUE(jobs_->owns(app(), alive));
    EXPECT_FALSE(jobs_->owns(app(), stranger->pid()));
    EXPECT_FALSE(jobs_->owns(root_ / "other", alive));
}

TEST_F(JobsTest, OneHundredSimultaneousStartsOfOneIdStartExactlyOneJob) {
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i)
        threads.emplace_back([&] {
            auto r = jobs_->start(params("same", "sleep 60"));
            ASSERT_TRUE(r.has_value()) << r.error();
            ((*r)["started"] == true ? started : refused)++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 99);
    EXPECT_EQ(jobs_->running_count(), 1u);
    ASSERT_TRUE(jobs_->kill(ask("same")).has_value());
    EXPECT_EQ(read_exit(dir("same")), 137);
}

TEST_F(JobsTest, ListingAndTailingWhileFiftyJobsLaunchSeeOnlyWholeRecords) {
    const int count = 50;
    auto command = [](int i) { return "echo line-" + std::to_string(i) + "; exit " + std::to_string(i % 7); };
    std::atomic<bool> launching{true};
    std::atomic<int> listings{0};
    std::thread watcher([&] {
        while (launching || listings < 5) {
            auto list = jobs_->list(ask("x"));
            ASSERT_TRUE(list.has_value());
            for (const auto& job : (*list)["jobs"]) {
                int i = std::stoi(job["job_id"].get<std::string>().substr(2));
                EXPECT_EQ(job["cmd"], command(i)) << "a listed job's command is whole";
                if (job["state"] == "done") EXPECT_EQ(job["exit_code"], i % 7);
                else EXPECT_EQ(job["exit_code"], nullptr);
                auto tail = Jobs::tail(ask(job["job_id"].get<std::string>()));
                ASSERT_TRUE(tail.has_value());
                auto text = (*tail)["text"].get<std::string>();
                EXPECT_TRUE(text.empty() || text == "line-" + std::to_string(i) + "\n") << text;
            }
            ++listings;
        }
    });
    std::vector<std::thread> launchers;
    for (int t = 0; t < 5; ++t)
        launchers.emplace_back([&, t] {
            for (int i = t; i < count; i += 5) {
                auto id = "p-" + std::to_string(i);
                auto r = jobs_->start(params(id, command(i)));
                ASSERT_TRUE(r.has_value()) << r.error();
            }
        });
    for (auto& t : launchers) t.join();
    launching = false;
    watcher.join();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(ended("p-" + std::to_string(i)));
    auto list = jobs_->list(ask("x"));
    ASSERT_EQ((*list)["jobs"].size(), static_cast<std::size_t>(count));
    for (const auto& job : (*list)["jobs"]) EXPECT_EQ(job["state"], "done");
}

// A service book that records what the job table asks of it.
class FakeBook : public ServiceBook {
public:
    Result<void> declare(const Spec& spec) override {
        std::lock_guard lock(mutex);
        calls.push_back("declare " + *spec.service + " " + spec.id);
        if (spec.service == "broken") return fail("Permission denied");
        return {};
    }
    std::vector<std::pair<std::string, std::string>> port_vars(const fs::path&,
                                                               const std::optional<std::string>& own) override {
        std::vector<std::pair<std::string, std::string>> vars;
        if (own == "web") vars.emplace_back("PORT", "4100");
        vars.emplace_back("WEB_PORT", "4100");
        vars.emplace_back("API_PORT", "4200");
        return vars;
    }
    void undeclare(const fs::path&, const std::string& name, const std::string& id) override {
        std::lock_guard lock(mutex);
        calls.push_back("undeclare " + name + " " + id);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

TEST_F(JobsTest, ServiceJobsDeclareGetTheirPortsAndAreWithdrawnByTheRules) {
    auto book = std::make_shared<FakeBook>();
    auto jobs = std::make_shared<Jobs>(root_ / "bin", book);
    auto svc = [&](const std::string& id, const std::string& cmd) {
        return params(id, cmd, {{"service", "web"}, {"port", 3000}, {"env", {{"PORT", "1"}}}});
    };
    ASSERT_TRUE(jobs->start(svc("w0", "echo $PORT $WEB_PORT $API_PORT; exit 0")));
    ASSERT_TRUE(eventually([&] { return !jobs->is_live(dir("w0")); }));
    EXPECT_EQ(read_file(dir("w0") / "log"), "4100 4100 4200\n") << "PORT beats the request's env";
    EXPECT_EQ(read_file(dir("w0") / "service"), "web");
    EXPECT_EQ(read_file(dir("w0") / "port"), "3000");
    ASSERT_TRUE(jobs->start(svc("w1", "exit 1")));
    ASSERT_TRUE(eventually([&] { return !jobs->is_live(dir("w1")); }));
    ASSERT_TRUE(jobs->run(svc("w2", "exit 0")).has_value());
    ASSERT_TRUE(jobs->start(svc("w3", "sleep 60")));
    ASSERT_TRUE(jobs->kill(ask("w3")).has_value());
    EXPECT_EQ(book->seen(), (std::vector<std::string>{"declare web w0", "undeclare web w0", "declare web w1",
                                                      "declare web w2", "declare web w3", "undeclare web w3"}));
    auto broken = jobs->start(params("w4", "true", {{"service", "broken"}}));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "Permission denied");
    EXPECT_FALSE(std::filesystem::exists(dir("w4") / "log"));
    EXPECT_EQ(read_file(dir("w4") / "service"), "broken");
    jobs->shutdown();
    EXPECT_TRUE(eventually([&] { return jobs->idle(); }));
}

}  // namespace
}  // namespace korvo::jobs
