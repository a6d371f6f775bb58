#include "app/tray.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "app/trayicon.hpp"

namespace korvo::tray {

namespace {

constexpr std::string_view shortcut = "<Super>0";

void on_menu(ui::Application& app, const std::string& id) {
    if (id == "open") {
        show_main(app);
    } else if (id == "new-session") {
        show_main(app);
        app.emit(std::string(new_session_event), nullptr);
    } else if (id == "open-workspace") {
        if (auto store = app.registry().settings) (void)open_workspace(app.opener(), store->get().workspace_root);
    } else if (id == "quit") {
        app.exit(0);
    }
    // Any other id is none of ours.
}

}  // namespace

const std::vector<ui::MenuItem>& menu() {
    static const std::vector<ui::MenuItem> items = {
        {.id = "open", .label = "打开主窗口"},
        {.id = "new-session", .label = "新会话"},
        {.id = "open-workspace", .label = "打开工作区"},
        ui::MenuItem::separator(),
        {.id = "quit", .label = "退出"},
    };
    return items;
}

Result<void> build(ui::Application& app, const std::filesystem::path& icon_dir) {
    auto made = app.create_tray(ui::TrayOptions{
        .id = "main",
        .title = app.context().product_name,
        .icon_name = app.context().package_name + "-tray-symbolic",
        .icon_svg = std::string(icon_svg),
        .icon_dir = icon_dir,
        .menu = menu(),
        .on_event = [&app](const std::string& id) { on_menu(app, id); },
    });
    if (!made) return fail(made.error());
    return {};
}

void show_main(ui::Application& app) {
    ui::Window* w = app.window("main");
    if (!w) return;
    w->unminimize();
    w->show();
    w->focus();
}

Result<void> open_workspace(ui::Opener& opener, const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(fmt::format("{}: {}", root.string(), ec.message()));
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return fail(fmt::format("{}: {}", root.string(), std::strerror(errno)));
    return opener.open_path(std::filesystem::absolute(root).string());
}

}  // namespace korvo::tray

namespace korvo {

ui::About about_data(const appconfig::AppContext& context, std::string_view label, std::string_view origin,
                     std::optional<std::string> rights) {
    return ui::About{
        .name = fmt::format("{} · {}", context.product_name, label),
        .version = context.version,
        .rights = std::move(rights),
        .credits = fmt::format("连接 {}", origin),
    };
}

Result<void> app_menu(ui::Application& app, std::optional<std::string> label, std::string_view origin,
                      std::optional<std::string> rights) {
    if (!label) return {};
    ui::Window* main = app.window("main");
    if (!main) return fail("主窗口不存在");
    const std::string& name = app.context().product_name;
    ui::Submenu application{
        .label = name,
        .items = {{.id = "about", .label = fmt::format("关于 {}", name)},
                  ui::MenuItem::separator(),
                  {.id = "quit", .label = fmt::format("退出 {}", name)}},
    };
    ui::About about = about_data(app.context(), *label, origin, std::move(rights));
    return ui::set_menu_bar(*main, {application}, [&app, about](const std::string& id) {
        if (id == "about") {
            if (ui::Window* w = app.window("main")) ui::show_about(*w, about);
        } else if (id == "quit") {
            app.exit(0);
        }
    });
}

Result<void> register_shortcuts(ui::Application& app) {
    return app.register_shortcut(std::string(tray::shortcut), [&app] { tray::show_main(app); });
}

void apply_autostart(const ui::Autostart& autostart, state::Hub& hub, bool wanted) {
    // A question that fails counts as a different state: the switch below is tried anyway.
    if (auto now = autostart.enabled(); now && *now == wanted) return;
    auto switched = wanted ? autostart.enable() : autostart.disable();
    if (!switched) hub.activity("warn", "autostart", switched.error());
}

void apply_autostart(ui::Application& app, state::Hub& hub, bool wanted) {
    auto autostart = ui::Autostart::for_user(app.context().package_name, app.context().product_name);
    if (!autostart) return hub.activity("warn", "autostart", autostart.error());
    apply_autostart(*autostart, hub, wanted);
}

}  // namespace korvo
