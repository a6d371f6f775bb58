#pragma once
// The application: the GTK main loop on the main thread, its windows and webviews, the command
// bridge with its permission check, events, the built-in page server, the tray icon and global
// shortcuts it keeps, exit and restart.
//
// Everything here runs on the main thread unless a method says "any thread".

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "manifest/acl.hpp"
#include "manifest/appconfig.hpp"
#include "ui/invoke.hpp"
#include "ui/opener.hpp"
#include "ui/registry.hpp"
#include "ui/shortcut.hpp"
#include "ui/tray.hpp"
#include "ui/window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace korvo::ui {

// The origin of pages that the shell serves from its asset table.
inline constexpr std::string_view local_origin = "korvo://localhost";

// CloseRequested may be prevented; Destroyed follows a close or destroy_window(), not the end of
// the application.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed };
    Kind kind;
    void prevent_close() { prevented = true; }
    bool prevented = false;
};

struct RunEvent {
    enum class Kind { Exit };
    Kind kind;
    int code = 0;
};

// Thrown by Application when no display can be opened: the program needs a graphical session.
struct NoDisplay : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    // Where the engine keeps cookies and storage; empty keeps nothing on disk.
    std::filesystem::path data_dir;
    // Default: the desktop's handlers (GIO).
    std::unique_ptr<Opener> opener;
};

class Application {
public:
    using Setup = std::function<Result<void>(Application&)>;
    using WindowHandler = std::function<void(Window&, WindowEvent&)>;
    using RunHandler = std::function<void(Application&, const RunEvent&)>;
    // Returns false when it does not know the command (the shell then answers with its
    // unknown-command error); otherwise it answers through invoke.reply, now or later.
    using InvokeHandler = std::function<bool(Invoke&)>;

    // Initialises GTK (throws std::runtime_error without a display).
    explicit Application(appconfig::AppContext context, Options options = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void on_setup(Setup fn) { setup_ = std::move(fn); }
    void on_window_event(WindowHandler fn) { window_handler_ = std::move(fn); }
    void on_run_event(RunHandler fn) { run_handler_ = std::move(fn); }
    void on_invoke(InvokeHandler fn) { invoke_handler_ = std::move(fn); }

    // Runs the main loop: the setup hook once the loop is ready, then events until exit().
    // Answers the exit code; a failed setup writes its error to standard error and answers 1.
    int run();

    // Ends the loop after the exit event. Any thread.
    void exit(int code);
    // Re-executes the process at once, without the exit event.
    [[noreturn]] void restart();
    // Exit event, end of the loop, then re-execution. Any thread.
    void exit_and_restart();

    Result<Window*> create_window(WindowOptions opts);
    Window* window(std::string_view label);
    void destroy_window(std::string_view label);

    // A tray icon with its menu; the application keeps it until it ends.
    Result<Tray*> create_tray(TrayOptions opts);
    Tray* tray(std::string_view id);
    // A global shortcut, registered until the application ends.
    Result<void> register_shortcut(std::string accelerator, std::function<void()> on_press);

    // Sends {event, payload} to the listeners of every page listening for it. Any thread, as long
    // as the application outlives the call.
    void emit(std::string event, nlohmann::json payload);
    void emit_to(std::string label, std::string event, nlohmann::json payload);

    // Adds a capability to the permission authority (any thread).
    Result<void> add_capability(const acl::Capability& cap);

    Registry& registry() { return registry_; }
    const appconfig::AppContext& context() const { return context_; }
    Opener& opener() { return *opener_; }
    void set_opener(std::unique_ptr<Opener> opener) { opener_ = std::move(opener); }
    WebKitWebContext* web_context() const { return web_context_; }

private:
    friend class Window;
    struct Bridge;

    void handle_ipc(void* request);    // WebKitURISchemeRequest*
    void handle_page(void* request);   // WebKitURISchemeRequest*
    void run_command(Invoke& inv);     // after the permission check
    bool builtin_command(Invoke& inv); // the shell's own "plugin:" commands
    void window_event(Window& w, WindowEvent& e);
    void dispatch_event(Window& w, const std::string& event, const nlohmann::json& payload);
    Window* window_of(const WebKitWebView* view);

    appconfig::AppContext context_;
    acl::Authority authority_;
    std::unique_ptr<Opener> opener_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::vector<std::unique_ptr<Tray>> trays_;
    std::vector<std::unique_ptr<Shortcut>> shortcuts_;
    Registry registry_;
    Setup setup_;
    WindowHandler window_handler_;
    RunHandler run_handler_;
    InvokeHandler invoke_handler_;
    bool running_ = false;
    bool exiting_ = false;
    bool restart_after_exit_ = false;
    int exit_code_ = 0;
    Result<void> setup_result_;
};

// The page policy of a built-in HTML file: `csp` with the hash sources (and nonces) added to
// the script sources; every other directive stays as written.
std::string page_policy(std::string_view csp, const std::vector<std::string>& script_sources);

// The scripts the shell injects into the top frame of every page.
std::string_view bridge_script();
std::string_view drag_script();

}  // namespace korvo::ui
