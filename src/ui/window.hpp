#pragma once
// Windows, each holding one webview with the same label. Main thread only, except where a
// method says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _cairo_surface cairo_surface_t;

namespace korvo::ui {

class Application;

struct Size {
    int width = 0, height = 0;
};

// How a window exists on screen. Offscreen windows render without ever being shown, so that
// their pages can be snapshotted (a never-shown GtkWindow cannot be).
enum class Presence { Shown, Hidden, Offscreen };

enum class Frames { Top, All };

struct InitScript {
    std::string source;
    Frames frames = Frames::Top;
};

// Called with the address of a page's request for a new window. The shell refuses the window
// itself in every case; the handler decides only what happens to the address.
using NewWindowHandler = std::function<void(const std::string& url)>;
// Called when a page finished loading (never for starts, redirects or failures).
using PageLoadHook = std::function<void(const std::string& url)>;

struct WindowOptions {
    std::string label;
    std::string url;  // the first page
    std::string title;
    Size inner{800, 600};
    std::optional<Size> min_inner;
    Presence presence = Presence::Shown;
    bool resizable = true;
    bool focus = true;
    std::string user_agent;  // empty: the engine's own
    std::vector<InitScript> scripts;
    // Empty: new-window requests hand http and https addresses to the application's opener.
    NewWindowHandler on_new_window;
    PageLoadHook on_page_load;
};

struct Png {
    std::string bytes;
    int width = 0, height = 0;
};

class Window {
public:
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    const std::string& label() const { return label_; }
    std::string title() const;
    void set_title(const std::string& title);

    void show();
    void hide();
    bool visible() const;
    void minimize();
    void unminimize();
    void focus();
    void set_size(Size inner);
    // As if the user closed it: the window-event handler may prevent it; otherwise the window
    // is destroyed (and this object with it).
    void close();
    void toggle_maximize();
    bool maximized() const;
    bool resizable() const;
    // Starts moving the window with the pointer of the latest button press in its page.
    void start_dragging();

    // The page.
    void navigate(const std::string& url);
    std::string url() const;
    // Evaluates a script in the top frame; `done` gets its value as JSON (undefined -> null).
    void evaluate(const std::string& script, std::function<void(Result<nlohmann::json>)> done);
    // Runs a function body that may `await`; `done` gets the settled value as JSON.
    void call_async(const std::string& body, std::function<void(Result<nlohmann::json>)> done);
    // The visible part of the page as PNG bytes with its pixel size.
    void snapshot(std::function<void(Result<Png>)> done);
    // The visible part of the page as the engine rendered it: `done` owns the image surface, or
    // gets none with the engine's error text (empty when it gave none).
    void snapshot_image(std::function<void(cairo_surface_t* image, std::string error)> done);

    WebKitWebView* webview() const { return webview_; }
    GtkWindow* native() const;

    // Events the page listens to (through the bridge), by listener id.
    bool listens(const std::string& event) const;

private:
    friend class Application;
    Window(Application& app, WindowOptions opts);


    Application& app_;
    std::string label_;
    bool resizable_;
    GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* webview_ = nullptr;
    NewWindowHandler on_new_window_;
    PageLoadHook on_page_load_;
    std::map<std::uint64_t, std::string> listeners_;  // cleared when a new page commits
    // The current load's page, once committed; cleared when the load fails or is cancelled.
    std::optional<std::string> committed_uri_;
    struct Press {
        int button = 0;
        int x_root = 0, y_root = 0;
        std::uint32_t time = 0;
    } last_press_;
    std::vector<unsigned long> signals_;  // handler ids on window_ / webview_
};

}  // namespace korvo::ui
