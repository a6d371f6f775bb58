#include "exec/services.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/listen.hpp"
#include "support/tempdir.hpp"

namespace korvo::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::free_run;
using testing::listen_loopback;
using testing::read_file;
using testing::TempDir;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Declaration launch(const fs::path& app, std::string name, std::string id,
                   std::optional<std::uint16_t> port) {
    return Declaration{.name = std::move(name),
                       .command = "serve",
                       .cwd = app / "site",
                       .env = json{{"A", "1"}},
                       .callback = Callback{.base_url = "http://cb.example", .token = "t"},
                       .job_id = std::move(id),
                       .port = port};
}

TEST(Declare, TheFirstDeclareCreatesTheFileWithOneEntry) {
    TempDir dir;
    const auto app = dir / "app";
    const std::uint16_t p = free_run(24000, 2);
    ASSERT_TRUE(declare(app, launch(app, "web", "j1", p)).has_value());
    EXPECT_EQ(read_services(app), (Services{Service{.name = "web",
                                                    .command = "serve",
                                                    .cwd = "site",
                                                    .env = json{{"A", "1"}},
                                                    .callback = Callback{"http://cb.example", "t"},
                                                    .current = "j1",
                                                    .port = p,
                                                    .host_port = p}}));
}

TEST(Declare, RelaunchKeepsTheFreeOldHostPortAndMovesTheEntryToTheEnd) {
    TempDir dir;
    const auto app = dir / "app";
    const std::uint16_t p = free_run(24100, 4);
    auto d = launch(app, "web", "j1", p);
    d.env = "not an object";
    ASSERT_TRUE(declare(app, d).has_value());
    ASSERT_TRUE(declare(app, launch(app, "api", "j2", std::nullopt)).has_value());

    // The old job still listens on its host port: the hint is not free, so another port is
    // chosen; the declared port itself is the old host port here, so it is busy too.
    {
        auto old_job = listen_loopback(p);
        ASSERT_TRUE(declare(app, launch(app, "web", "j3", p)).has_value());
        auto list = read_services(app);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].name, "api");
        EXPECT_FALSE(list[0].host_port.has_value());
        EXPECT_EQ(list[1].name, "web");
        EXPECT_EQ(list[1].current, "j3");
        EXPECT_EQ(list[1].host_port, p + 1);
        EXPECT_EQ(list[1].env, (json{{"A", "1"}}));
    }
    // Old job gone: the hint p + 1 is free and wins over the (also free) declared port.
    ASSERT_TRUE(declare(app, launch(app, "web", "j4", p)).has_value());
    EXPECT_EQ(read_services(app).back().host_port, p + 1);

    // A changed declared port gives no hint; no port gives no host port at all.
    ASSERT_TRUE(declare(app, launch(app, "web", "j5", p + 2)).has_value());
    EXPECT_EQ(read_services(app).back().host_port, p + 2);
    ASSERT_TRUE(declare(app, launch(app, "web", "j6", std::nullopt)).has_value());
    EXPECT_FALSE(read_services(app).back().host_port.has_value());
    EXPECT_EQ(read_services(app).size(), 2u) << "each name occurs once after a declare";
}

TEST(Declare, AnotherServicesHostPortIsNotChosen) {
    TempDir dir;
    const auto app = dir / "app";
    const std::uint16_t p = free_run(24200, 3);
    ASSERT_TRUE(write_services(app, {Service{.name = "other", .command = "", .cwd = ".",
                                             .port = 9, .host_port = p}})
                    .has_value());
    ASSERT_TRUE(declare(app, launch(app, "web", "j1", p)).has_value());
    EXPECT_EQ(read_services(app).back().host_port, p + 1);
}

TEST(Declare, AnInvalidFileIsReplacedByTheDeclaredServiceAlone) {
    TempDir dir;
    const auto app = dir / "app";
    dir.write("app/.korvo/services.json", R"([{"name":"a","command":"c"}])");
    ASSERT_TRUE(declare(app, launch(app, "web", "j1", std::nullopt)).has_value());
    auto list = read_services(app);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "web");
}

TEST(Declare, AWriteFailureIsTheError) {
    TempDir dir;
    dir.write("app/.korvo", "a file");
    auto r = declare(dir / "app", launch(dir / "app", "web", "j1", std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not a directory");
}

TEST(Undeclare, RemovesOnlyTheEntryOfTheJobThatDeclaredIt) {
    TempDir dir;
    const auto app = dir / "app";
    ASSERT_TRUE(declare(app, launch(app, "web", "old", std::nullopt)).has_value());
    ASSERT_TRUE(declare(app, launch(app, "web", "new", std::nullopt)).has_value());
    ASSERT_TRUE(write_services(app, [&] {
                    auto l = read_services(app);
                    l.push_back(Service{.name = "bare", .command = "", .cwd = "."});
                    return l;
                }())
                    .has_value());
    const ino_t before = inode_of(services_path(app));

    undeclare(app, "web", "old");     // an older job: the newer entry stays, file untouched
    undeclare(app, "bare", "x");      // no current: never removed
    undeclare(app, "missing", "new");
    EXPECT_EQ(inode_of(services_path(app)), before);

    undeclare(app, "web", "new");
    auto list = read_services(app);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "bare");
    EXPECT_NE(inode_of(services_path(app)), before);
}

TEST(Sync, MergeKeepsCurrentAndHostPortOfTheSameNameAndPort) {
    const fs::path app = "/w/app";
    const Services old{
        Service{.name = "web", .command = "", .cwd = ".", .current = "j1", .port = 3000,
                .host_port = 3005},
        Service{.name = "api", .command = "", .cwd = ".", .current = "j2", .port = 4000,
                .host_port = 4001},
        Service{.name = "db", .command = "", .cwd = ".", .current = "j3"},
        Service{.name = "gone", .command = "", .cwd = ".", .current = "j4"},
    };
    const Services fresh{
        Service{.name = "api", .command = "x", .cwd = "/w/app/srv", .port = 4100,
                .host_port = 7},
        Service{.name = "web", .command = "y", .cwd = "/w/app", .current = "mine", .port = 3000,
                .host_port = 9},
        Service{.name = "db", .command = "z", .cwd = "rel/dir", .port = 5432},
        Service{.name = "new", .command = "", .cwd = "/elsewhere"},
    };
    const Services got = merge_sync(app, old, fresh);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].cwd, "srv");
    EXPECT_EQ(got[0].current, "j2") << "no current in the request: the old one";
    EXPECT_EQ(got[0].host_port, 7) << "changed port: the request's host port stands";
    EXPECT_EQ(got[1].cwd, ".");
    EXPECT_EQ(got[1].current, "mine");
    EXPECT_EQ(got[1].host_port, 3005) << "same port: the stored host port wins";
    EXPECT_EQ(got[2].cwd, "rel/dir");
    EXPECT_EQ(got[2].current, "j3");
    EXPECT_FALSE(got[2].host_port.has_value()) << "old entry had no port";
    EXPECT_EQ(got[3].cwd, "/elsewhere");
    EXPECT_FALSE(got[3].current.has_value());
}

// A child process rewrites services.json in a loop and is killed at a random moment, 1,000
// times. After every kill the file must parse and hold the list before or after the write that
// was interrupted.
TEST(ServicesFile, SurvivesSigkillDuringRewritesWithTheOldOrTheNewList) {
    TempDir dir;
    const auto app = dir / "app";
    auto list_for = [](std::uint64_t i) {
        Services l;
        for (std::uint64_t k = 0; k <= i % 7; ++k)
            l.push_back(Service{.name = "s" + std::to_string(k),
                                .command = std::string(100 * (i % 13), 'x'),
                                .cwd = ".",
                                .current = std::to_string(i),
                                .port = static_cast<std::uint16_t>(i % 60000),
                                .host_port = static_cast<std::uint16_t>(k)});
        return l;
    };
    ASSERT_TRUE(write_services(app, list_for(0)).has_value());

    // Progress shared with the children: the write begun and the write completed.
    struct Progress {
        std::atomic<std::uint64_t> begun, done;
    };
    void* mem = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* progress = new (mem) Progress{};

    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::uint64_t next = 1;   // the first list the next writer writes
    Services last = list_for(0);  // the file's content as checked after the previous kill
    int torn = 0;
    for (int kill = 0; kill < 1000; ++kill) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (std::uint64_t i = next;; ++i) {
                progress->begun.store(i);
                if (!write_services(app, list_for(i))) ::_exit(3);
                progress->done.store(i);
            }
        }
        // The delay counts from the writer's first write, so that kills land inside writes at
        // any speed of the build (a sanitizer build starts children slowly).
        for (int i = 0; i < 2000 && progress->begun.load() < next; ++i) ::usleep(1000);
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself";

        // The interrupted write is the last one begun by this writer; before it, the file held
        // the writer's previous list, or what the previous check saw when it began none earlier.
        const std::uint64_t begun = progress->begun.load(), done = progress->done.load();
        const bool began = begun >= next;
        const Services before = began && begun > next ? list_for(begun - 1) : last;
        auto text = read_file(services_path(app));
        auto value = korvo::json::parse_unique(text);
        ASSERT_TRUE(value.has_value()) << "kill " << kill << ": " << text;
        auto list = parse_services(*value);
        ASSERT_TRUE(list.has_value()) << list.error();
        const bool is_before = *list == before;
        const bool is_after = began && *list == list_for(begun);
        ASSERT_TRUE(is_before || is_after) << "kill " << kill << " begun " << begun << " done "
                                           << done << " next " << next;
        if (began && done != begun) ++torn;
        last = std::move(*list);
        if (began) next = begun + 1;
    }
    ::munmap(mem, sizeof(Progress));
    // Most kills should land inside a write; report how many did, so the test is not vacuous.
    RecordProperty("interrupted_writes", torn);
    EXPECT_GT(torn, 100);
}

}  // namespace
}  // namespace korvo::jobs
