#pragma once
// The real program under test: its test build (platform addresses from KORVO_TEST_* variables)
// started as a child process with a home, data, configuration and runtime folder of its own, the
// platform's web page served by the test platform with an agent that runs the test's scripts in
// the page, and a few X11 helpers to find, close and inspect the program's windows.
//
// Tests that use it run under scripts/session.sh (Xvfb, a private session bus and keyring).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "support/platform.hpp"
#include "support/tempdir.hpp"

namespace korvo::testing {

using namespace std::chrono_literals;

// The platform's web page at /chat/code, whose script asks the test platform for work
// (/__test/next), runs it as the body of an async function and posts the outcome
// (/__test/done). It also records every window event the page is told to listen to.
class PageAgent {
public:
    // Serves "/" (status `root_status`), "/chat/code" and the agent's routes on the platform.
    explicit PageAgent(Platform& platform, int root_status = 200);

    void set_root_status(int status);
    // Extra HTML inside the page's body (frames, for example).
    void set_body(std::string html);

    // Waits until a page load asks for work; counts page loads.
    bool wait_loaded(std::size_t loads = 1, std::chrono::milliseconds wait = 30s);
    std::size_t loads() const;

    // Runs an async function body in the page; its settled value, or the text it was rejected
    // with.
    Result<nlohmann::json> run(const std::string& body, std::chrono::milliseconds wait = 30s);
    // window.__KORVO__.invoke(command, args).
    Result<nlohmann::json> invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                  std::chrono::milliseconds wait = 30s);
    // Starts a command call without waiting; take its outcome with run("return window.__calls[id]").
    void invoke_later(const std::string& command, nlohmann::json args = nlohmann::json::object());
    // Listens for an event; payloads land in window.__events[event].
    Result<nlohmann::json> listen(const std::string& event);
    // The payloads received for an event so far.
    std::vector<nlohmann::json> received(const std::string& event);

private:
    struct Work {
        std::uint64_t id;
        std::string body;
    };
    Platform& platform_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int root_status_;                               // guarded by mutex_
    std::string body_;                              // guarded by mutex_
    std::size_t loads_ = 0;                         // guarded by mutex_
    std::uint64_t next_id_ = 1;                     // guarded by mutex_
    std::deque<Work> queue_;                        // guarded by mutex_
    std::map<std::uint64_t, nlohmann::json> done_;  // guarded by mutex_
};

// The program: started, signalled and waited for by the test.
class Desktop {
public:
    Desktop();
    ~Desktop();  // kills the program if it still runs
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The variables the program gets on top of the test's own environment.
    std::map<std::string, std::string> env;
    // Variables the program does not get, neither from `env` nor from the test's environment.
    std::vector<std::string> unset;
    // What start() runs: the program's test build, unless a test installed a copy elsewhere.
    std::string executable = program();
    // The descriptor limit (soft, hard) the program starts with; the test's own when unset.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> descriptors;

    // Points the web and API origins at a platform (the usual case).
    void use(const Platform& platform);

    // Starts one process of the program; more than one may run (a second launch).
    pid_t start(std::vector<std::string> args = {});
    // The exit status of a started process (128 + signal when a signal ended it), or nothing
    // when it still runs after `wait`.
    std::optional<int> wait(pid_t pid, std::chrono::milliseconds wait = 20s);
    pid_t pid() const { return first_; }
    // The program's path.
    static std::string program();

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path data_dir() const;     // the application data directory
    std::filesystem::path config_dir() const;   // XDG_CONFIG_HOME
    std::filesystem::path workspace() const;    // the default workspace root
    // What every started process wrote to its standard output and error.
    std::string output() const;

private:
    TempDir home_;
    pid_t first_ = -1;
    std::vector<pid_t> running_;
};

// The X11 side: the program's top-level windows found by their _NET_WM_PID.
namespace x11 {

// The shown top-level window of `pid` whose title is `title`, or 0 when none within `wait`.
unsigned long find_window(pid_t pid, const std::string& title, std::chrono::milliseconds wait = 15s);
bool viewable(unsigned long window);
// Waits until the window's map state is `viewable`.
bool wait_viewable(unsigned long window, bool viewable, std::chrono::milliseconds wait = 10s);
// What a window manager sends when the user clicks the close button (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// The centre of the region of the window's pixels close to the colour, if any.
std::optional<std::pair<int, int>> find_colour(unsigned long window, int r, int g, int b, int tolerance = 12);
// A click of the primary button at a point of the window, through the X test extension.
bool click(unsigned long window, int x, int y);

}  // namespace x11

// The processes whose command line contains `marker` (their ids).
std::vector<pid_t> processes_with(const std::string& marker);

}  // namespace korvo::testing
