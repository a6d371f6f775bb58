// A small X11 program for the window-capture tests: opens the windows its arguments describe,
// each filled with one colour, and keeps them drawn until it is killed.
//
//   capture_xwindow [--iconic] W:H:RRGGBB:WM_NAME[:_NET_WM_NAME] ...
//
// WM_NAME is stored as STRING with the argument's bytes as they are (Latin-1 for the tests),
// _NET_WM_NAME as UTF8_STRING when given. Every window names this process in _NET_WM_PID.
// --iconic asks the window manager to start the windows minimised. Once every window has been
// drawn (exposed at least once) it prints "ready" and the window ids on one line.
//
// Mapping runs in the order of the arguments, each window once the one before has been drawn.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Spec {
    unsigned width = 0, height = 0;
    unsigned long colour = 0;
    std::string wm_name, net_name;
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool iconic = false;
    std::vector<Spec> specs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--iconic") {
            iconic = true;
            continue;
        }
        auto parts = split(arg, ':');
        if (parts.size() < 4) {
            std::fprintf(stderr, "bad window %s\n", argv[i]);
            return 2;
        }
        specs.push_back({static_cast<unsigned>(std::stoul(parts[0])), static_cast<unsigned>(std::stoul(parts[1])),
                         std::stoul(parts[2], nullptr, 16), parts[3], parts.size() > 4 ? parts[4] : ""});
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const long pid = ::getpid();

    std::vector<Window> order;
    for (const auto& s : specs) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, s.width, s.height, 0, 0, s.colour);
        XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(s.wm_name.data()), static_cast<int>(s.wm_name.size()));
        if (!s.net_name.empty())
            XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(s.net_name.data()),
                            static_cast<int>(s.net_name.size()));
        XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        // Fixed size, so that a window manager keeps the size asked for.
        XSizeHints* size = XAllocSizeHints();
        size->flags = PMinSize | PMaxSize;
        size->min_width = size->max_width = static_cast<int>(s.width);
        size->min_height = size->max_height = static_cast<int>(s.height);
        XSetWMNormalHints(d, w, size);
        XFree(size);
        if (iconic) {
            XWMHints* hints = XAllocWMHints();
            hints->flags = StateHint;
            hints->initial_state = IconicState;
            XSetWMHints(d, w, hints);
            XFree(hints);
        }
        XSelectInput(d, w, ExposureMask | StructureNotifyMask);
        order.push_back(w);
    }

    // Windows are mapped one after the other, each once the one before has been drawn, so that
    // a window manager takes them in in this order.
    std::size_t mapped = 0;
    auto map_next = [&] {
        if (mapped < order.size()) XMapWindow(d, order[mapped++]);
        XFlush(d);
    };
    if (iconic) {
        while (mapped < order.size()) map_next();
    } else {
        map_next();
    }

    // Iconic windows are never exposed: for them, being known to the window manager is enough.
    // A window manager that is still starting may drop a map request; a window not drawn after
    // a while asks to be mapped again.
    std::map<Window, bool> drawn;
    bool announced = false;
    const int fd = ConnectionNumber(d);
    for (;;) {
        if (!announced && (iconic || drawn.size() == order.size())) {
            if (iconic) usleep(300000);
            std::printf("ready");
            for (Window w : order) std::printf(" %lu", w);
            std::printf("\n");
            std::fflush(stdout);
            announced = true;
        }
        if (!XPending(d)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) == 0 && !iconic) {
                for (std::size_t i = 0; i < mapped; ++i)
                    if (!drawn.contains(order[i])) XMapWindow(d, order[i]);
                XFlush(d);
            }
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose) {
            Window w = e.xexpose.window;
            XClearWindow(d, w);
            XSync(d, False);
            if (!drawn[w]) map_next();
            drawn[w] = true;
        }
    }
}
