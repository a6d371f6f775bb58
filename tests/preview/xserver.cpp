#include "xserver.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace korvo::testing {

namespace {

pid_t spawn(const std::vector<std::string>& args, int out_fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Ends a program, politely first: an X server killed outright leaves its lock file and socket
// behind for the next server to take over, and servers starting side by side race for them.
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool reachable(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d) XCloseDisplay(d);
    return d != nullptr;
}

// Waits until a window manager manages new windows: openbox announces itself before it is
// ready, and drops windows mapped in between. A probe window is mapped (again and again, as a
// dropped request is lost) until it shows up in the client list.
bool managing(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    bool listed = false;
    for (int i = 0; i < 500 && !listed; ++i) {
        if (i % 10 == 0) XMapWindow(d, probe);
        XSync(d, False);
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            const auto* ids = reinterpret_cast<const unsigned long*>(data);
            listed = std::find(ids, ids + n, probe) != ids + n;
        }
        if (data) XFree(data);
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(d, probe);
    XCloseDisplay(d);
    return listed;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, fds[1]);
    ::close(fds[1]);
    out_ = fds[0];
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), buffered_(std::move(o.buffered_)) {}

Child::~Child() {
    stop(pid_);
    if (out_ >= 0) ::close(out_);
}

std::string Child::line(int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string out = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char buf[512];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return "";
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

XServer::XServer(XSetup setup, int width, int height) {
    // The display number is picked here, at random from a range that session scripts do not
    // use, and never by Xvfb's own search (-displayfd without a number): that search tries the
    // numbers of running servers one by one and, doing so, removes their sockets from
    // /tmp/.X11-unix, so tests starting side by side lost each other's displays. A server given
    // a number that is taken exits at once, and another number is tried.
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> numbers(1000, 30000);
    std::string number;
    for (int attempt = 0; attempt < 20 && number.empty(); ++attempt) {
        const std::string n = std::to_string(numbers(pick));
        if (std::filesystem::exists("/tmp/.X" + n + "-lock") || std::filesystem::exists("/tmp/.X11-unix/X" + n))
            continue;
        // Xvfb writes the number to the descriptor given by -displayfd once it accepts connections.
        // Without -noreset it would reset whenever its last client leaves, and refuse the
        // connections that arrive meanwhile.
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"Xvfb", ":" + n, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp", "-noreset"};
        if (!setup.composite) args.insert(args.end(), {"-extension", "Composite"});
        server_ = spawn(args, -1);
        ::close(fds[1]);
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            stop(server_);
            server_ = -1;
        }
    }
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    // A failure from here on must not leave the server running: it would hold the test's output
    // open and the test runner would wait for it.
    auto give_up = [&](const std::string& why) {
        stop(manager_);
        stop(server_);
        throw std::runtime_error(why);
    };
    if (!reachable(display_)) give_up("Xvfb does not take connections on " + display_);
    if (const char* d = std::getenv("DISPLAY")) {
        previous_ = d;
        had_previous_ = true;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
    if (setup.manager == WindowManager::Openbox) {
        manager_ = spawn({"openbox", "--sm-disable"}, -1);
        if (!managing(display_)) give_up("openbox did not start");
    }
}

XServer::~XServer() {
    stop(manager_);
    stop(server_);
    if (had_previous_)
        ::setenv("DISPLAY", previous_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace korvo::testing
