// One running instance per data folder: where the socket file goes, later launches whatever
// their environment, long folders, dead holders and what they leave, holders still starting,
// launches at the same moment and other users.

#include "ui/instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/sockets.hpp"
#include "support/tempdir.hpp"

namespace korvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A folder with the given mode.
fs::path folder(const TempDir& dir, const char* name, mode_t mode) {
    auto path = dir / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

// A socket file as a holder that died leaves it: nothing listens there any more.
void leave_dead_socket(const fs::path& path) { ASSERT_TRUE(testing::bind_unix(path.string())); }

// Runs the main loop until pred holds (or 10 s have passed).
template <class Pred>
bool spin_until(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return pred();
}

struct InstanceTest : ::testing::Test {
    TempDir dir;
    std::string id = "korvo-test-instance-" + std::to_string(::getpid());
    Instance::Places places{.runtime = folder(dir, "runtime", 0700), .data = dir / "data" / "app"};

    // Where the socket file goes for `where`, learnt from an instance that then ends.
    fs::path socket_place(const Instance::Places& where) {
        auto got = Instance::acquire(id, {}, where);
        EXPECT_TRUE(got.has_value() && std::holds_alternative<Instance>(*got))
            << (got ? "" : got.error());
        return got && std::holds_alternative<Instance>(*got)
                   ? std::get<Instance>(*got).socket_path()
                   : fs::path();
    }
    fs::path socket_place() { return socket_place(places); }
};

TEST(InstancePlaces, FollowTheXdgRulesAndIgnoreRelativeValues) {
    struct Row {
        const char* runtime;
        const char* data_home;
        const char* home;
        fs::path want_runtime;
        fs::path want_data;
    } rows[] = {
        {"/run/user/7", "/d", "/h", "/run/user/7", "/d/app.id"},
        {nullptr, nullptr, "/h", "", "/h/.local/share/app.id"},
        {"run/rel", "data/rel", "/h", "", "/h/.local/share/app.id"},
        {"", "", "", "", ""},
        {nullptr, nullptr, nullptr, "", ""},
    };
    for (const auto& r : rows) {
        auto p = Instance::Places::of(r.runtime, r.data_home, r.home, "app.id");
        EXPECT_EQ(p.runtime, r.want_runtime) << (r.runtime ? r.runtime : "(unset)");
        EXPECT_EQ(p.data, r.want_data) << (r.data_home ? r.data_home : "(unset)");
    }
}

// The socket file lies in a folder of the program's own (0700) in the runtime directory only when
// nobody else may enter it; else in the data directory (made 0700 when missing), which nobody
// else may write in. The file itself is the user's alone.
TEST_F(InstanceTest, TheSocketFileGoesIntoAFolderOnlyThisUserControls) {
    struct Row {
        const char* what;
        fs::path runtime;
        std::optional<mode_t> data_mode;  // of an existing data folder; none: missing
        std::optional<fs::path> want;     // the socket's folder; none: an error
    } rows[] = {
        {"private runtime directory", places.runtime, std::nullopt, places.runtime / id},
        {"no runtime directory", "", std::nullopt, places.data / "run"},
        {"runtime directory open to all", folder(dir, "open", 0777), std::nullopt,
         places.data / "run"},
        {"runtime directory readable by others", folder(dir, "readable", 0755), 0755,
         places.data / "run"},
        {"data folder that others may write", "", 0777, std::nullopt},
        {"data folder that its group may write", "", 0775, places.data / "run"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(places.data);
        if (r.data_mode) folder(dir, "data/app", *r.data_mode);
        auto got = Instance::acquire(id, {}, Instance::Places{.runtime = r.runtime, .data = places.data});
        if (!r.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().find(places.data.string()), std::string::npos) << got.error();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(std::holds_alternative<Instance>(*got));
        const auto& path = std::get<Instance>(*got).socket_path();
        EXPECT_EQ(path, *r.want / "instance.sock");
        EXPECT_TRUE(S_ISSOCK(mode_of(path)));
        EXPECT_EQ(mode_of(path) & 0777, 0600u);
        EXPECT_EQ(mode_of(*r.want) & 0777, 0700u);
        EXPECT_EQ(mode_of(places.data) & 022, 0u);
        if (!r.data_mode) {
            EXPECT_EQ(mode_of(places.data) & 0777, 0700u);
        }
    }
    // A data folder that is a link to the user's own folder elsewhere is followed.
    fs::remove_all(places.data);
    fs::create_directory_symlink(folder(dir, "elsewhere", 0700), places.data);
    auto linked = Instance::acquire(id, {}, Instance::Places{.runtime = "", .data = places.data});
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_TRUE(std::holds_alternative<Instance>(*linked));
}

TEST_F(InstanceTest, ALaterLaunchHandsItsArgumentsToTheFirstAndIsToldToEnd) {
    auto first = Instance::acquire(id, {"korvo"}, places);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(std::holds_alternative<Instance>(*first));
    std::vector<std::string> got;
    std::string cwd;
    std::get<Instance>(*first).watch([&](std::vector<std::string> args, std::string from) {
        got = std::move(args);
        cwd = std::move(from);
    });

    auto second = Instance::acquire(id, {"korvo", "--flag"}, places);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<Instance::Secondary>(*second));
    EXPECT_TRUE(spin_until([&] { return !cwd.empty(); }));
    EXPECT_EQ(got, (std::vector<std::string>{"korvo", "--flag"}));
    EXPECT_EQ(cwd, fs::current_path().string());
}

TEST_F(InstanceTest, TheFileGoesWithItsHolderAndADeadHoldersFileIsReplaced) {
    fs::path path;
    {
        auto first = Instance::acquire(id, {}, places);
        ASSERT_TRUE(first.has_value() && std::holds_alternative<Instance>(*first));
        path = std::get<Instance>(*first).socket_path();
        ASSERT_TRUE(S_ISSOCK(mode_of(path))) << "no socket file while its holder lives";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket file outlived its holder";
    leave_dead_socket(path);  // a holder that was killed leaves its file
    auto again = Instance::acquire(id, {}, places);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(std::holds_alternative<Instance>(*again));
}

// Launches at the same moment over a dead holder's file: exactly one replaces it and becomes the
// instance; every other one finds it and hands over its arguments.
TEST_F(InstanceTest, OfLaunchesAtTheSameMomentExactlyOneWins) {
    constexpr int kLaunches = 12;
    const fs::path path = socket_place();
    // Several rounds, since a race shows only in some of them.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        leave_dead_socket(path);
        std::vector<std::optional<Result<std::variant<Instance, Instance::Secondary>>>> outcomes(
            kLaunches);
        std::latch go(kLaunches);
        std::vector<std::thread> launches;
        for (int i = 0; i < kLaunches; ++i) {
            launches.emplace_back([&, i] {
                go.arrive_and_wait();
                outcomes[i].emplace(Instance::acquire(id, {"launch", std::to_string(i)}, places));
            });
        }
        for (auto& t : launches) t.join();
        Instance* winner = nullptr;
        int secondaries = 0;
        for (auto& o : outcomes) {
            ASSERT_TRUE(o && o->has_value()) << (o ? o->error() : "no outcome");
            if (auto* inst = std::get_if<Instance>(&**o)) {
                EXPECT_EQ(winner, nullptr) << "two launches both became the instance";
                winner = inst;
            } else {
                ++secondaries;
            }
        }
        ASSERT_NE(winner, nullptr);
        EXPECT_EQ(secondaries, kLaunches - 1);
        int heard = 0;
        winner->watch([&](std::vector<std::string>, std::string) { ++heard; });
        EXPECT_TRUE(spin_until([&] { return heard == kLaunches - 1; })) << heard;
        outcomes.clear();  // the winner goes, and with it its file
        ASSERT_FALSE(fs::exists(fs::symlink_status(path)));
    }
}

// A holder and a later launch that reaches it: the later launch is told to end, and the holder
// hears its arguments.
void expect_hand_over(Instance& holder, const std::string& id, const Instance::Places& later) {
    std::vector<std::string> heard;
    holder.watch([&](std::vector<std::string> args, std::string) { heard = std::move(args); });
    auto second = Instance::acquire(id, {"korvo", "--later"}, later);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<Instance::Secondary>(*second))
        << "two instances share one data folder";
    EXPECT_TRUE(spin_until([&] { return !heard.empty(); })) << "the holder heard nothing";
    EXPECT_EQ(heard, (std::vector<std::string>{"korvo", "--later"}));
}

// A launch from ssh, su or cron may have another runtime directory than the desktop's, or none:
// the data folder still has exactly one instance, and a later launch reaches it.
TEST_F(InstanceTest, OneDataFolderHasOneInstanceWhateverTheRuntimeDirectory) {
    const fs::path other = folder(dir, "other-runtime", 0700);
    struct Row {
        const char* what;
        fs::path first;
        fs::path later;
    } rows[] = {
        {"another runtime directory", places.runtime, other},
        {"the holder has one, the later launch none", places.runtime, ""},
        {"the holder has none, the later launch one", "", places.runtime},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto first =
            Instance::acquire(id, {}, Instance::Places{.runtime = r.first, .data = places.data});
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(std::holds_alternative<Instance>(*first));
        expect_hand_over(std::get<Instance>(*first), id,
                         Instance::Places{.runtime = r.later, .data = places.data});
    }
}

// sun_path holds 108 bytes; the folders of the socket may be much longer.
TEST_F(InstanceTest, LongFoldersStillHoldTheSocket) {
    const std::string base = dir.path().string() + "/";
    ASSERT_LT(base.size(), 150u);
    const fs::path runtime = folder(dir, std::string(200 - base.size(), 'r').c_str(), 0700);
    ASSERT_EQ(runtime.native().size(), 200u);
    const fs::path home = dir / std::string(120, 'h');
    struct Row {
        const char* what;
        Instance::Places places;
    } rows[] = {
        {"a runtime directory of 200 bytes", {.runtime = runtime, .data = places.data}},
        {"a long home and no runtime directory",
         Instance::Places::of(nullptr, nullptr, home.c_str(), id)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto first = Instance::acquire(id, {}, r.places);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(std::holds_alternative<Instance>(*first));
        const auto& path = std::get<Instance>(*first).socket_path();
        EXPECT_GT(path.native().size(), 108u) << path;
        EXPECT_TRUE(S_ISSOCK(mode_of(path))) << path;
        expect_hand_over(std::get<Instance>(*first), id, r.places);
    }
}

// Whatever a crash, a tool or a person left at the socket's place is replaced by the launch that
// holds the lock; a link is removed, never followed.
TEST_F(InstanceTest, AnythingLeftAtTheSocketsPlaceIsReplacedByTheLocksHolder) {
    const fs::path path = socket_place();
    const fs::path outside = dir / "outside";
    TempDir::write_file(outside / "kept", "k");
    struct Row {
        const char* what;
        std::function<void()> leave;
    } rows[] = {
        {"a dead holder's socket", [&] { leave_dead_socket(path); }},
        {"an empty folder", [&] { fs::create_directories(path); }},
        {"a folder with files in it", [&] { TempDir::write_file(path / "deep/file", "x"); }},
        {"a regular file", [&] { TempDir::write_file(path, "stale"); }},
        {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(outside, path); }},
        {"a file where the socket's folder goes",
         [&] {
             fs::remove_all(path.parent_path());
             TempDir::write_file(path.parent_path(), "stale");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        fs::remove_all(path, ec);
        r.leave();
        auto got = Instance::acquire(id, {}, places);
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(std::holds_alternative<Instance>(*got));
        EXPECT_EQ(std::get<Instance>(*got).socket_path(), path);
        EXPECT_TRUE(S_ISSOCK(mode_of(path)));
        EXPECT_EQ(mode_of(path.parent_path()) & 0777, 0700u);
        EXPECT_EQ(testing::read_file(outside / "kept"), "k") << "the removal followed a link";
    }
}

// The lock file of the data folder, locked as a holder does.
Fd hold_lock(const fs::path& data) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    Fd fd(::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
}

// A holder that has the lock but does not listen yet: a later launch tries again until it does.
TEST_F(InstanceTest, ALaterLaunchWaitsBrieflyForAHolderThatIsStillStarting) {
    const Fd lock = hold_lock(places.data);
    std::optional<Result<std::variant<Instance, Instance::Secondary>>> later;
    std::thread launch([&] { later.emplace(Instance::acquire(id, {"korvo", "--early"}, places)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The holder starts listening and says where.
    const fs::path path = dir / "late.sock";
    const Fd listener = testing::bind_unix(path.string());
    ASSERT_TRUE(listener);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::string record = path.string() + '\0';
    ASSERT_EQ(::pwrite(lock.get(), record.data(), record.size(), 0),
              static_cast<ssize_t>(record.size()));
    pollfd p{listener.get(), POLLIN, 0};
    std::string heard;
    if (::poll(&p, 1, 10000) == 1) {
        const Fd conn(::accept(listener.get(), nullptr, nullptr));
        heard = testing::read_to_end(conn.get(), 1 << 16).value_or("");
    }
    launch.join();
    ASSERT_TRUE(later && later->has_value()) << (later ? later->error() : "no outcome");
    EXPECT_TRUE(std::holds_alternative<Instance::Secondary>(**later))
        << "a second instance of the data folder";
    EXPECT_NE(heard.find("--early"), std::string::npos) << heard;
}

// A holder that never listens: the later launch ends with a text that names the data folder, and
// nothing at the socket's place is touched (only the lock's holder may replace it).
TEST_F(InstanceTest, AHolderThatNeverListensIsReportedAndNothingIsReplaced) {
    const fs::path path = socket_place();
    TempDir::write_file(path / "left", "x");
    const Fd lock = hold_lock(places.data);
    auto later = Instance::acquire(id, {}, Instance::Places{.runtime = "", .data = places.data});
    ASSERT_FALSE(later.has_value()) << "a second instance of the data folder";
    EXPECT_NE(later.error().find(places.data.string()), std::string::npos) << later.error();
    EXPECT_EQ(testing::read_file(path / "left"), "x");
}

// The program's children (jobs, daemons, an updated program) must not keep the data folder taken
// after the instance has ended.
TEST_F(InstanceTest, ChildrenOfTheInstanceDoNotKeepTheLock) {
    pid_t child = -1;
    {
        auto first = Instance::acquire(id, {}, places);
        ASSERT_TRUE(first.has_value() && std::holds_alternative<Instance>(*first));
        const char* argv[] = {"sleep", "30", nullptr};
        ASSERT_EQ(
            ::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
    }
    auto again = Instance::acquire(id, {}, places);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(std::holds_alternative<Instance>(*again)) << "a child kept the lock";
}

// Another local user listens first, both under the name of the old abstract socket and on the
// socket file itself (put there before it dropped its privileges, as only the super-user can):
// the real program still becomes the instance, and the other user hears nothing.
TEST_F(InstanceTest, AnotherUserListeningFirstHearsNothingAndDoesNotWin) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs the super-user";
    const std::string abstract_name = id + "-" + std::to_string(::getuid());
    const std::string file = socket_place().string();
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here on: the child of a threaded process.
        int a = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un aa{};
        aa.sun_family = AF_UNIX;
        std::memcpy(aa.sun_path + 1, abstract_name.data(), abstract_name.size());
        int f = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un fa{};
        fa.sun_family = AF_UNIX;
        std::memcpy(fa.sun_path, file.data(), file.size());
        if (::bind(a, reinterpret_cast<sockaddr*>(&aa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size())) != 0 ||
            ::bind(f, reinterpret_cast<sockaddr*>(&fa), sizeof fa) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::listen(a, 8) != 0 || ::listen(f, 8) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // Reports whatever the first connection says, then ends.
        pollfd p[2] = {{a, POLLIN, 0}, {f, POLLIN, 0}};
        if (::poll(p, 2, 10000) > 0) {
            int c = ::accept(p[0].revents & POLLIN ? a : f, nullptr, nullptr);
            char buf[4096];
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) (void)!::write(report[1], buf, n);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user could not listen";
    auto got = Instance::acquire(id, {"korvo", "secret-argument"}, places);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(std::holds_alternative<Instance>(*got)) << "the other user's socket was taken for ours";
    // Connecting to the real instance now reaches it, not the other user.
    auto later = Instance::acquire(id, {"korvo"}, places);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(std::holds_alternative<Instance::Secondary>(*later));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::string heard;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
    ::close(ready[0]);
    ::close(report[0]);
    EXPECT_EQ(heard, "") << "the other user was told the arguments";
}

}  // namespace
}  // namespace korvo::ui
