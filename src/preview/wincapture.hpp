#pragma once
// Window capture: the platform request window.capture. The platform names a program by its
// path (an executable, or a folder whose extension is "app" holding one); the reply carries a
// PNG of that program's largest visible window with its size and title. A capture that cannot
// be made for a reason the platform can act on is a reply with "captured" false and a reason
// code; only bad parameters and path errors are request errors.
//
// On Linux the windows are those of the X11 display named by $DISPLAY, captured in this process.
// Without a display there is no screen to capture: captures reply "no_permission" and the
// screen permission reads false.
//
// Xlib waits for the display without limit, so all talk with the display runs on a thread of
// its own, one capture at a time, while the caller waits at most the capture's time limit: a
// display that does not answer by then fails the capture. The thread is left to the display
// (there is no taking a call back from Xlib); until it comes back, every later capture fails at
// once, so a dead display holds one thread at most.
//
// Every function may be called from any thread, any number at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

struct _XDisplay;

namespace korvo::wincapture {

// One window of the target program as the window lister reports it.
struct Candidate {
    std::uint32_t id = 0;  // the X window id
    std::uint32_t width = 0, height = 0;
    bool minimized = false;
};

// {"captured": false, "reason": reason}
nlohmann::json not_captured(std::string_view reason);
// {"captured": false, "error": error, "reason": "failed"}
nlohmann::json failed(std::string_view error);

enum class Fold { No, Yes };

// Whether `path` lies at or under `root`, compared component by component ("/" separates
// components, and also "\" when folding case, which lowercases every component). A root
// without components contains nothing.
bool belongs_to(std::string_view path, std::string_view root, Fold fold);

// The program's main window among its candidates: the one with the largest area among those
// that are not minimized and at least 50 wide and 50 high, the later one on equal areas.
std::optional<std::size_t> main_window(const std::vector<Candidate>& candidates);

// How long a capture may take in all, and the failure of one that the display did not answer
// in time.
inline constexpr std::chrono::milliseconds kCaptureLimit{20'000};
std::string unanswered(std::chrono::milliseconds limit);
// The failure of a capture asked while the display still owes an earlier one its answer.
inline constexpr std::string_view kStillWaiting = "the X11 display has not answered an earlier capture yet";

// Tests shorten the limit.
struct Options {
    std::chrono::milliseconds limit = kCaptureLimit;
};

// window.capture {"path"}.
Reply capture(const nlohmann::json& params, Options options = {});

// The window commands screen_permission_get (true exactly when an X11 display can be opened,
// and answers within the capture limit) and screen_permission_open (nothing to open on Linux:
// null where access is granted, which is wherever there is a display, else a text that says why
// windows cannot be captured).
Reply screen_permission_get();
Reply screen_permission_open();

namespace platform {

struct Process {
    pid_t pid = 0;
    std::string exe;  // the executable's path, as the system gives it
};

// Every process whose executable path can be read (/proc/<pid>/exe).
std::vector<Process> processes();

// One window as listed; what could not be read is left empty.
struct Listed {
    std::uint32_t id = 0;
    std::optional<pid_t> owner;
    std::optional<bool> minimized;
    std::optional<std::uint32_t> width, height;
};

// One connection to the X11 display, used by one thread at a time.
class Screen {
public:
    // The display named by $DISPLAY; nullptr when it cannot be opened.
    static std::unique_ptr<Screen> open();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The windows on screen: the window manager's client list (_NET_CLIENT_LIST) when one runs,
    // else the root window's mapped children in stacking order. Only windows whose owner
    // (_NET_WM_PID) is among `owners` get their state and size read.
    Result<std::vector<Listed>> windows(const std::set<pid_t>& owners);

    // The window's title: _NET_WM_NAME, else WM_NAME; empty when it has none.
    std::optional<std::string> title(std::uint32_t id);

    // A PNG of the window's own pixels (a client window without the frame a window manager
    // draws around it), or the error text.
    Result<std::string> shoot(std::uint32_t id);

private:
    explicit Screen(_XDisplay* display);
    _XDisplay* display_;
    bool composite_ = false;  // whether the server has the Composite extension
};

// screen_permission_open's work: nothing to ask on X11.
Result<void> open_settings();

}  // namespace platform

}  // namespace korvo::wincapture
