#include "ui/window.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <utility>

#include "base/json.hpp"
#include "ui/app.hpp"

namespace korvo::ui {

namespace {

using Done = std::function<void(Result<nlohmann::json>)>;

Result<nlohmann::json> to_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nlohmann::json(nullptr);
    g_autofree char* text = jsc_value_to_json(value, 0);
    if (!text) return nlohmann::json(nullptr);  // functions, symbols and the like
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    return std::move(*parsed);
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

GdkPixbuf* icon_pixbuf(const appconfig::Icon& icon) {
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return nullptr;
    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
}

}  // namespace

Window::Window(Application& app, WindowOptions opts)
    : app_(app),
      label_(std::move(opts.label)),
      resizable_(opts.resizable),
      on_new_window_(std::move(opts.on_new_window)),
      on_page_load_(std::move(opts.on_page_load)) {
    window_ = opts.presence == Presence::Offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, opts.title.c_str());
    gtk_window_set_default_size(win, opts.inner.width, opts.inner.height);
    if (opts.presence == Presence::Offscreen) gtk_widget_set_size_request(window_, opts.inner.width, opts.inner.height);
    if (opts.min_inner) {
        GdkGeometry hints{};
        hints.min_width = opts.min_inner->width;
        hints.min_height = opts.min_inner->height;
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, opts.resizable);
    gtk_window_set_focus_on_map(win, opts.focus);
    if (GdkPixbuf* icon = icon_pixbuf(app_.context().window_icon)) {
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source, Frames frames) {
        std::string text(source);
        WebKitUserScript* s = webkit_user_script_new(
            text.c_str(),
            frames == Frames::Top ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    add_script(bridge_script(), Frames::Top);
    add_script(drag_script(), Frames::Top);
    for (const auto& s : opts.scripts) add_script(s.source, s.frames);

    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                            "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_ref_sink(webview_);  // kept alive until our destructor, whatever GTK does

    WebKitSettings* settings = webkit_web_view_get_settings(webview_);
    if (!opts.user_agent.empty()) webkit_settings_set_user_agent(settings, opts.user_agent.c_str());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

    signals_.push_back(g_signal_connect(
        window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            static_cast<Window*>(self)->close();
            return TRUE;  // the shell destroys the window itself when nobody prevented the close
        }),
        this));
    signals_.push_back(g_signal_connect(
        webview_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
            auto* w = static_cast<Window*>(self);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string url = uri ? uri : "";
            if (w->on_new_window_) {
                w->on_new_window_(url);
            } else if (url.starts_with("http://") || url.starts_with("https://")) {
                if (auto r = w->app_.opener().open_url(url); !r)
                    std::cerr << "opening " << url << " failed: " << r.error() << "\n";
            }
            return nullptr;  // never a window of ours
        }),
        this));
    signals_.push_back(g_signal_connect(
        webview_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
            auto* w = static_cast<Window*>(self);
            if (event == WEBKIT_LOAD_STARTED) w->committed_uri_.reset();
            if (event == WEBKIT_LOAD_COMMITTED) {
                w->listeners_.clear();  // a new page listens anew
                const char* uri = webkit_web_view_get_uri(view);
                w->committed_uri_ = uri ? uri : "";
            }
            if (event != WEBKIT_LOAD_FINISHED) return;
            // The engine ends a failed or cancelled load with "finished" too (the failure has
            // cleared the committed page); that is no page that finished loading. Nor is a load
            // that never committed: when it is cancelled by the next navigation, the view already
            // names the next page, which has not loaded.
            auto committed = std::exchange(w->committed_uri_, std::nullopt);
            if (committed && w->on_page_load_) w->on_page_load_(*committed);
        }),
        this));
    signals_.push_back(g_signal_connect(
        webview_, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
            static_cast<Window*>(self)->committed_uri_.reset();
            return FALSE;  // the engine's own error page, if any, is still shown
        }),
        this));
    signals_.push_back(g_signal_connect(
        webview_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
            auto* w = static_cast<Window*>(self);
            w->last_press_.button = static_cast<int>(e->button);
            w->last_press_.x_root = static_cast<int>(e->x_root);
            w->last_press_.y_root = static_cast<int>(e->y_root);
            w->last_press_.time = e->time;
            return FALSE;
        }),
        this));

    switch (opts.presence) {
        case Presence::Shown:
            gtk_widget_show_all(window_);
            if (opts.focus) gtk_window_present(win);
            break;
        case Presence::Hidden:
            gtk_widget_show(GTK_WIDGET(webview_));
            break;
        case Presence::Offscreen:
            gtk_widget_show_all(window_);
            break;
    }
    if (!opts.url.empty()) webkit_web_view_load_uri(webview_, opts.url.c_str());
}

Window::~Window() {
    // Disconnect first, so that no callback reaches a half-destroyed object.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    gtk_widget_destroy(window_);
    g_object_unref(webview_);
}

void Window::close() {
    WindowEvent e{.kind = WindowEvent::Kind::CloseRequested};
    app_.window_event(*this, e);
    if (!e.prevented) app_.destroy_window(label_);  // `this` is gone from here on
}

std::string Window::title() const {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return t ? t : "";
}
void Window::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
void Window::show() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}
void Window::hide() { gtk_widget_hide(window_); }
bool Window::visible() const { return gtk_widget_get_visible(window_); }
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void Window::focus() { gtk_window_present(GTK_WINDOW(window_)); }
void Window::set_size(Size inner) {
    // An offscreen window takes the larger of its default size and its size request, so both
    // move, or it could grow but never shrink.
    if (GTK_IS_OFFSCREEN_WINDOW(window_)) {
        gtk_window_set_default_size(GTK_WINDOW(window_), inner.width, inner.height);
        gtk_widget_set_size_request(window_, inner.width, inner.height);
    }
    gtk_window_resize(GTK_WINDOW(window_), inner.width, inner.height);
}
bool Window::maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
bool Window::resizable() const { return resizable_; }
void Window::toggle_maximize() {
    if (maximized())
        gtk_window_unmaximize(GTK_WINDOW(window_));
    else
        gtk_window_maximize(GTK_WINDOW(window_));
}
void Window::start_dragging() {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_.button ? last_press_.button : 1, last_press_.x_root,
                               last_press_.y_root, last_press_.time);
}

void Window::navigate(const std::string& url) { webkit_web_view_load_uri(webview_, url.c_str()); }

std::string Window::url() const {
    const char* u = webkit_web_view_get_uri(webview_);
    return u ? u : "";
}

GtkWindow* Window::native() const { return GTK_WINDOW(window_); }

bool Window::listens(const std::string& event) const {
    for (const auto& [id, e] : listeners_)
        if (e == event) return true;
    return false;
}

void Window::evaluate(const std::string& script, Done done) {
    webkit_web_view_evaluate_javascript(
        webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> d(static_cast<Done*>(data));
            g_autoptr(GError) err = nullptr;
            g_autoptr(JSCValue) v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (!v) return (*d)(fail(err ? err->message : "script failed"));
            (*d)(to_json(v));
        },
        new Done(std::move(done)));
}

void Window::call_async(const std::string& body, Done done) {
    webkit_web_view_call_async_javascript_function(
        webview_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> d(static_cast<Done*>(data));
            g_autoptr(GError) err = nullptr;
            g_autoptr(JSCValue) v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (!v) return (*d)(fail(err ? err->message : "script failed"));
            (*d)(to_json(v));
        },
        new Done(std::move(done)));
}

void Window::snapshot(std::function<void(Result<Png>)> done) {
    snapshot_image([done = std::move(done)](cairo_surface_t* surface, std::string error) {
        if (!surface) return done(fail(error.empty() ? "snapshot failed" : error));
        Png png;
        png.width = cairo_image_surface_get_width(surface);
        png.height = cairo_image_surface_get_height(surface);
        cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_png, &png.bytes);
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS) return done(fail(cairo_status_to_string(st)));
        done(std::move(png));
    });
}

void Window::snapshot_image(std::function<void(cairo_surface_t*, std::string)> done) {
    using Fn = std::function<void(cairo_surface_t*, std::string)>;
    webkit_web_view_get_snapshot(
        webview_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Fn> d(static_cast<Fn*>(data));
            g_autoptr(GError) err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
            (*d)(surface, surface || !err ? std::string() : std::string(err->message));
        },
        new Fn(std::move(done)));
}

}  // namespace korvo::ui
