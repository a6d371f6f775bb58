#include "exec/proctree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fdlimit.hpp"
#include "support/procscan.hpp"
#include "support/rerun.hpp"
#include "support/tempdir.hpp"

namespace korvo::proctree {
namespace {

using namespace std::chrono_literals;
using korvo::testing::TempDir;
using korvo::testing::eventually;
using korvo::testing::live_in_group;
using korvo::testing::processes;
using korvo::testing::zombie_children;
using ::testing::HasSubstr;

Command sh(std::string script) {
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::move(script)};
    return cmd;
}

Result<Captured> run(std::string script, Options options = {.timeout = 30s}) {
    return collect(sh(std::move(script)), options);
}

TEST(ProctreeCollect, KillsBackgroundChildrenWithTheGroupAndKeepsWhatTheyWrote) {
    TempDir dir;
    const auto flag = dir / "bg-wrote";
    const auto got = run("echo $$; ( echo from-background; touch '" + flag.string() +
                         "'; exec sleep 30 ) & while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; echo done");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_THAT(got->output, HasSubstr("from-background\n"));
    EXPECT_THAT(got->output, HasSubstr("done\n"));
    // collect did not wait for the background sleep.
    EXPECT_LT(got->duration_ms, 30000u);
    const pid_t group = std::stoi(got->output);
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
    EXPECT_TRUE(GLOBAL.groups().empty());
}

TEST(ProctreeCollect, ReportsExitStatusOr128PlusTheSignal) {
    const std::pair<const char*, int> rows[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143}, {"exit 255", 255},
    };
    for (const auto& [script, code] : rows) {
        const auto got = run(script);
        ASSERT_TRUE(got.has_value()) << script << ": " << got.error();
        EXPECT_EQ(got->exit_code, code) << script;
        EXPECT_EQ(got->into_reply()["exit_code"], code) << script;
    }
}

TEST(ProctreeCollect, CapturesMoreThanOneChunkWhole) {
    const auto got = run("seq 1 100000");
    ASSERT_TRUE(got.has_value()) << got.error();
    std::string want;
    for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
    ASSERT_GT(want.size(), 65536u * 5);
    EXPECT_EQ(got->output.size(), want.size());
    EXPECT_TRUE(got->output == want);
}

TEST(ProctreeCollect, MergesStandardErrorInWriteOrderOrDiscardsIt) {
    const char* script = "echo one; echo two >&2; echo three; echo four >&2";
    const auto merged = run(script, {.timeout = 30s, .merge_stderr = true});
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->output, "one\ntwo\nthree\nfour\n");
    const auto apart = run(script, {.timeout = 30s, .merge_stderr = false});
    ASSERT_TRUE(apart.has_value()) << apart.error();
    EXPECT_EQ(apart->output, "one\nthree\n");
}

TEST(ProctreeCollect, ReplacesInvalidUtf8) {
    const auto got = run(R"(printf 'a\377b\300\nok \342\202\254\n')");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output, "a\uFFFDb\uFFFD\nok \u20AC\n");
}

TEST(ProctreeCollect, TimesOutWithWholeSecondsAndKillsTheGroup) {
    TempDir dir;
    const std::pair<std::chrono::milliseconds, const char*> rows[] = {
        {1000ms, "command timed out after 1s"},
        {2500ms, "command timed out after 2s"},
    };
    for (const auto& [timeout, text] : rows) {
        const auto pid_file = dir / "pid";
        std::filesystem::remove(pid_file);
        const auto got = run("echo $$ > '" + pid_file.string() + "'; sleep 30 & exec sleep 30", {.timeout = timeout});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), text);
        const pid_t group = std::stoi(korvo::testing::read_file(pid_file));
        EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; })) << text;
    }
    EXPECT_TRUE(GLOBAL.groups().empty());
}

TEST(ProctreeCollect, ReturnsWhatItHasWhenAProcessOutsideTheGroupKeepsThePipe) {
    // setsid puts the sleeper in a session of its own, out of reach of the group kill; it keeps
    // the pipe open, so collect gives up waiting for end-of-file after its grace time.
    const auto got = run("echo before; setsid sh -c 'echo $$; exec sleep 30' & sleep 0.2; echo after");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_THAT(got->output, HasSubstr("before\n"));
    EXPECT_THAT(got->output, HasSubstr("after\n"));
    std::istringstream lines(got->output);
    std::string line;
    pid_t escaped = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) escaped = std::stoi(line);
    }
    ASSERT_GT(escaped, 0);
    EXPECT_EQ(live_in_group(escaped), 1);
    ::kill(escaped, SIGKILL);
}

TEST(ProctreeCollect, AWriterOutsideTheGroupIsNotLeftBlockedAfterTheGrace) {
    // The outsider (in a session of its own before the command ends) writes far more than a
    // pipe holds only after collect has given up on the pipe; it can finish only if someone
    // still reads.
    TempDir dir;
    const auto done = dir / "done";
    const auto got = run("setsid sh -c 'sleep 2.5; head -c 1000000 /dev/zero && touch \"" +
                         done.string() + "\"' & sleep 0.2; echo started");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output, "started\n");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }))
        << "the outsider stayed blocked on a full pipe";
}

TEST(ProctreeCollect, WritersOutsideTheGroupShareOneDrainingThread) {
    // Each command leaves a writer in a session of its own that keeps the pipe open; what it
    // writes later must still be read, but twenty of them must not cost twenty threads.
    constexpr int kRuns = 20;
    const int before = korvo::testing::threads_now();
    std::vector<pid_t> writers(kRuns, 0);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&writers, i] {
            // The shell names the writer itself: the writer's own echo could come after the
            // command ended on a busy machine. setsid does not fork here (the background child
            // leads no group), so $! is the writer.
            const auto got = run("setsid sh -c 'exec sleep 30' & echo $!");
            if (got) writers[static_cast<std::size_t>(i)] = std::atoi(got->output.c_str());
        });
    }
    for (auto& t : runs) t.join();
    const int added = korvo::testing::threads_now() - before;
    for (const pid_t w : writers) {
        EXPECT_GT(w, 1);
        if (w > 1) ::kill(w, SIGKILL);
    }
    EXPECT_LE(added, 1) << "threads kept for the pipes of " << kRuns << " outside writers";
}

TEST(ProctreeCollect, FailsWithTheSystemTextWhenTheProgramCannotStart) {
    TempDir dir;
    const auto plain = dir.write("not-executable", "#!/bin/sh\necho hi\n");
    ::chmod(plain.c_str(), 0644);
    struct Row {
        std::filesystem::path program;
        std::optional<std::filesystem::path> cwd;
        const char* text;
    };
    const Row rows[] = {
        {"/nonexistent/korvo-program", std::nullopt, "No such file or directory"},
        {"korvo-no-such-program-on-path", std::nullopt, "No such file or directory"},
        {plain, std::nullopt, "Permission denied"},
        {"/bin/true", dir / "missing-dir", "No such file or directory"},
    };
    for (const auto& row : rows) {
        Command cmd;
        cmd.program = row.program;
        cmd.cwd = row.cwd;
        const auto got = collect(std::move(cmd), {.timeout = 30s});
        ASSERT_FALSE(got.has_value()) << row.program;
        EXPECT_EQ(got.error(), row.text) << row.program;
    }
    EXPECT_TRUE(GLOBAL.groups().empty());
}

TEST(ProctreeCollect, RefusesTextsWithNulBytes) {
    Command cmd = sh(std::string("echo a\0b", 9));
    const auto got = collect(std::move(cmd), {.timeout = 30s});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Invalid argument");
}

TEST(ProctreeSpawn, FillsAClearedEnvironmentInOrderAndSetsTheWorkingDirectory) {
    TempDir dir;
    Command cmd;
    cmd.program = "/usr/bin/env";
    cmd.env = Vars{{"B", "2"}, {"A", "1=x"}, {"B", "3"}, {"EMPTY", ""}};
    auto got = collect(std::move(cmd), {.timeout = 30s});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output, "B=3\nA=1=x\nEMPTY=\n");

    Command pwd = sh("pwd");
    pwd.cwd = dir.path();
    got = collect(std::move(pwd), {.timeout = 30s});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProctreeSpawn, LooksUpBareNamesInTheChildsPathWhenTheEnvironmentIsGiven) {
    TempDir dir;
    const auto tool = dir.write("bin/korvo-fake-tool", "#!/bin/sh\necho tool \"$@\"\n");
    ::chmod(tool.c_str(), 0755);

    Command given;
    given.program = "korvo-fake-tool";
    given.args = {"x"};
    given.env = Vars{{"PATH", "/nonexistent:" + (dir / "bin").string() + ":/bin"}};
    const auto found = collect(std::move(given), {.timeout = 30s});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->output, "tool x\n");

    // The program's own PATH does not name the directory.
    Command inherited;
    inherited.program = "korvo-fake-tool";
    const auto missing = collect(std::move(inherited), {.timeout = 30s});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");

    // A relative path with "/" is taken from the child's working directory.
    Command relative;
    relative.program = "./bin/korvo-fake-tool";
    relative.cwd = dir.path();
    const auto rel = collect(std::move(relative), {.timeout = 30s});
    ASSERT_TRUE(rel.has_value()) << rel.error();
    EXPECT_EQ(rel->output, "tool\n");
}

// With KORVO_TEST_RAISED_FILES set, the whole run starts its children the way a program that
// raised its descriptor limit does (base/fdlimit.hpp): the soft limit is lowered below the hard
// one first, then raised, so that every spawn test covers that way of starting children too.
class RaisedFiles : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("KORVO_TEST_RAISED_FILES")) return;
        rlimit own{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
        ASSERT_GT(own.rlim_max, 256u) << "no room below the hard descriptor limit";
        const rlimit low{.rlim_cur = 256, .rlim_max = own.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        fdlimit::raise();
        ASSERT_TRUE(fdlimit::for_children());
    }
};
const auto* const raised_files = ::testing::AddGlobalTestEnvironment(new RaisedFiles);

TEST(ProctreeSpawn, AProgramThatRaisedItsDescriptorLimitStartsChildrenWithTheOriginalOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Raised here unless the whole run is (see RaisedFiles); put back at the end.
    const bool raised_here = !fdlimit::for_children();
    if (raised_here) {
        ASSERT_GT(own.rlim_max, 200u);
        const rlimit low{.rlim_cur = 200, .rlim_max = own.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        fdlimit::raise();
    }
    const auto original = fdlimit::for_children();
    const rlim_t soft = fdlimit::soft();
    auto got = collect(sh("ulimit -n; ulimit -Hn"), {.timeout = 30s});
    if (raised_here) {
        fdlimit::restore();
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    ASSERT_TRUE(original);
    EXPECT_EQ(soft, own.rlim_max) << "the soft limit was not raised to the hard one";
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output, std::to_string(original->rlim_cur) + "\n" + std::to_string(own.rlim_max) + "\n");
}

TEST(ProctreeSpawn, ChildLeadsANewSessionWithDefaultSignalsAndAnEmptyMask) {
    // This thread blocks SIGTERM and the process ignores SIGPIPE, as network programs do.
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    Command status;
    status.program = "/bin/cat";
    status.args = {"/proc/self/status"};
    const auto got = collect(std::move(status), {.timeout = 30s});
    Command stat;
    stat.program = "/bin/cat";
    stat.args = {"/proc/self/stat"};
    const auto ids = collect(std::move(stat), {.timeout = 30s});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_THAT(got->output, HasSubstr("SigBlk:\t0000000000000000\n"));
    // Of the classic signals 1 to 31 none is ignored (the real-time ones above are the C
    // library's own business).
    const auto ign = got->output.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const auto ignored = std::stoull(got->output.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << std::hex << ignored;

    ASSERT_TRUE(ids.has_value()) << ids.error();
    std::istringstream fields(ids->output.substr(ids->output.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    const pid_t pid = std::stoi(ids->output);
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(session, pid);
}

TEST(ProctreeTree, ReleasingAnEndedChildStillKillsItsGroup) {
    TempDir dir;
    auto tree = GLOBAL.spawn(sh("sleep 30 & exit 0"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    const Group group = tree->group();
    EXPECT_EQ(GLOBAL.groups(), std::vector<Group>{group});
    const auto status = tree->wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->code(), 0);
    // The leader is gone but its background child keeps the group.
    EXPECT_EQ(live_in_group(group), 1);
    tree->release();
    EXPECT_FALSE(*tree);
    EXPECT_TRUE(GLOBAL.groups().empty());
    EXPECT_TRUE(eventually([&] { return live_in_group(group) == 0; }));
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ProctreeTree, ReleasingARunningChildKillsAndReapsIt) {
    auto tree = GLOBAL.spawn(sh("exec sleep 30"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    const pid_t pid = tree->pid();
    {
        // Moving hands the duty to kill on; the moved-from tree does nothing.
        Tree moved = std::move(*tree);
        EXPECT_FALSE(*tree);
        EXPECT_TRUE(moved);
        EXPECT_EQ(GLOBAL.groups().size(), 1u);
    }
    EXPECT_TRUE(GLOBAL.groups().empty());
    // Reaped by the waiter thread: the process id is gone from /proc, not left a zombie.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ProctreeTree, WaitsWithATimeOutAndPolls) {
    auto tree = GLOBAL.spawn(sh("exec sleep 30"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    auto early = tree->wait_for(20ms);
    ASSERT_TRUE(early.has_value()) << early.error();
    EXPECT_FALSE(early->has_value());
    auto polled = tree->try_wait();
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_FALSE(polled->has_value());

    ASSERT_TRUE(signal(tree->group(), SIGTERM));
    auto ended = tree->wait_for(seconds(std::numeric_limits<std::uint64_t>::max()));
    ASSERT_TRUE(ended.has_value()) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code(), 143);
    // The status stays known after the child was reaped.
    EXPECT_EQ(tree->try_wait().value(), *ended);
    EXPECT_EQ(tree->wait().value(), **ended);

    tree->release();
    const auto after = tree->try_wait();
    EXPECT_FALSE(after.has_value());
}

TEST(ProctreeRegistry, KillAllSignalsEveryGroupAndKeepsTheEntries) {
    Registry registry;
    auto a = registry.spawn(sh("exec sleep 30"));
    auto b = registry.spawn(sh("sleep 30 & exec sleep 30"));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(registry.groups(), (std::vector<Group>{a->group(), b->group()}));
    registry.kill_all();
    EXPECT_EQ(a->wait().value().code(), 137);
    EXPECT_EQ(b->wait().value().code(), 137);
    EXPECT_TRUE(eventually([&] { return live_in_group(b->group()) == 0; }));
    EXPECT_EQ(registry.groups().size(), 2u);
    a->release();
    EXPECT_EQ(registry.groups(), std::vector<Group>{b->group()});
    EXPECT_TRUE(GLOBAL.groups().empty());
}

TEST(ProctreeRegistry, AFailedSpawnRegistersNothing) {
    Registry registry;
    Command cmd;
    cmd.program = "/nonexistent/program";
    const auto got = registry.spawn(std::move(cmd));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "No such file or directory");
    EXPECT_TRUE(registry.groups().empty());
}

TEST(ProctreeSpawn, ClosesTheParentsDescriptorsRightAfterTheSpawn) {
    TempDir dir;
    const auto log_path = dir / "log";
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    ASSERT_GE(log, 0);
    Command cmd = sh("echo out; echo err >&2");
    cmd.in = Stdio::null();
    cmd.out = Stdio::from(Fd(log));
    auto err = duplicate(cmd.out.fd());
    ASSERT_TRUE(err.has_value()) << err.error();
    const int err_fd = err->get();
    cmd.err = Stdio::from(std::move(*err));
    auto tree = GLOBAL.spawn(std::move(cmd));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(::fcntl(log, F_GETFD), -1);
    EXPECT_EQ(::fcntl(err_fd, F_GETFD), -1);
    EXPECT_EQ(tree->wait().value().code(), 0);
    EXPECT_EQ(korvo::testing::read_file(log_path), "out\nerr\n");

    const auto bad = duplicate(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor");
}

TEST(ProctreeSpawn, StartingACommandMapsNoMemory) {
    // Each mapping or unmapping takes the process's address-space lock for writing; in a burst
    // of commands every thread that allocates waits behind them. With the address space capped
    // at what the process uses now, a spawn that mapped anything (the C library's posix_spawn
    // maps a stack for its child) would fail.
    KORVO_RERUN(testing::Isolation::Plain, "the run in an address space without room");
    auto true_cmd = [] {
        Command cmd;
        cmd.program = "/bin/true";
        cmd.in = Stdio::null();
        cmd.out = Stdio::null();
        cmd.err = Stdio::null();
        return cmd;
    };
    auto run_once = [&]() -> Result<int> {
        auto tree = TRY(GLOBAL.spawn(true_cmd()));
        // Waited for before the release, so that the release reaps it without the janitor.
        const auto status = TRY(tree.wait());
        tree.release();
        return status.code();
    };
    ASSERT_EQ(run_once(), 0);  // whatever a first spawn sets up
    const std::string status = korvo::testing::read_file("/proc/self/status");
    const auto at = status.find("\nVmSize:");
    ASSERT_NE(at, std::string::npos);
    const rlim_t used = std::stoull(status.substr(at + 8)) * 1024;
    if (auto limited = testing::limit_address_space(used + 16 * 1024); !limited)
        GTEST_SKIP() << limited.error();
    for (int i = 0; i < 20; ++i) {
        const auto ran = run_once();
        ASSERT_TRUE(ran.has_value()) << "spawn " << i << ": " << ran.error();
        EXPECT_EQ(*ran, 0);
    }
}

// ---- markers ----

TEST(ProctreeMarker, WritesGroupAndLeaderStartAndReapsTheSameProcess) {
    TempDir dir;
    const auto marker = dir / "a" / "b" / "group";
    auto tree = GLOBAL.spawn(sh("sleep 30 & exec sleep 30"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    write_marker(marker, tree->group());
    const auto start = started_at(tree->pid());
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(korvo::testing::read_file(marker), std::to_string(tree->group()) + " " + std::to_string(*start));

    reap_marker(marker);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(tree->wait().value().code(), 137);
    EXPECT_TRUE(eventually([&] { return live_in_group(tree->group()) == 0; }));
}

TEST(ProctreeMarker, DeletesWithoutASignalWhenTheStartSecondDiffersOrTheLeaderIsGone) {
    TempDir dir;
    auto tree = GLOBAL.spawn(sh("exec sleep 30"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    const auto start = started_at(tree->pid());
    ASSERT_TRUE(start.has_value());
    // The process id now belongs to a process started at another second.
    for (const std::uint64_t other : {*start - 1, *start + 1}) {
        const auto marker = dir.write("recycled", Stamp{tree->group(), other}.text());
        reap_marker(marker);
        EXPECT_FALSE(std::filesystem::exists(marker));
        const auto alive = tree->wait_for(50ms);
        ASSERT_TRUE(alive.has_value());
        EXPECT_FALSE(alive->has_value()) << "killed despite start " << other;
    }

    // A leader that has exited, reaped or not.
    auto ended = GLOBAL.spawn(sh("exec sleep 30"));
    ASSERT_TRUE(ended.has_value());
    const Group group = ended->group();
    const auto ended_start = started_at(group);
    ASSERT_TRUE(ended_start.has_value());
    ASSERT_TRUE(signal(group, SIGKILL));
    ASSERT_TRUE(ended->wait().has_value());
    EXPECT_FALSE(started_at(group).has_value()) << "an ended process has no start time";
    const auto zombie = dir.write("zombie", Stamp{group, *ended_start}.text());
    reap_marker(zombie);
    EXPECT_FALSE(std::filesystem::exists(zombie));
    ended->release();
    const auto gone = dir.write("gone", Stamp{group, *ended_start}.text());
    reap_marker(gone);
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(ProctreeMarker, NeverSignalsForAGroupOfZeroOrBelow) {
    TempDir dir;
    const auto mine = started_at(::getpid());
    ASSERT_TRUE(mine.has_value());
    // Any of these, signalled, would kill the test's own group or more; the test would not finish.
    for (const std::string& text : {"0 " + std::to_string(*mine), "-1 " + std::to_string(*mine),
                                   "-" + std::to_string(::getpid()) + " " + std::to_string(*mine)}) {
        const auto marker = dir.write("group", text);
        reap_marker(marker);
        EXPECT_FALSE(std::filesystem::exists(marker)) << text;
    }
}

TEST(ProctreeMarker, AMarkerNamingGroupOneKillsNothing) {
    // A workspace cloned from someone else's repository may carry such a marker. The check runs
    // as process 1 of a pid namespace of its own, where a signal to every process (kill(-1))
    // would reach only the processes of that namespace and never this machine's others.
    KORVO_RERUN(testing::Isolation::Namespace, "the check in a namespace of its own");
    ASSERT_EQ(::getpid(), 1);
    TempDir dir;
    auto bystander = GLOBAL.spawn(sh("exec sleep 30"));
    ASSERT_TRUE(bystander.has_value()) << bystander.error();
    // The recorded start is process 1's own, so only the group number can keep it safe.
    const auto start = started_at(1);
    ASSERT_TRUE(start.has_value());
    const auto marker = dir.write("group", Stamp{1, *start}.text());
    reap_marker(marker);
    EXPECT_FALSE(std::filesystem::exists(marker));
    const auto ended = bystander->wait_for(300ms);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_FALSE(ended->has_value()) << "a process outside the marker's group was killed: exit "
                                     << (*ended ? (*ended)->code() : 0);
}

TEST(ProctreeMarker, LeavesUnreadableMarkersAndDeletesUnparsableOnes) {
    TempDir dir;
    reap_marker(dir / "missing");  // nothing to do, nothing thrown
    const auto binary = dir.write("binary", "12 \xff\xfe");
    reap_marker(binary);
    EXPECT_TRUE(std::filesystem::exists(binary));
    for (const char* text : {"", "12", "twelve 3", "12 -3", "12 3.5"}) {
        const auto marker = dir.write("bad", text);
        reap_marker(marker);
        EXPECT_FALSE(std::filesystem::exists(marker)) << text;
    }
}

TEST(ProctreeMarker, IsNeverWrittenForAChildThatAlreadyEnded) {
    TempDir dir;
    auto tree = GLOBAL.spawn(sh("exit 0"));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_TRUE(tree->wait().has_value());
    const auto marker = dir / "jobs" / "x" / "group";
    write_marker(marker, tree->group());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---- process hygiene ----

TEST(ProctreeHygiene, ManyRunsLeaveNoProcessesAndNoZombies) {
    constexpr int THREADS = 8;
    constexpr int RUNS = 25;  // per thread: 200 in all
    std::mutex mutex;
    std::set<pid_t> groups;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < RUNS; ++i) {
                const auto got = run("echo $$; sleep 30 & echo hi");
                std::lock_guard lock(mutex);
                if (!got) {
                    failures.push_back(got.error());
                } else if (!got->output.ends_with("hi\n") || got->exit_code != 0) {
                    failures.push_back(got->output);
                } else {
                    groups.insert(std::stoi(got->output));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(groups.size(), static_cast<std::size_t>(THREADS * RUNS));
    EXPECT_TRUE(GLOBAL.groups().empty());

    const auto leftovers = [&] {
        int n = 0;
        for (const auto& p : processes()) n += groups.contains(p.pgrp) && p.state != 'Z' && p.state != 'X';
        return n;
    };
    EXPECT_TRUE(eventually([&] { return leftovers() == 0; })) << leftovers() << " processes left";
    EXPECT_TRUE(eventually([&] { return zombie_children() == 0; })) << zombie_children() << " zombies";
}

TEST(ProctreeHygiene, AsProcessOneTheTestReapsTheOrphansOfAKilledGroupButNotItsOwnChildren) {
    // A command cut off by its time-out dies with its whole group, and what it had started is
    // orphaned. In a pid namespace of its own the test is process 1 and adopts those: as init it
    // must reap them, while a child it started itself stays for that child's tree to reap.
    KORVO_RERUN(testing::Isolation::Namespace, "the check in a namespace of its own");
    ASSERT_EQ(::getpid(), 1);
    auto own = GLOBAL.spawn(sh("exit 3"));
    ASSERT_TRUE(own.has_value()) << own.error();
    const pid_t pid = own->pid();
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : processes())
            if (p.pid == pid) return p.state == 'Z';
        return false;
    }));
    const auto cut = run("sleep 30 & wait", {.timeout = 200ms});
    ASSERT_FALSE(cut.has_value());
    // Settled: apart from this process only its own child is left. The orphan is reaped by the
    // test as process 1, the cut command's shell by the tree's reaper thread, in its own time.
    ASSERT_TRUE(eventually([&] {
        testing::reap_adopted();
        for (const auto& p : processes())
            if (p.pid != 1 && p.pid != pid) return false;
        return true;
    })) << "the orphan or the cut command's shell stayed";
    EXPECT_EQ(zombie_children(), 1) << "the test's own child was reaped";
    const auto status = own->wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->code(), 3);
    own->release();
    EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace korvo::proctree
