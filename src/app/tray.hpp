#pragma once
// The program's side of the desktop shell: the tray icon with its menu and actions, the one way
// the main window is brought forward, the workspace folder opened from the tray, the
// application menu of labelled builds, the global shortcut and start at login.
//
// Main thread only, as the window shell delivers tray, menu and shortcut events there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "link/hub.hpp"
#include "ui/app.hpp"
#include "ui/autostart.hpp"
#include "ui/menu.hpp"

namespace korvo::tray {

// The event that asks the page for a new session.
inline constexpr std::string_view new_session_event = "desktop://new-session";

// The tray menu, in order: "open", "new-session", "open-workspace", a separator, "quit".
const std::vector<ui::MenuItem>& menu();

// Makes the tray icon "main" with the built-in icon and the menu above; the application keeps
// it. `icon_dir` is where the icon's image is written for the panel (empty: the shell's
// default folder).
Result<void> build(ui::Application& app, const std::filesystem::path& icon_dir = {});

// Un-minimises, shows and focuses the window "main"; nothing when it does not exist.
void show_main(ui::Application& app);

// Creates the folder with its missing parents, reads its metadata, then hands it to the
// desktop's default handler without waiting for it. The first failing step's error is the
// result.
Result<void> open_workspace(ui::Opener& opener, const std::filesystem::path& root);

}  // namespace korvo::tray

namespace korvo {

// The About data of a labelled build: "{name} · {label}", the version, the copyright line when
// there is one, and "连接 {origin}" as credits. `origin` is the web origin's ASCII
// serialisation (scheme, host and any port).
ui::About about_data(const appconfig::AppContext& context, std::string_view label, std::string_view origin,
                     std::optional<std::string> rights = std::nullopt);

// The application menu. Production builds (no label) have none; a labelled build gives the main
// window a menu bar whose application submenu holds the About item, then Quit (the orderly
// exit with code 0). The main window must exist for a labelled build.
Result<void> app_menu(ui::Application& app, std::optional<std::string> label, std::string_view origin,
                      std::optional<std::string> rights = std::nullopt);

// Registers <Super>0, which shows the main window; the error says why it cannot be registered.
Result<void> register_shortcuts(ui::Application& app);

// Brings start at login in line with `wanted`: nothing happens, and nothing is logged, when it is
// already so; a failure to switch it writes a "warn" entry with the tag "autostart".
void apply_autostart(ui::Application& app, state::Hub& hub, bool wanted);
void apply_autostart(const ui::Autostart& autostart, state::Hub& hub, bool wanted);

}  // namespace korvo
