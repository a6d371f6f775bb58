#include "ui/menu.hpp"

#include <gtk/gtk.h>

#include <memory>

#include <fmt/format.h>

#include "ui/window.hpp"

namespace korvo::ui {

namespace {

// What one item's "activate" signal needs; freed with the signal connection.
struct Slot {
    std::shared_ptr<MenuHandler> handler;
    std::string id;
};

constexpr const char* about_key = "korvo-about-dialog";

}  // namespace

GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuHandler handler) {
    auto shared = std::make_shared<MenuHandler>(std::move(handler));
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        if (item.is_separator()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* slot = static_cast<Slot*>(data);
                // A copy: the handler may end the application, and with it this menu.
                auto keep = slot->handler;
                std::string id = slot->id;
                if (*keep) (*keep)(id);
            }),
            new Slot{shared, item.id}, [](gpointer data, GClosure*) { delete static_cast<Slot*>(data); },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
}

Result<void> set_menu_bar(Window& window, const std::vector<Submenu>& menus, MenuHandler handler) {
    GtkWindow* win = window.native();
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
    if (!child) return fail(fmt::format("the window `{}` has no page", window.label()));

    // The page moves into a vertical box under the bar, once; a later bar replaces the first.
    GtkWidget* box = child;
    if (!GTK_IS_BOX(child)) {
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(win), child);
        gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
        g_object_unref(child);
        gtk_container_add(GTK_CONTAINER(win), box);
        gtk_widget_show(box);
    } else {
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* c = children; c; c = c->next)
            if (GTK_IS_MENU_BAR(c->data)) gtk_widget_destroy(GTK_WIDGET(c->data));
    }

    auto shared = std::make_shared<MenuHandler>(std::move(handler));
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top),
                                  build_menu(sub.items, [shared](const std::string& id) { (*shared)(id); }));
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    gtk_widget_show_all(bar);
    return {};
}

void show_about(Window& parent, const About& about) {
    GtkWindow* owner = parent.native();
    auto* dialog = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(owner), about_key));
    if (!dialog) {
        dialog = gtk_about_dialog_new();
        gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        if (GdkPixbuf* icon = gtk_window_get_icon(owner)) gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), icon);
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        g_object_set_data(G_OBJECT(owner), about_key, dialog);
        // Forget the dialog when it goes, so that the next request makes a new one.
        g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer parent_window) {
                             g_object_set_data(G_OBJECT(parent_window), about_key, nullptr);
                         }),
                         owner);
    }
    auto* d = GTK_ABOUT_DIALOG(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), fmt::format("关于 {}", about.name).c_str());
    gtk_about_dialog_set_program_name(d, about.name.c_str());
    gtk_about_dialog_set_version(d, about.version.c_str());
    gtk_about_dialog_set_copyright(d, about.rights ? about.rights->c_str() : nullptr);
    gtk_about_dialog_set_comments(d, about.credits.c_str());
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace korvo::ui
