#include "exec/services.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/ports.hpp"
#include "support/listen.hpp"
#include "support/procscan.hpp"
#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::free_run;
using testing::read_file;
using testing::TempDir;

struct Folder {
    TempDir dir;
    fs::path app = dir / "app";
    fs::path ws = app / "ws";
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>(dir / "bin", std::make_shared<ServiceFile>());

    Folder() { fs::create_directories(ws); }
    ~Folder() { jobs->shutdown(); }

    json params(json extra = json::object()) const {
        extra["workspace"] = ws.string();
        return extra;
    }
    Service entry(std::string_view name) const {
        for (auto& s : read_services(app))
            if (s.name == name) return s;
        return Service{.name = "<absent>"};
    }
    bool declared(std::string_view name) const { return entry(name).name == name; }
};

TEST(ServiceRequests, WithoutAFileThereIsNothingToReportOrBoot) {
    Folder f;
    EXPECT_EQ(Jobs::service_ports(f.params()), json::parse(R"({"services":[]})"));
    EXPECT_EQ(f.jobs->boot(f.params()), json::parse(R"({"started":[]})"));

    for (auto* call : {+[](Jobs& j, const json& p) { return j.sync_services(p); },
                       +[](Jobs& j, const json& p) { return j.boot(p); },
                       +[](Jobs&, const json& p) { return Jobs::service_ports(p); }}) {
        auto r = call(*f.jobs, json{{"services", json::array()}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "missing workspace");
    }
}

TEST(ServiceRequests, SyncWritesTheRequestedListOrLeavesTheFileAlone) {
    Folder f;
    ASSERT_TRUE(write_services(f.app, {Service{.name = "web", .command = "old", .cwd = ".",
                                               .current = "j1", .port = 3000, .host_port = 3007},
                                       Service{.name = "gone", .command = "", .cwd = "."}})
                    .has_value());
    const std::string before = read_file(services_path(f.app));
    for (const json& bad : {json(nullptr), json("x"), json::parse(R"([{"name":"a"}])")}) {
        auto params = bad.is_null() ? f.params() : f.params({{"services", bad}});
        auto r = f.jobs->sync_services(params);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(read_file(services_path(f.app)), before);
    }
    EXPECT_EQ(f.jobs->sync_services(f.params()).error(), "invalid type: null, expected a sequence");

    auto ok = f.jobs->sync_services(f.params({{"services", json::parse(R"([
        {"name":"api","command":"a","cwd":")" + (f.app / "srv").string() + R"("},
        {"name":"web","command":"new","cwd":".","port":3000,"host_port":1}])")}}));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, json::object());
    auto list = read_services(f.app);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].cwd, "srv");
    EXPECT_EQ(list[1].command, "new");
    EXPECT_EQ(list[1].current, "j1");
    EXPECT_EQ(list[1].host_port, 3007);
    EXPECT_EQ(Jobs::service_ports(f.params()),
              json::parse(R"({"services":[{"name":"web","port":3000,"host_port":3007}]})"));

    ASSERT_TRUE(f.jobs->sync_services(f.params({{"services", json::array()}})).has_value());
    EXPECT_EQ(read_file(services_path(f.app)), "[]");
}

TEST(ServiceRequests, AServiceJobSeesItsPortAndEveryDeclaredServicesPort) {
    Folder f;
    const std::uint16_t p = free_run(25000, 3);
    ASSERT_TRUE(write_services(f.app, {Service{.name = "my-api", .command = "", .cwd = ".",
                                               .port = 1, .host_port = 4321}})
                    .has_value());
    auto r = f.jobs->run(f.params({{"job_id", "w1"},
                                   {"service", "web"},
                                   {"port", p},
                                   {"env", {{"PORT", "1"}, {"KEEP", "k"}}},
                                   {"command", "echo $PORT $WEB_PORT $MY_API_PORT $KEEP > out"}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at("exit_code"), 0);
    EXPECT_EQ(read_file(f.ws / "out"), std::to_string(p) + " " + std::to_string(p) + " 4321 k\n");
    // job.run never withdraws its service.
    EXPECT_EQ(f.entry("web").current, "w1");
    EXPECT_EQ(f.entry("web").host_port, p);
}

TEST(ServiceRequests, ABackgroundServiceJobIsWithdrawnOnlyWhenItExitsWithZero) {
    Folder f;
    ASSERT_EQ(*f.jobs->start(f.params({{"job_id", "ok"}, {"service", "a"}, {"command", "true"}})),
              json::parse(R"({"started":true})"));
    ASSERT_EQ(*f.jobs->start(f.params({{"job_id", "bad"}, {"service", "b"}, {"command", "exit 3"}})),
              json::parse(R"({"started":true})"));
    ASSERT_TRUE(eventually([&] { return f.jobs->idle(); }));
    EXPECT_FALSE(f.declared("a"));
    EXPECT_TRUE(f.declared("b"));
}

TEST(ServiceRequests, KillingAnOlderJobLeavesTheNewerDeclarationUnwritten) {
    Folder f;
    ASSERT_TRUE(f.jobs->start(f.params({{"job_id", "old"}, {"service", "s"}, {"command", "sleep 30"}})));
    ASSERT_TRUE(f.jobs->start(f.params({{"job_id", "new"}, {"service", "s"}, {"command", "sleep 30"}})));
    const auto before = fs::last_write_time(services_path(f.app));
    const std::string text = read_file(services_path(f.app));
    ASSERT_TRUE(f.jobs->kill(f.params({{"job_id", "old"}})).has_value());
    EXPECT_EQ(read_file(services_path(f.app)), text);
    EXPECT_EQ(fs::last_write_time(services_path(f.app)), before);
    EXPECT_EQ(f.entry("s").current, "new");

    ASSERT_TRUE(f.jobs->kill(f.params({{"job_id", "new"}})).has_value());
    EXPECT_FALSE(f.declared("s"));
}

TEST(ServiceRequests, BootStartsEveryServiceWhoseJobIsNotLive) {
    Folder f;
    ASSERT_TRUE(f.jobs->start(f.params({{"job_id", "live1"}, {"service", "up"},
                                        {"command", "sleep 30"}})));
    auto list = read_services(f.app);
    list.push_back(Service{.name = "fresh", .command = "echo $PORT > fresh.out; exec sleep 30", .cwd = "ws",
                           .port = free_run(25100, 2)});
    list.push_back(Service{.name = "stale", .command = "sleep 30", .cwd = ".", .current = "gone1"});
    ASSERT_TRUE(write_services(f.app, list).has_value());

    auto r = f.jobs->boot(f.params());
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& started = r->at("started");
    ASSERT_EQ(started.size(), 2u) << *r;
    EXPECT_EQ(started[0].at("service"), "fresh");
    EXPECT_EQ(started[1].at("service"), "stale");
    for (const auto& s : started) {
        const std::string id = s.at("job_id");
        EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
        EXPECT_EQ(f.entry(s.at("service").get<std::string>()).current, id);
    }
    // The booted job runs in app/ws with its host port.
    ASSERT_TRUE(eventually([&] { return fs::exists(f.ws / "fresh.out"); }));
    EXPECT_TRUE(eventually([&] {
        return read_file(f.ws / "fresh.out") == std::to_string(*f.entry("fresh").host_port) + "\n";
    }));
    EXPECT_TRUE(f.jobs->is_live(job_dir(f.app, f.entry("stale").current.value())));

    // A second boot finds every job live and starts nothing.
    EXPECT_EQ(*f.jobs->boot(f.params()), json::parse(R"({"started":[]})"));
}

TEST(ServiceRequests, AServicesFileThatIsNoPlainFileIsReadAsEmptyWithoutWaiting) {
    using namespace std::chrono_literals;
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folder f;
        fs::create_directories(f.app / ".korvo");
        row.make(services_path(f.app));
        const std::vector<fs::path> fifos{services_path(f.app)};
        // The readers without the table's lock...
        auto ports = testing::returns_within(20s, fifos, [&] { return Jobs::service_ports(f.params()); });
        ASSERT_TRUE(ports.has_value()) << "services.ports waited";
        EXPECT_EQ(*ports, json::parse(R"({"services":[]})"));
        auto booted = testing::returns_within(20s, fifos, [&] { return f.jobs->boot(f.params()); });
        ASSERT_TRUE(booted.has_value()) << "services.boot waited";
        EXPECT_EQ(*booted, json::parse(R"({"started":[]})"));
        // ...and a launch, which reads the file under the lock: it writes the file anew.
        auto started = testing::returns_within(20s, fifos, [&] {
            return f.jobs->start(f.params({{"job_id", "s1"}, {"service", "web"}, {"command", "sleep 30"}}));
        });
        ASSERT_TRUE(started.has_value()) << "a service job's launch waited";
        ASSERT_TRUE(started->has_value()) << started->error();
        EXPECT_EQ(f.entry("web").current, "s1");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(services_path(f.app))));
    }
}

TEST(PortsList, ReportsTheDeclaredPortsOfTheFoldersLiveJobs) {
    Folder f;
    Folder other;
    const std::uint16_t declared = free_run(26000, 4);
    // The declared port is busy, so the job gets declared + 1 as its host port.
    auto busy = testing::listen_loopback(declared);
    auto listen = [](std::string port) {
        return "exec socat TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork SYSTEM:true";
    };
    ASSERT_TRUE(f.jobs->start(f.params({{"job_id", "web"}, {"service", "web"}, {"port", declared},
                                        {"command", listen("$PORT")}})));
    ASSERT_EQ(f.entry("web").host_port, declared + 1);
    ASSERT_TRUE(f.jobs->start(f.params({{"job_id", "plain"},
                                        {"command", listen(std::to_string(declared + 3))}})));
    ASSERT_TRUE(other.jobs->start(other.params({{"job_id", "x"},
                                                {"command", listen(std::to_string(declared + 2))}})));

    const json want = {{"ports", {declared, declared + 3}}};
    json got;
    EXPECT_TRUE(eventually([&] {
        got = ports::list(f.params(), *f.jobs).value_or(json());
        return got == want;
    })) << got;
    EXPECT_TRUE(eventually([&] {
        return ports::list(other.params(), *other.jobs) == json{{"ports", {declared + 2}}};
    }));
    // The jobs of the other folder's table do not count for this folder, and vice versa.
    EXPECT_EQ(*ports::list(f.params(), *other.jobs), json::parse(R"({"ports":[]})"));

    auto r = ports::list(json::object(), *f.jobs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "missing workspace");
}

// Many threads change one folder's services at once through the job table. In every serial
// order of these changes, each thread's own part of the file only moves forward: a declaring
// thread's entry names ever newer jobs, a withdrawn job never comes back, the syncing thread's
// own entries carry ever newer versions. A watcher reads every version of the file it can catch
// and checks that; each thread also checks its own part right after each change. A lost update
// (a read-modify-write that overwrites a change it did not see) breaks one of these.
TEST(ServiceRequests, ConcurrentChangesLoseNoUpdate) {
    Folder f;
    constexpr int kThreads = 4, kRounds = 15;
    std::vector<std::string> names;
    for (int t = 0; t < kThreads; ++t) {
        names.push_back("d" + std::to_string(t));
        names.push_back("u" + std::to_string(t));
    }
    std::mutex problems_mutex;
    std::vector<std::string> problems;
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        std::lock_guard lock(problems_mutex);
        if (problems.size() < 5) problems.push_back(what);
    };
    auto index = [](const std::optional<std::string>& id) {
        if (!id) return -1;
        return std::stoi(id->substr(id->find('-') + 1));
    };
    std::atomic<int> running{2 * kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "d" + std::to_string(t);
            for (int k = 0; k < kRounds; ++k) {
                const std::string id = name + "-" + std::to_string(k);
                auto r = f.jobs->run(f.params({{"job_id", id}, {"service", name}, {"command", "true"}}));
                check(r.has_value(), "run failed");
                check(f.entry(name).current == id, name + " lost " + id);
            }
            --running;
        });
        threads.emplace_back([&, t] {
            const std::string name = "u" + std::to_string(t);
            for (int k = 0; k < kRounds; ++k) {
                const std::string id = name + "-" + std::to_string(k);
                (void)f.jobs->run(f.params({{"job_id", id}, {"service", name}, {"command", "true"}}));
                check(f.entry(name).current == id, name + " lost " + id);
                (void)f.jobs->kill(f.params({{"job_id", id}}));
                check(f.entry(name).current != id, name + " kept " + id);
            }
            --running;
        });
    }
    // Syncs every name (without current, so declarations keep theirs) plus two of its own.
    int last_version = -1;
    threads.emplace_back([&] {
        for (int v = 0; running > 0 || v < 10; ++v) {
            json list = json::array();
            for (const auto& n : names) list.push_back({{"name", n}, {"command", "true"}, {"cwd", "."}});
            for (const char* n : {"x0", "x1"})
                list.push_back({{"name", n}, {"command", std::to_string(v)}, {"cwd", "."}});
            auto r = f.jobs->sync_services(f.params({{"services", list}}));
            check(r.has_value(), "sync failed");
            check(f.entry("x0").command == std::to_string(v), "sync lost");
            last_version = v;
        }
    });
    int reads = 0;
    std::thread watcher([&] {
        std::map<std::string, int> newest;   // per name: the newest job index seen as current
        std::map<std::string, int> gone;     // per u-name: the newest job index seen withdrawn
        int synced = -1;
        while (running > 0) {
            auto list = read_services(f.app);
            if (list.empty()) continue;
            ++reads;
            std::map<std::string, const Service*> by_name;
            for (const auto& s : list) by_name[s.name] = &s;
            for (const auto& n : names) {
                auto it = by_name.find(n);
                const int cur = it == by_name.end() ? -1 : index(it->second->current);
                check(cur == -1 || cur >= newest[n], n + " went back to " + std::to_string(cur));
                if (n[0] == 'u') {
                    check(cur == -1 || cur > gone.try_emplace(n, -1).first->second,
                          n + " brought back " + std::to_string(cur));
                    if (cur == -1 && newest.contains(n)) gone[n] = std::max(gone[n], newest[n]);
                }
                if (cur >= 0) newest[n] = std::max(newest[n], cur);
            }
            if (auto it = by_name.find("x0"); it != by_name.end()) {
                const int v = std::stoi(it->second->command);
                check(v >= synced, "sync version went back");
                synced = std::max(synced, v);
            }
        }
    });
    for (auto& th : threads) th.join();
    watcher.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(f.entry("d" + std::to_string(t)).current,
                  "d" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
    EXPECT_EQ(f.entry("x1").command, std::to_string(last_version));
    RecordProperty("file_reads", reads);
}

}  // namespace
}  // namespace korvo::jobs
