// The tray as a panel sees it over the session bus (its icon and its menu, clicked item by item),
// the main window brought back by the tray and by <Super>0, and the application menu of
// labelled builds.

#include "app/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "app/settings.hpp"
#include "tests/app/buspeer.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/ui/harness.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace korvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// One entry of an exported dbusmenu, as a panel reads it.
struct Entry {
    int id = 0;
    std::string label;
    std::string type;  // "separator" or empty
    bool enabled = true;
    bool has_shortcut = false;
};

std::vector<Entry> entries(GVariant* reply) {
    // GetLayout answers (revision, (id, properties, children)).
    g_autoptr(GVariant) root = g_variant_get_child_value(reply, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
    std::vector<Entry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) item = g_variant_get_variant(boxed);
        Entry e;
        g_variant_get_child(item, 0, "i", &e.id);
        g_autoptr(GVariant) props = g_variant_get_child_value(item, 1);
        const char* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
        gboolean enabled = TRUE;  // dbusmenu leaves out properties that have their default value
        g_variant_lookup(props, "enabled", "b", &enabled);
        e.enabled = enabled;
        g_autoptr(GVariant) shortcut = g_variant_lookup_value(props, "shortcut", nullptr);
        e.has_shortcut = shortcut != nullptr;
        out.push_back(e);
    }
    return out;
}

std::string string_of(GVariant* property_reply) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(property_reply, 0);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
               ? g_variant_get_string(value, nullptr)
               : "";
}

bool iconified(ui::Window* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->native()));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}

// Runs a command to its end (xdotool: its key events then wait in the program's X queue).
void run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = 0;
    g_autoptr(GError) err = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                             &status, &err))
        << err->message;
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args[0] << " failed";
}

// A window manager on the test's display for as long as it lives: without one, X11 windows
// cannot be minimised.
class WindowManager {
public:
    WindowManager() {
        const char* argv[] = {"openbox", "--sm-disable", nullptr};
        g_autoptr(GError) err = nullptr;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                       G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &pid_, &err))
            throw std::runtime_error(err->message);
        if (!Shell::pump_until([] { return running(); })) throw std::runtime_error("openbox did not start");
    }
    ~WindowManager() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A manager announces itself with _NET_SUPPORTING_WM_CHECK on the root window.
    static bool running() {
        Display* d = gdk_x11_get_default_xdisplay();
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                                        &left, &data) == Success &&
                     n == 1;
        if (data) XFree(data);
        return found;
    }

private:
    GPid pid_ = 0;
};

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_.serve_watcher();
        settings_ = std::make_shared<settings::Store>(dir_ / "settings.json");
        ASSERT_TRUE(settings_->set_workspace_root(root_.string()).has_value());
        shell_.app().registry().settings = settings_;
        shell_.grant_web_origin();
        shell_.server().put("/chat/code", "<!doctype html><title>app</title>");
    }

    // Builds the tray, waits until the panel's watcher knows it and finds its menu's object.
    void export_tray() {
        auto built = tray::build(shell_.app(), dir_ / "icons");
        ASSERT_TRUE(built.has_value()) << built.error();
        ASSERT_TRUE(Shell::pump_until([&] { return !peer_.items().empty(); }));
        item_ = peer_.items().front();
        menu_path_ = string_of(sni("Menu"));
        ASSERT_FALSE(menu_path_.empty());
    }

    // A property of the exported StatusNotifierItem (the reply, owned by the test).
    GVariant* sni(const std::string& name) {
        auto reply = settle(peer_.property(item_.bus, item_.path, "org.kde.StatusNotifierItem", name));
        EXPECT_TRUE(reply.has_value()) << name << ": " << (reply ? "" : reply.error());
        if (!reply) return g_variant_new("(v)", g_variant_new_string(""));
        owned_.push_back(*reply);
        return *reply;
    }

    std::vector<Entry> layout() {
        const char* none[] = {nullptr};
        auto reply = settle(peer_.call(item_.bus, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                                       g_variant_new("(ii^as)", 0, -1, none)));
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        if (!reply) return {};
        g_autoptr(GVariant) r = *reply;
        return entries(r);
    }

    int id_of(const std::string& label) {
        for (const auto& e : layout())
            if (e.label == label) return e.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    std::future<Result<GVariant*>> click(int id) {
        return peer_.call(item_.bus, menu_path_, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }
    void click_and_wait(int id) {
        auto done = settle(click(id));
        ASSERT_TRUE(done.has_value()) << done.error();
        g_variant_unref(*done);
    }

    // Opens "main" on the web origin's page, whose script records every "desktop://new-session".
    ui::Window* open_main(ui::Presence presence) {
        bool loaded = false;
        ui::WindowOptions opts;
        opts.label = "main";
        opts.url = shell_.server().origin() + "/chat/code";
        opts.presence = presence;
        opts.on_page_load = [&](const std::string&) { loaded = true; };
        ui::Window* w = shell_.app().create_window(std::move(opts)).value();
        EXPECT_TRUE(Shell::pump_until([&] { return loaded; }));
        auto listening = shell_.run(w, R"JS(
            window.sessions = [];
            await window.__KORVO__.listen("desktop://new-session", e => window.sessions.push(e.payload));
            return true;)JS");
        EXPECT_TRUE(listening.has_value()) << listening.error();
        return w;
    }

    json sessions(ui::Window* w) { return shell_.run(w, "return window.sessions;").value(); }

    ~TrayTest() override {
        for (GVariant* v : owned_) g_variant_unref(v);
    }

    TempDir dir_;
    fs::path root_ = dir_ / "deep/er/workspace";
    BusPeer peer_;
    Shell shell_;
    std::shared_ptr<settings::Store> settings_;
    BusPeer::Item item_;
    std::string menu_path_;
    std::vector<GVariant*> owned_;
};

TEST_F(TrayTest, ThePanelSeesTheMenuInOrderAndTheBuiltInMaskAsASymbolicIcon) {
    export_tray();
    EXPECT_EQ(string_of(sni("Id")), "main");
    EXPECT_EQ(string_of(sni("Status")), "Active");

    auto items = layout();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : items) {
        seen.emplace_back(e.label, e.type);
        EXPECT_TRUE(e.enabled) << e.label;
        EXPECT_FALSE(e.has_shortcut) << e.label;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"打开主窗口", ""}, {"新会话", ""}, {"打开工作区", ""}, {"", "separator"}, {"退出", ""}}));

    // The panel loads the icon by name from the theme folder the item names.
    std::string name = string_of(sni("IconName"));
    fs::path folder = string_of(sni("IconThemePath"));
    EXPECT_TRUE(name.ends_with("-symbolic")) << name;
    g_autoptr(GError) err = nullptr;
    g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_file((folder / (name + ".svg")).c_str(), &err);
    ASSERT_TRUE(icon) << err->message;
    ASSERT_EQ(gdk_pixbuf_get_width(icon), 44);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), 44);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    int stride = gdk_pixbuf_get_rowstride(icon);
    int coloured = 0, opaque = 0, clear = 0;
    for (int y = 0; y < 44; ++y)
        for (int x = 0; x < 44; ++x) {
            const guchar* p = px + y * stride + x * 4;
            if (p[3] > 0 && (p[0] || p[1] || p[2])) ++coloured;
            if (p[3] == 255) ++opaque;
            if (p[3] == 0) ++clear;
        }
    // A mask: black wherever it covers, with both covered and uncovered parts.
    EXPECT_EQ(coloured, 0);
    EXPECT_GT(opaque, 44 * 44 / 10);
    EXPECT_GT(clear, 44 * 44 / 10);
}

TEST_F(TrayTest, EachMenuItemClickedOverTheBusRunsItsAction) {
    ui::Window* main = open_main(ui::Presence::Hidden);
    export_tray();

    struct Row {
        std::string label;  // empty: the separator
        std::function<void()> before;
        std::function<bool()> done;  // what the click brings about
    };
    const std::string root_uri = "file://" + root_.string();
    std::vector<Row> rows = {
        {"打开主窗口", [&] { main->hide(); }, [&] { return main->visible(); }},
        {"新会话", [&] { main->hide(); },
         [&] { return main->visible() && sessions(main) == json::array({nullptr}); }},
        {"打开工作区", [&] { ASSERT_FALSE(fs::exists(root_)); },
         [&] { return fs::is_directory(root_) && shell_.opener().urls == std::vector<std::string>{root_uri}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        row.before();
        click_and_wait(id_of(row.label));
        EXPECT_TRUE(Shell::pump_until(row.done));
    }
    // Only "新会话" told the page; only "打开工作区" opened anything.
    EXPECT_EQ(sessions(main), json::array({nullptr}));
    EXPECT_EQ(shell_.opener().urls.size(), 1u);

    // The separator is no item of ours: clicking it changes nothing.
    main->hide();
    int separator = -1;
    for (const auto& e : layout())
        if (e.type == "separator") separator = e.id;
    ASSERT_GE(separator, 0);
    click_and_wait(separator);
    Shell::pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(main->visible());
    EXPECT_EQ(shell_.opener().urls.size(), 1u);
    EXPECT_EQ(sessions(main), json::array({nullptr}));

    // "退出" is the application's orderly exit with code 0.
    int quit = id_of("退出");
    std::vector<int> exits;
    std::future<Result<GVariant*>> clicked;
    shell_.app().on_run_event([&](ui::Application&, const ui::RunEvent& e) { exits.push_back(e.code); });
    shell_.app().on_setup([&](ui::Application&) -> Result<void> {
        clicked = click(quit);
        return {};
    });
    EXPECT_EQ(shell_.app().run(), 0);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(shell_.app().window("main"), nullptr);
    auto reply = settle(std::move(clicked));
    if (reply) g_variant_unref(*reply);
}

TEST_F(TrayTest, NewSessionBringsAMinimisedMainWindowForwardBeforeThePageHearsOfIt) {
    WindowManager wm;
    ui::Window* main = open_main(ui::Presence::Shown);
    ASSERT_TRUE(Shell::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main->native())); }));
    main->minimize();
    ASSERT_TRUE(Shell::pump_until([&] { return iconified(main); }));
    export_tray();

    click_and_wait(id_of("新会话"));
    EXPECT_TRUE(Shell::pump_until([&] { return !iconified(main) && main->visible() && gtk_window_is_active(main->native()); },
                                  std::chrono::seconds(10)))
        << iconified(main) << main->visible() << gtk_window_is_active(main->native());
    EXPECT_TRUE(Shell::pump_until([&] { return sessions(main) == json::array({nullptr}); })) << sessions(main);
}

// Without a panel watcher on the bus (a desktop without a status area) the indicator falls back
// to an X11 tray icon, and then looks its icon folder up among the icon theme's folders with a
// search that reads past the end of the list unless the folder is there: it must be listed from
// the start, and the program goes on through the fallback.
TEST(TrayFallback, WithoutAPanelWatcherTheIconFolderIsListedFirstAndTheProgramGoesOn) {
    auto listed = [] {
        gchar** paths = nullptr;
        gint n = 0;
        gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &n);
        std::vector<std::string> out(paths, paths + n);
        g_strfreev(paths);
        return out;
    };
    TempDir dir;
    Shell shell;
    auto built = tray::build(shell.app(), dir / "icons");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_THAT(listed(), ::testing::Contains((dir / "icons").string()));
    Shell::pump_for(std::chrono::seconds(2));
    EXPECT_EQ(std::ranges::count(listed(), (dir / "icons").string()), 1);
}

TEST(TrayActions, ShowMainWithoutAMainWindowDoesNothing) {
    Shell shell;
    ui::WindowOptions opts;
    opts.presence = ui::Presence::Hidden;
    auto* other = shell.open("preview", "korvo://localhost/", std::move(opts));
    tray::show_main(shell.app());
    Shell::pump_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other->visible());
    EXPECT_EQ(shell.app().window("main"), nullptr);
}

TEST(Shortcut, SuperZeroShowsTheHiddenMainWindowOnThePressAndNothingOnTheRelease) {
    Shell shell;
    ui::WindowOptions opts;
    opts.presence = ui::Presence::Hidden;
    ui::Window* main = shell.open("main", "korvo://localhost/", std::move(opts));
    auto registered = register_shortcuts(shell.app());
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ASSERT_FALSE(main->visible());

    run_tool({"xdotool", "keydown", "super+0"});
    EXPECT_TRUE(Shell::pump_until([&] { return main->visible(); }));
    main->hide();
    run_tool({"xdotool", "keyup", "super+0"});
    Shell::pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(main->visible());

    // Another key with the same modifier is not ours.
    run_tool({"xdotool", "key", "super+9"});
    Shell::pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(main->visible());
}

TEST(Shortcut, AKeyThatAnotherProgramHoldsIsReportedAsAnErrorText) {
    Shell shell;
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    KeyCode zero = XKeysymToKeycode(other, XK_0);
    XGrabKey(other, zero, Mod4Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    auto taken = register_shortcuts(shell.app());
    ASSERT_FALSE(taken.has_value());
    EXPECT_THAT(taken.error(), HasSubstr("<Super>0"));

    XUngrabKey(other, zero, Mod4Mask, DefaultRootWindow(other));
    XSync(other, False);
    XCloseDisplay(other);
    auto free = register_shortcuts(shell.app());
    EXPECT_TRUE(free.has_value()) << free.error();
}

// The widgets of the main window's menu bar: its top items and, for the first, its entries.
struct Bar {
    GtkWidget* bar = nullptr;
    std::vector<std::string> tops;
    std::vector<GtkWidget*> entries;
    std::vector<std::string> labels;  // empty for a separator
};

Bar menu_bar(ui::Window* w) {
    Bar out;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->native()));
    if (!GTK_IS_BOX(child)) return out;
    g_autoptr(GList) rows = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* r = rows; r; r = r->next)
        if (GTK_IS_MENU_BAR(r->data)) out.bar = GTK_WIDGET(r->data);
    if (!out.bar) return out;
    g_autoptr(GList) tops = gtk_container_get_children(GTK_CONTAINER(out.bar));
    for (GList* t = tops; t; t = t->next) out.tops.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
    if (!tops) return out;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data));
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* i = items; i; i = i->next) {
        out.entries.push_back(GTK_WIDGET(i->data));
        out.labels.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? ""
                                                                     : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    }
    return out;
}

std::vector<GtkAboutDialog*> about_dialogs() {
    std::vector<GtkAboutDialog*> out;
    g_autoptr(GList) all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next)
        if (GTK_IS_ABOUT_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
            out.push_back(GTK_ABOUT_DIALOG(t->data));
    return out;
}

TEST(AppMenu, AProductionBuildGivesTheMainWindowNoMenuBar) {
    Shell shell;
    ui::Window* main = shell.open("main", "korvo://localhost/");
    ASSERT_TRUE(app_menu(shell.app(), std::nullopt, "https://app.korvo.example").has_value());
    EXPECT_EQ(menu_bar(main).bar, nullptr);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(main->native())), GTK_WIDGET(main->webview()));
}

TEST(AppMenu, ALabelledBuildShowsAboutWithTheLabelledDataThenQuit) {
    struct Row {
        std::string label, origin;
        std::optional<std::string> rights;
    };
    for (const Row& row : {Row{"测试服", "https://staging.korvo.example", std::nullopt},
                           Row{"开发环境", "http://127.0.0.1:8123", "© 2025 Orvelstrand"}}) {
        SCOPED_TRACE(row.label);
        Shell shell;
        const std::string& name = shell.app().context().product_name;
        ui::WindowOptions opts;
        opts.presence = ui::Presence::Hidden;  // a real window: the dialog belongs to it
        ui::Window* main = shell.open("main", "korvo://localhost/", std::move(opts));
        auto made = app_menu(shell.app(), row.label, row.origin, row.rights);
        ASSERT_TRUE(made.has_value()) << made.error();

        Bar bar = menu_bar(main);
        ASSERT_NE(bar.bar, nullptr);
        EXPECT_EQ(bar.tops, std::vector<std::string>{name});
        EXPECT_EQ(bar.labels, (std::vector<std::string>{"关于 " + name, "", "退出 " + name}));
        // The page is still there, under the bar.
        EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(main->webview()), GTK_WIDGET(main->native())));

        gtk_menu_item_activate(GTK_MENU_ITEM(bar.entries[0]));
        gtk_menu_item_activate(GTK_MENU_ITEM(bar.entries[0]));  // the open dialog comes forward
        ASSERT_TRUE(Shell::pump_until([] { return !about_dialogs().empty(); }));
        auto dialogs = about_dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        GtkAboutDialog* about = dialogs[0];
        EXPECT_STREQ(gtk_about_dialog_get_program_name(about), (name + " · " + row.label).c_str());
        EXPECT_STREQ(gtk_about_dialog_get_version(about), shell.app().context().version.c_str());
        EXPECT_STREQ(gtk_about_dialog_get_comments(about), ("连接 " + row.origin).c_str());
        if (row.rights)
            EXPECT_STREQ(gtk_about_dialog_get_copyright(about), row.rights->c_str());
        else
            EXPECT_EQ(gtk_about_dialog_get_copyright(about), nullptr);
        EXPECT_EQ(gtk_about_dialog_get_website(about), nullptr);
        EXPECT_EQ(gtk_about_dialog_get_license(about), nullptr);
        EXPECT_EQ(gtk_about_dialog_get_authors(about), nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), main->native());

        std::vector<int> exits;
        shell.app().on_run_event([&](ui::Application&, const ui::RunEvent& e) { exits.push_back(e.code); });
        shell.app().on_setup([&](ui::Application&) -> Result<void> {
            gtk_menu_item_activate(GTK_MENU_ITEM(bar.entries[2]));
            return {};
        });
        EXPECT_EQ(shell.app().run(), 0);
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

TEST(AppMenu, ALabelledBuildWithoutAMainWindowIsAnError) {
    Shell shell;
    EXPECT_FALSE(app_menu(shell.app(), std::string("测试服"), "https://staging.korvo.example").has_value());
}

// Chinese text drawn with a font that lacks its characters shows empty boxes; Pango counts
// those as unknown glyphs.
TEST(Glyphs, EveryLabelOfTheTrayMenuAndTheApplicationMenuIsDrawnWithRealGlyphs) {
    TempDir dir;
    Shell shell;
    ui::Window* main = shell.open("main", "korvo://localhost/");
    ASSERT_TRUE(tray::build(shell.app(), dir / "icons").has_value());
    ASSERT_TRUE(app_menu(shell.app(), std::string("测试服"), "https://staging.korvo.example").has_value());

    std::vector<GtkLabel*> labels;
    auto collect = [&](GtkWidget* menu) {
        g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* i = items; i; i = i->next)
            if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data)); child && GTK_IS_LABEL(child))
                labels.push_back(GTK_LABEL(child));
    };
    collect(shell.app().tray("main")->menu());
    Bar bar = menu_bar(main);
    ASSERT_NE(bar.bar, nullptr);
    collect(bar.bar);
    for (GtkWidget* e : bar.entries)
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(e)); child && GTK_IS_LABEL(child))
            labels.push_back(GTK_LABEL(child));

    std::vector<std::string> texts;
    for (GtkLabel* label : labels) {
        std::string text = gtk_label_get_text(label);
        texts.push_back(text);
        PangoLayout* layout = gtk_label_get_layout(label);
        EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << text;
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        EXPECT_GT(width, 0) << text;
    }
    const std::string& name = shell.app().context().product_name;
    EXPECT_EQ(texts, (std::vector<std::string>{"打开主窗口", "新会话", "打开工作区", "退出", name, "关于 " + name,
                                               "退出 " + name}));
}

}  // namespace
}  // namespace korvo::testing
