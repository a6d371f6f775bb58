// Window capture on X11: processes from /proc, windows from the window manager's client list or
// the root window's children, and the capture of one window's pixels in this process.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/text.hpp"
#include "preview/png.hpp"
#include "preview/wincapture.hpp"

namespace korvo::wincapture::platform {

namespace {

// ---- errors ------------------------------------------------------------------------------
//
// Xlib reports a failed request to one process-wide handler, whose default ends the process. A
// window may vanish between listing and capture, so requests on our connections are expected to
// fail now and then: the handler installed here ignores errors of our own connections (each
// call checks its own result) and hands every other error to the handler it replaced (GDK's in
// the desktop program, which in turn ignores displays that it did not open itself).

std::mutex errors_mutex;
std::map<Display*, int> ours;  // guarded by errors_mutex: our open connections
XErrorHandler previous = nullptr;

int on_error(Display* display, XErrorEvent* error) {
    {
        std::lock_guard lock(errors_mutex);
        if (ours.contains(display)) return 0;
    }
    return previous ? previous(display, error) : 0;
}

void adopt(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] { previous = XSetErrorHandler(on_error); });
    std::lock_guard lock(errors_mutex);
    ++ours[display];
}

void release(Display* display) {
    std::lock_guard lock(errors_mutex);
    if (auto it = ours.find(display); it != ours.end() && --it->second == 0) ours.erase(it);
}

// ---- properties --------------------------------------------------------------------------

using XFreeFn = decltype([](void* p) { XFree(p); });
template <class T>
using XPtr = std::unique_ptr<T, XFreeFn>;

struct Atoms {
    Atom client_list, pid, wm_state, net_state, hidden, net_name, utf8;
};

Atoms intern(Display* d) {
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "WM_STATE", "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN", "_NET_WM_NAME", "UTF8_STRING"};
    Atom a[std::size(names)] = {};
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6]};
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;             // format 8
    std::vector<unsigned long> items;  // format 32, as Xlib hands them over (one long each)
};

// The whole property of any type, or nullopt when the window has none or is gone.
std::optional<Property> property(Display* d, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1L << 24, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    XPtr<unsigned char> owned(data);
    if (type == None || !data) return std::nullopt;
    Property p;
    p.type = type;
    p.format = format;
    if (format == 8) {
        p.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        p.items.assign(items, items + count);
    }
    return p;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- pixels ------------------------------------------------------------------------------

// XDestroyImage is a macro, so the deleter cannot name it as a function.
using ImageFree = decltype([](XImage* img) { XDestroyImage(img); });
using Image = std::unique_ptr<XImage, ImageFree>;
using Surface = std::unique_ptr<cairo_surface_t, Free<cairo_surface_destroy>>;

int shift_of(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

// One channel of a pixel scaled to 8 bits.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    unsigned long v = (pixel & mask) >> shift_of(mask);
    unsigned long max = mask >> shift_of(mask);
    return static_cast<std::uint32_t>(max == 255 ? v : v * 255 / max);
}

// The image as PNG. The common layout (32 bits per pixel in this machine's byte order, 8 bits
// per channel in x8r8g8b8 order) is handed to cairo as it is; any other is converted pixel by
// pixel through the visual's masks.
Result<std::string> encode(XImage* img, const Visual* visual, int depth) {
    const bool argb = depth == 32;
    const auto format = argb ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
    const bool native_order = (img->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
    const bool direct = img->bits_per_pixel == 32 && native_order && visual->red_mask == 0xff0000 &&
                        visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
                        img->bytes_per_line >= cairo_format_stride_for_width(format, img->width) &&
                        img->bytes_per_line % 4 == 0;
    Surface surface;
    std::vector<std::uint32_t> converted;
    if (direct) {
        surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(img->data), format,
                                                          img->width, img->height, img->bytes_per_line));
    } else {
        converted.resize(static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height));
        for (int y = 0; y < img->height; ++y) {
            for (int x = 0; x < img->width; ++x) {
                unsigned long px = XGetPixel(img, x, y);
                converted[static_cast<std::size_t>(y) * static_cast<std::size_t>(img->width) +
                          static_cast<std::size_t>(x)] = 0xff000000u | channel(px, visual->red_mask) << 16 |
                                                         channel(px, visual->green_mask) << 8 |
                                                         channel(px, visual->blue_mask);
            }
        }
        surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(converted.data()),
                                                          CAIRO_FORMAT_RGB24, img->width, img->height,
                                                          img->width * 4));
    }
    auto picture = png::encode(surface.get());
    if (!picture) return fail(fmt::format("cannot encode the window's pixels as PNG: {}", picture.error()));
    return std::move(picture->bytes);
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The part of `r` inside a (0, 0, width, height) area.
Rect clip(Rect r, int width, int height) {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

// The child of the root that holds the window: the window itself, or the frame that a window
// manager put around it.
std::optional<Window> top_level(Display* d, Window w) {
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
        XPtr<Window> owned(children);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
}

}  // namespace

// ---- processes ---------------------------------------------------------------------------

std::vector<Process> processes() {
    std::vector<Process> out;
    std::unique_ptr<DIR, Free<closedir>> dir(::opendir("/proc"));
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir.get())) {
        const char* name = e->d_name;
        if (!*name || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string link = fmt::format("/proc/{}/exe", name);
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        // Kernel threads have no executable, and other users' processes cannot be read.
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) continue;
        out.push_back({.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10)), .exe = std::string(buf, n)});
    }
    return out;
}

// ---- the screen --------------------------------------------------------------------------

std::unique_ptr<Screen> Screen::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    adopt(d);
    return std::unique_ptr<Screen>(new Screen(d));
}

Screen::Screen(_XDisplay* display) : display_(display) {
    int event = 0, error = 0;
    composite_ = XCompositeQueryExtension(display_, &event, &error);
    int major = 0, minor = 2;
    // Naming a window's pixmap needs version 0.2.
    if (composite_) composite_ = XCompositeQueryVersion(display_, &major, &minor) && (major > 0 || minor >= 2);
}

Screen::~Screen() {
    // Errors of requests still under way arrive now, while the handler still knows the
    // connection; closing sends none of its own.
    XSync(display_, False);
    release(display_);
    XCloseDisplay(display_);
}

Result<std::vector<Listed>> Screen::windows(const std::set<pid_t>& owners) {
    Display* d = display_;
    const Atoms atoms = intern(d);
    const Window root = DefaultRootWindow(d);

    std::vector<Window> ids;
    bool managed = false;
    if (auto list = property(d, root, atoms.client_list); list && list->type == XA_WINDOW) {
        managed = true;
        ids.assign(list->items.begin(), list->items.end());
    } else {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, root, &r, &parent, &children, &n))
            return fail("cannot list the windows of the X11 display");
        XPtr<Window> owned(children);
        ids.assign(children, children + n);
    }

    std::vector<Listed> out;
    for (Window id : ids) {
        Listed w;
        w.id = static_cast<std::uint32_t>(id);
        if (auto pid = property(d, id, atoms.pid); pid && pid->type == XA_CARDINAL && !pid->items.empty())
            w.owner = static_cast<pid_t>(pid->items[0]);
        const bool wanted = w.owner && owners.contains(*w.owner);
        // Without a window manager only the root's mapped children count as on screen; their
        // state is read for every one of them to tell.
        if (!wanted && managed) {
            out.push_back(w);
            continue;
        }
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, id, &a)) {
            if (managed) out.push_back(w);
            continue;
        }
        if (!managed && a.map_state == IsUnmapped) continue;
        if (wanted) {
            w.width = static_cast<std::uint32_t>(a.width);
            w.height = static_cast<std::uint32_t>(a.height);
            // Minimised: iconic by the ICCCM, hidden by the window manager, or not drawn at all
            // (a window that is not viewable gives no pixels).
            bool iconic = false, hidden = false;
            if (auto st = property(d, id, atoms.wm_state); st && !st->items.empty()) iconic = st->items[0] == IconicState;
            if (auto st = property(d, id, atoms.net_state); st && st->type == XA_ATOM)
                hidden = std::find(st->items.begin(), st->items.end(), atoms.hidden) != st->items.end();
            w.minimized = iconic || hidden || a.map_state != IsViewable;
        }
        out.push_back(w);
    }
    return out;
}

std::optional<std::string> Screen::title(std::uint32_t id) {
    Display* d = display_;
    const Atoms atoms = intern(d);
    if (auto name = property(d, id, atoms.net_name); name && name->type == atoms.utf8 && name->format == 8)
        return text::lossy(name->bytes);
    auto name = property(d, id, XA_WM_NAME);
    if (!name || name->format != 8) return std::nullopt;
    if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
    if (name->type == atoms.utf8) return text::lossy(name->bytes);
    // Compound text and other encodings go through Xlib's converter.
    XTextProperty prop{reinterpret_cast<unsigned char*>(name->bytes.data()), name->type, 8,
                       static_cast<unsigned long>(name->bytes.size())};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) < Success || count < 1 || !list)
        return text::lossy(name->bytes);
    std::string out = text::lossy(list[0]);
    XFreeStringList(list);
    return out;
}

Result<std::string> Screen::shoot(std::uint32_t id) {
    Display* d = display_;
    const Window w = id;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return fail(fmt::format("window {:#x} is gone", id));
    if (a.map_state != IsViewable) return fail(fmt::format("window {:#x} is not on screen", id));

    // Through Composite the pixels come from the top-level window's own off-screen copy: under
    // a compositing manager that holds what covering windows hide. The copy includes the frame
    // and the border, so the client's part is cut out of it.
    if (composite_) {
        auto top = top_level(d, w);
        XWindowAttributes ta{};
        int x = 0, y = 0;
        Window child = 0;
        if (top && XGetWindowAttributes(d, *top, &ta) &&
            XTranslateCoordinates(d, w, *top, 0, 0, &x, &y, &child)) {
            XCompositeRedirectWindow(d, *top, CompositeRedirectAutomatic);
            Pixmap pixmap = XCompositeNameWindowPixmap(d, *top);
            Rect r = clip({x + ta.border_width, y + ta.border_width, a.width, a.height},
                          ta.width + 2 * ta.border_width, ta.height + 2 * ta.border_width);
            Image img(r.width > 0 && r.height > 0
                          ? XGetImage(d, pixmap, r.x, r.y, static_cast<unsigned>(r.width),
                                      static_cast<unsigned>(r.height), AllPlanes, ZPixmap)
                          : nullptr);
            XFreePixmap(d, pixmap);
            XCompositeUnredirectWindow(d, *top, CompositeRedirectAutomatic);
            if (img) return encode(img.get(), ta.visual, ta.depth);
        }
    }

    // Otherwise the window as the screen shows it, cut to the part that lies on the screen.
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, a.root, 0, 0, &rx, &ry, &child))
        return fail(fmt::format("window {:#x} is gone", id));
    Rect on_screen = clip({rx, ry, a.width, a.height}, WidthOfScreen(a.screen), HeightOfScreen(a.screen));
    if (on_screen.width == 0 || on_screen.height == 0)
        return fail(fmt::format("window {:#x} lies off the screen", id));
    Image img(XGetImage(d, w, on_screen.x - rx, on_screen.y - ry, static_cast<unsigned>(on_screen.width),
                        static_cast<unsigned>(on_screen.height), AllPlanes, ZPixmap));
    if (!img) return fail(fmt::format("cannot read the pixels of window {:#x}", id));
    return encode(img.get(), a.visual, a.depth);
}

Result<void> open_settings() {
    // X11 has no screen-recording permission to ask for: wherever a display can be opened,
    // every window can be captured.
    if (auto screen = Screen::open(); !screen)
        return fail("这台电脑没有 X11 桌面, 截不了别的程序的窗口");
    return {};
}

}  // namespace korvo::wincapture::platform
