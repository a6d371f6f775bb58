#pragma once
// Page screenshots: the platform request preview.capture. The camera loads a page of a local
// development server in a hidden webview window of its own, waits for it to load and settle,
// reads the console record that the console script keeps in the page, and answers with a PNG of
// the page.
//
// The camera reaches the window shell only through `Shell` and `View`, which the window shell
// implements (ui::camera_shell) and tests replace: this module never includes GTK or WebKit.
// Camera::capture blocks for up to about a minute and must never run on the main thread, whose
// loop carries out the window work that it waits for; every other thread may call it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "base/handle.hpp"
#include "base/inbox.hpp"
#include "base/result.hpp"
#include "preview/png.hpp"

namespace korvo::previewshot {

// The label of the hidden screenshot window.
inline constexpr std::string_view kLabel = "preview-shot";
// The page global under which the console script keeps its record.
inline constexpr std::string_view kRecord = "__korvoConsoleRecord";
inline constexpr std::string_view kBlank = "about:blank";

// An image rendered by the webview; the holder owns one reference.
using Image = std::unique_ptr<cairo_surface_t, Free<cairo_surface_destroy>>;

// One hidden webview window of the window shell. Its methods are called from the capture thread
// only and do their window work on the main thread; the callbacks may run on any thread, also
// after the caller stopped waiting for them.
class View {
public:
    virtual ~View() = default;
    // Sets the inner size in logical pixels.
    virtual Result<void> resize(std::uint32_t width, std::uint32_t height) = 0;
    virtual Result<void> navigate(const std::string& url) = 0;
    // Starts evaluating a script in the top frame; `done` gets its value as JSON. An error means
    // that the evaluation could not be started.
    virtual Result<void> evaluate(const std::string& script,
                                  std::function<void(Result<nlohmann::json>)> done) = 0;
    // Starts a snapshot of the visible page; `done` gets the image, or none with the engine's
    // error text (empty when it gave none). An error means that it could not be started.
    virtual Result<void> snapshot(std::function<void(Image image, std::string error)> done) = 0;
};

// A script dialog that a page opened: an alert, a confirmation, a prompt, or the question asked
// before the page is left.
struct Dialog {
    enum class Kind { Alert, Confirm, Prompt, BeforeUnload };
    Kind kind = Kind::Alert;
    std::string message;
};

// What the camera asks of the window shell for its window.
struct ViewSpec {
    std::string label{kLabel};
    std::string url{kBlank};  // the first page
    std::uint32_t width = 1280, height = 800;
    // An initialisation script for the top frame of every page, when given.
    std::optional<std::string> script;
    // Called with the address of every page whose load finished (not of loads that start or
    // fail), on any thread.
    std::function<void(const std::string& url)> on_load;
    // Nobody is there to answer a page's script dialogs, and an unanswered one holds the page
    // for good, so the shell answers each at once as dismissed: an alert is closed, a
    // confirmation refused, a prompt answered with null; leaving the page is always allowed.
    // Then it calls this, when given, on the main thread, and evaluates the script it returns
    // (when not empty) in the page's top frame.
    std::function<std::string(const Dialog&)> on_dialog;
};

// The window shell as the camera sees it.
class Shell {
public:
    virtual ~Shell() = default;
    // Creates the hidden window: not resizable, never shown, never focused, refusing new windows.
    virtual Result<std::unique_ptr<View>> open(ViewSpec spec) = 0;
};

// One parsed request.
struct Request {
    std::string url;
    std::uint32_t width = 1280, height = 800;  // logical pixels
    std::chrono::milliseconds settle{1500};

    // "port" (1-65535), "path" (default "/"), "width" and "height" (clamped into 200-3000),
    // "settle_ms" (at most 10000).
    static Result<Request> parse(const nlohmann::json& params);
};

// How long a capture waits for each step; tests shorten them.
struct Waits {
    std::chrono::milliseconds load{30'000};
    std::chrono::milliseconds logs{15'000};
    std::chrono::milliseconds snapshot{15'000};
    std::chrono::milliseconds blank{5'000};  // for the empty page after a capture
};

// The hidden screenshot window with the channel of its finished loads.
class Lens {
public:
    // Opens the window, with the console record script when a console script is given.
    static Result<Lens> open(Shell& shell, std::optional<std::string> console_script, Waits waits = {});


    // Loads the request's page, lets it settle, reads its console record and takes its picture:
    // the reply object, or the error text of the first step that failed. The window is sent
    // back to about:blank whatever happens.
    Reply shoot(const Request& request);

    View& view() { return *view_; }
    bool console() const { return console_; }
    const Waits& waits() const { return waits_; }

private:
    Lens() = default;
    Reply take(const Request& request);

    std::unique_ptr<View> view_;
    std::shared_ptr<Inbox<std::string>> loads_;
    bool console_ = false;
    Waits waits_;
};

// The console record of the loaded page: an array of texts (empty when the page's record is not
// an array of texts), or the error text.
Result<nlohmann::json> read_logs(Lens& lens);

// The screenshot camera of the execution host.
class Camera {
public:
    // Yields the console script's text when it can be had; empty when not.
    using ScriptSource = std::function<std::optional<std::string>()>;

    explicit Camera(Waits waits = {});
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Takes the window shell and the source of the console script, the first time; a later call
    // is ignored. Any thread.
    void attach(std::shared_ptr<Shell> shell, ScriptSource script = {});

    // The request preview.capture: "桌面端还没启动好, 过一会儿再拍" before attach, a
    // parameter error text, or a reply object ("captured" false with "error" for a failed
    // capture). Captures run one at a time.
    Reply capture(const nlohmann::json& params);

private:
    const Waits waits_;
    std::mutex attach_mutex_;
    std::shared_ptr<Shell> shell_;  // guarded by attach_mutex_; set once
    ScriptSource script_;           // guarded by attach_mutex_; set once
    // Held for a whole capture, before the console script's cache lock (the source may take it).
    std::mutex lens_mutex_;
    std::optional<Lens> lens_;  // guarded by lens_mutex_
};

namespace platform {

// Takes the picture of the view's visible page: waits up to `limit` for it.
Result<png::Picture> snapshot(View& view, std::chrono::milliseconds limit);

// Turns the webview's image, or the absence of one with the engine's error text, into PNG.
Result<png::Picture> png(Image image, std::string_view error);

}  // namespace platform

}  // namespace korvo::previewshot
