#pragma once
// The program's spine: building the application, the start-up that creates every shared object
// and opens the main window, the handlers of window and application events (with the order in
// which running work is stopped at exit), and the invoke handler of the window commands.
//
// Everything here runs on the main thread unless it says otherwise.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "ui/app.hpp"
#include "update/update.hpp"

namespace korvo {

// What the window commands and the event handlers reach besides the window shell's registry.
struct Program {
    ui::Application& app;
    async::Runtime& runtime;
    // The linking and workspace commands' view of the shared objects, filled by setup_app.
    Shared shared;
    // The updater's settings, fixed by the build.
    update::Config update;
    // Set by an installed update: after the orderly exit the process becomes this program.
    std::optional<std::filesystem::path> restart_into;
    // The call of update_install that succeeded: it gets no answer, the program restarts.
    std::optional<ui::Responder> unanswered;
};

// "desktop://update" and its payload to every window.
update::Emit update_events(ui::Application& app);

// Builds and runs the application; answers the process's exit status.
int run(int argc, char** argv);

// The start-up: creates and registers the shared objects, starts the background tasks, opens the
// main window and the tray. An error ends the start-up before any window is shown.
Result<void> setup_app(Program& program);

// Closing the main window hides it while "keep_tray_on_close" is on, else ends the application.
void handle_window_event(ui::Application& app, ui::Window& window, ui::WindowEvent& event);

// At exit: every job's group, then the daemons, then every registered group is stopped.
void handle_run_event(ui::Application& app, const ui::RunEvent& event);

// A later launch of the program shows the main window.
void on_second_instance(ui::Application& app);

// The invoke handler of the program's window commands; false for a name it does not know.
bool dispatch_command(Program& program, ui::Invoke& invoke);

// $XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>; an error when neither the
// variable nor a home directory names an absolute folder.
Result<std::filesystem::path> data_dir(const std::string& identifier);

// The running executable.
Result<std::filesystem::path> program_path();

// The program's resources: lib/korvo-desktop beside the folder of the running executable.
Result<std::filesystem::path> resource_dir();

}  // namespace korvo
