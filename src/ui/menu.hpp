#pragma once
// Menus of the window shell, built from one description: the tray's menu and a window's menu
// bar, and the about dialog that a menu opens. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace korvo::ui {

class Window;

// One entry of a menu: `id` is what the menu's handler receives when the entry is chosen. An
// entry with neither id nor label is a separator.
struct MenuItem {
    std::string id;
    std::string label;

    static MenuItem separator() { return {}; }
    bool is_separator() const { return id.empty() && label.empty(); }
};

using MenuHandler = std::function<void(const std::string& id)>;

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
};

// A GtkMenu of `items`, in order, each enabled and without a keyboard accelerator; choosing one
// calls `handler` with its id. The menu is returned with a floating reference and owns the
// handler.
GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuHandler handler);

// Puts a menu bar with `menus` above the window's page, replacing a bar set earlier.
Result<void> set_menu_bar(Window& window, const std::vector<Submenu>& menus, MenuHandler handler);

// What an about dialog shows; nothing else is filled in.
struct About {
    std::string name;
    std::string version;
    std::optional<std::string> rights;  // the copyright line, when there is one
    std::string credits;                // the text under the version
};

// Shows the about dialog over `parent`, or brings the one already open to the front (with the
// new data).
void show_about(Window& parent, const About& about);

}  // namespace korvo::ui
