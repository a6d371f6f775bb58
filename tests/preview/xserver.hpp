#pragma once
// A private X server (Xvfb) for one test, optionally with a window manager (openbox), so that
// window-capture tests see only their own windows and may run beside any other test. The test
// process points $DISPLAY at it for as long as the fixture lives.

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvo::testing {

// A program started with its standard output on a pipe; killed (with its group) on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its output, waiting up to `seconds`; empty when none came.
    std::string line(int seconds = 20);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

enum class WindowManager { None, Openbox };

struct XSetup {
    WindowManager manager = WindowManager::None;
    bool composite = true;  // whether the server offers the Composite extension
};

class XServer {
public:
    explicit XServer(XSetup setup = {}, int width = 1600, int height = 1200);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::string display_;
    std::string previous_;
    bool had_previous_ = false;
};

// Names the setup in the names of parameterised tests.
inline void PrintTo(const XSetup& s, std::ostream* os) {
    *os << (s.manager == WindowManager::None ? "no window manager" : "openbox")
        << (s.composite ? "" : ", no Composite");
}

}  // namespace korvo::testing
