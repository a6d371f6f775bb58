// The shell's own commands ("plugin:<name>|<command>"): the calling window, events, the opener
// and the file dialog. Each runs only after the permission check has let its call through.

#include <gtk/gtk.h>

#include "ui/app.hpp"
#include "ui/dispatch.hpp"

namespace korvo::ui {

namespace {

Reply window_command(Application& app, Window& w, const std::string& name, const Args& args) {
    if (name == "minimize") return w.minimize(), Reply(nullptr);
    if (name == "unminimize") return w.unminimize(), Reply(nullptr);
    if (name == "toggle_maximize") return w.toggle_maximize(), Reply(nullptr);
    if (name == "internal_toggle_maximize") {
        if (w.resizable()) w.toggle_maximize();
        return nullptr;
    }
    if (name == "is_maximized") return w.maximized();
    if (name == "start_dragging") return w.start_dragging(), Reply(nullptr);
    if (name == "show") return w.show(), Reply(nullptr);
    if (name == "hide") return w.hide(), Reply(nullptr);
    if (name == "set_focus") return w.focus(), Reply(nullptr);
    if (name == "title") return w.title();
    if (name == "set_title") {
        auto title = TRY(args.get<std::string>("value"));
        w.set_title(title);
        return nullptr;
    }
    if (name == "set_theme") {
        auto theme = TRY(args.maybe<std::string>("theme"));
        if (theme && *theme != "light" && *theme != "dark")
            return fail(argument_error("plugin:window|set_theme", "theme", "expected \"light\", \"dark\" or null"));
        // GTK has one theme preference per process; WebKit follows it for prefers-color-scheme.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     theme && *theme == "dark" ? TRUE : FALSE, nullptr);
        return nullptr;
    }
    if (name == "close") {
        // As if the user closed it: the window-event handler may keep it open. Later, because
        // the window may be destroyed, and the call must be answered first.
        post([&app, label = w.label()] {
            if (Window* win = app.window(label)) win->close();
        });
        return nullptr;
    }
    return fail(unknown_command("plugin:window|" + name));
}

void open_dialog(Window& w, const Args& args, Responder reply) {
    nlohmann::json options = nlohmann::json::object();
    if (auto o = args.maybe<Object>("options"); !o) {
        return reply(fail(o.error()));
    } else if (*o) {
        options = (*o)->value;
    }
    auto flag = [&](const char* key) { return options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
    bool directory = flag("directory");
    bool multiple = flag("multiple");
    std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
    // An offscreen window has no place on screen to be a parent of.
    GtkWindow* parent = GTK_IS_OFFSCREEN_WINDOW(w.native()) ? nullptr : w.native();
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), options["defaultPath"].get<std::string>().c_str());
    struct Ctx {
        Responder reply;
        bool multiple;
    };
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
            auto* ctx = static_cast<Ctx*>(data);
            nlohmann::json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                nlohmann::json paths = nlohmann::json::array();
                for (GSList* f = files; f; f = f->next) {
                    paths.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
                if (ctx->multiple)
                    result = std::move(paths);
                else if (!paths.empty())
                    result = paths[0];
            }
            ctx->reply(std::move(result));
            g_object_unref(d);
        }),
        new Ctx{std::move(reply), multiple}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

}  // namespace

bool Application::builtin_command(Invoke& inv) {
    std::string_view key = inv.command;
    key.remove_prefix(std::string_view("plugin:").size());
    auto bar = key.find('|');
    if (bar == std::string_view::npos) return false;
    std::string plugin(key.substr(0, bar));
    std::string name(key.substr(bar + 1));
    Window* w = window(inv.window);
    if (!w) {
        inv.reply(fail("the calling window is gone"));
        return true;
    }

    if (plugin == "window") {
        inv.reply(window_command(*this, *w, name, inv.args));
        return true;
    }
    if (plugin == "event") {
        auto reply = [&]() -> Reply {
            if (name == "listen") {
                auto event = TRY(inv.args.get<std::string>("event"));
                auto id = TRY(inv.args.get<std::uint64_t>("handler"));
                w->listeners_[id] = event;
                return id;
            }
            if (name == "unlisten") {
                TRY(inv.args.get<std::string>("event"));
                auto id = TRY(inv.args.get<std::uint64_t>("eventId"));
                w->listeners_.erase(id);
                return nullptr;
            }
            if (name == "emit") {
                auto event = TRY(inv.args.get<std::string>("event"));
                auto payload = TRY(inv.args.maybe<nlohmann::json>("payload"));
                emit(event, payload.value_or(nullptr));
                return nullptr;
            }
            if (name == "emit_to") {
                auto target = TRY(inv.args.get<std::string>("target"));
                auto event = TRY(inv.args.get<std::string>("event"));
                auto payload = TRY(inv.args.maybe<nlohmann::json>("payload"));
                emit_to(target, event, payload.value_or(nullptr));
                return nullptr;
            }
            return fail(unknown_command(inv.command));
        }();
        inv.reply(std::move(reply));
        return true;
    }
    if (plugin == "opener") {
        auto reply = [&]() -> Reply {
            if (name == "open_url") {
                auto url = TRY(inv.args.get<std::string>("url"));
                auto with = TRY(inv.args.maybe<std::string>("with"));
                // Only addresses the granted scope names are opened ("file:" never is).
                if (!acl::scope_allows(authority_.plugin_scope("opener"), nlohmann::json{{"url", url}}))
                    return fail(fmt::format("Not allowed to open url {}{}", url, with ? " with " + *with : ""));
                TRY(opener_->open_url(url));
                return nullptr;
            }
            if (name == "reveal_item_in_dir") {
                auto path = TRY(inv.args.get<std::string>("path"));
                TRY(opener_->reveal(path));
                return nullptr;
            }
            return fail(unknown_command(inv.command));
        }();
        inv.reply(std::move(reply));
        return true;
    }
    if (plugin == "dialog" && name == "open") {
        open_dialog(*w, inv.args, inv.reply);
        return true;
    }
    return false;
}

}  // namespace korvo::ui
