#include "ui/tray.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include <fmt/format.h>

#include "base/storefile.hpp"

namespace korvo::ui {

std::filesystem::path default_icon_dir(const std::string& app_id) {
    // GLib answers the user's cache folder when XDG_RUNTIME_DIR is unset.
    return std::filesystem::path(g_get_user_runtime_dir()) / app_id / "icons";
}

namespace {

// Without a panel watcher on the bus the indicator falls back to an X11 tray icon and then looks
// for its icon folder among the icon theme's folders with a loop that runs past the end of the
// list when the folder is not there yet (it read until it met unmapped memory under the address
// sanitizer, and reads stray memory otherwise). With the folder already listed it stops at it.
void add_icon_search_path(const std::filesystem::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &n);
    bool listed = false;
    for (gint i = 0; i < n && !listed; ++i) listed = dir == paths[i];
    g_strfreev(paths);
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const std::string& app_id, TrayOptions opts) {
    if (opts.id.empty()) return fail("a tray icon needs an id");
    if (opts.icon_name.empty() || opts.icon_name.find('/') != std::string::npos)
        return fail(fmt::format("not an icon name: `{}`", opts.icon_name));
    std::filesystem::path dir = opts.icon_dir.empty() ? default_icon_dir(app_id) : opts.icon_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
    // Replaced in one step: a panel may be reading the file of an earlier run.
    if (auto written = storefile::replace(dir / (opts.icon_name + ".svg"), opts.icon_svg); !written)
        return fail(written.error());

    // Workaround: the indicator opens its session-bus connection asynchronously and also
    // watches for the panel's watcher; when news of the watcher arrives before the connection,
    // it makes its proxy without a connection and never registers, so the icon never shows
    // (seen here under load; https://github.com/getlantern/systray/issues/236). With the shared
    // connection already open, the indicator's own request for it always completes first.
    // Without a session bus the indicator falls back to the older X11 tray by itself.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

    AppIndicator* indicator =
        app_indicator_new(opts.id.c_str(), opts.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        if (bus) g_object_unref(bus);
        return fail("the tray icon cannot be made");
    }
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
    add_icon_search_path(dir);
    if (!opts.title.empty()) app_indicator_set_title(indicator, opts.title.c_str());

    GtkWidget* menu = build_menu(opts.menu, std::move(opts.on_event));
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(opts.id), bus, indicator, menu));
}

Tray::~Tray() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    if (bus_) g_object_unref(bus_);
}

}  // namespace korvo::ui
