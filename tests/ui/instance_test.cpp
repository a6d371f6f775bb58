// One running instance per user: where the socket file goes, later launches, dead holders,
// launches at the same moment and other users.

#include "ui/instance.hpp"

#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

// The socket file lies in the runtime directory only when nobody else may enter it; else in the
// data directory (made 0700 when missing), which nobody else may write in. The file itself is
// the user's alone.
TEST_F(InstanceTest, TheSocketFileGoesIntoAFolderOnlyThisUserControls) {
    struct Row {
        const char* what;
        fs::path runtime;
        std::optional<mode_t> data_mode;  // of an existing data folder; none: missing
        std::optional<fs::path> want;     // the socket's folder; none: an error
    } rows[] = {
        {"private runtime directory", places.runtime, std::nullopt, places.runtime},
        {"no runtime directory", "", std::nullopt, places.data},
        {"runtime directory open to all", folder(dir, "open", 0777), std::nullopt, places.data},
        {"runtime directory readable by others", folder(dir, "readable", 0755), 0755, places.data},
        {"data folder that others may write", "", 0777, std::nullopt},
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
        EXPECT_EQ(path, *r.want / (id + ".sock"));
        EXPECT_TRUE(S_ISSOCK(mode_of(path)));
        EXPECT_EQ(mode_of(path) & 0777, 0600u);
        if (!r.data_mode && *r.want == places.data) {
            EXPECT_EQ(mode_of(places.data) & 0777, 0700u);
        }
    }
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
    const auto path = places.runtime / (id + ".sock");
    {
        auto first = Instance::acquire(id, {}, places);
        ASSERT_TRUE(first.has_value() && std::holds_alternative<Instance>(*first));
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
    // Several rounds, since a race shows only in some of them.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        leave_dead_socket(places.runtime / (id + ".sock"));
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
        ASSERT_FALSE(fs::exists(fs::symlink_status(places.runtime / (id + ".sock"))));
    }
}

// Another local user listens first, both under the name of the old abstract socket and on the
// socket file itself (put there before it dropped its privileges, as only the super-user can):
// the real program still becomes the instance, and the other user hears nothing.
TEST_F(InstanceTest, AnotherUserListeningFirstHearsNothingAndDoesNotWin) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs the super-user";
    const std::string abstract_name = id + "-" + std::to_string(::getuid());
    const std::string file = (places.runtime / (id + ".sock")).string();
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
