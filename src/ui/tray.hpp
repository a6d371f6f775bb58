#pragma once
// The tray icon: an AppIndicator (a StatusNotifierItem on the session bus) whose menu is
// exported as a dbusmenu, so that the desktop's panel shows it and draws its menu. The icon is
// a symbolic icon: an SVG mask that the desktop tints to suit its panel. Main thread only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ui/menu.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace korvo::ui {

struct TrayOptions {
    std::string id;
    std::string title;
    // A name ending in "-symbolic", so that the desktop tints it; the image is written as
    // `<icon_dir>/<icon_name>.svg`, where the panel (another process) reads it.
    std::string icon_name;
    std::string icon_svg;
    // Empty: default_icon_dir(app_id).
    std::filesystem::path icon_dir;
    std::vector<MenuItem> menu;
    MenuHandler on_event;
};

// The folder of the program's own icons for other processes: "$XDG_RUNTIME_DIR/<app_id>/icons",
// or under the user's cache folder when there is no runtime folder.
std::filesystem::path default_icon_dir(const std::string& app_id);

class Tray {
public:
    // Writes the icon and exports the indicator with its menu.
    static Result<std::unique_ptr<Tray>> create(const std::string& app_id, TrayOptions opts);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    const std::string& id() const { return id_; }
    // The menu that the indicator exports.
    GtkWidget* menu() const { return menu_; }

private:
    Tray(std::string id, GDBusConnection* bus, AppIndicator* indicator, GtkWidget* menu)
        : id_(std::move(id)), bus_(bus), indicator_(indicator), menu_(menu) {}

    std::string id_;
    GDBusConnection* bus_;  // the session bus, held open for the indicator; may be null
    AppIndicator* indicator_;
    GtkWidget* menu_;  // a reference of ours, taken from the floating one
};

}  // namespace korvo::ui
