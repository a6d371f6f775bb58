#include "ui/camera.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "ui/app.hpp"
#include "ui/dispatch.hpp"

namespace korvo::ui {

namespace {

constexpr std::chrono::seconds kMainLoopWait{15};

// Runs a window operation on the main thread for a capture thread and gives back its result.
template <class F>
Result<void> on_main(F fn) {
    if (on_main_thread()) return fail("the camera cannot wait for the main loop on the main thread");
    auto r = call_within(kMainLoopWait, std::move(fn));
    if (!r) return fail("the window shell did not answer in time");
    return std::move(*r);
}

using DialogHook = std::function<std::string(const previewshot::Dialog&)>;

// Answers a page's script dialog at once, as dismissed, and shows nothing: see ViewSpec::on_dialog.
gboolean answer_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    using Kind = previewshot::Dialog::Kind;
    previewshot::Dialog seen;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            seen.kind = Kind::Alert;
            break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            seen.kind = Kind::Confirm;
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A prompt given no text answers the page with null.
            seen.kind = Kind::Prompt;
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            // Staying would keep the window on this page, and the camera's next page would never
            // load: the window always leaves.
            seen.kind = Kind::BeforeUnload;
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
    }
    const auto& hook = *static_cast<const DialogHook*>(data);
    if (hook) {
        const char* message = webkit_script_dialog_get_message(dialog);
        seen.message = message ? message : "";
        // The page runs it once its script has gone on from the dialog, so the line follows what
        // that script logged after the dialog; nobody waits for its value.
        std::string script = hook(seen);
        if (!script.empty())
            webkit_web_view_evaluate_javascript(view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }
    return TRUE;  // answered: neither another handler nor the engine's own dialog runs
}

class View : public previewshot::View {
public:
    View(Application& app, std::string label) : app_(app), label_(std::move(label)) {}

    Result<void> resize(std::uint32_t width, std::uint32_t height) override {
        return with_window([=](Window& w) {
            w.set_size({static_cast<int>(width), static_cast<int>(height)});
        });
    }

    Result<void> navigate(const std::string& url) override {
        return with_window([url](Window& w) { w.navigate(url); });
    }

    Result<void> evaluate(const std::string& script,
                          std::function<void(Result<nlohmann::json>)> done) override {
        return with_window([script, done = std::move(done)](Window& w) { w.evaluate(script, done); });
    }

    Result<void> snapshot(std::function<void(previewshot::Image, std::string)> done) override {
        return with_window([done = std::move(done)](Window& w) {
            w.snapshot_image([done](cairo_surface_t* image, std::string error) {
                done(previewshot::Image(image), std::move(error));
            });
        });
    }

private:
    // The window is looked up by its label for every operation: the application destroys its
    // windows when it exits, and a view must not reach a destroyed one.
    template <class F>
    Result<void> with_window(F fn) {
        return on_main([&app = app_, label = label_, fn = std::move(fn)]() mutable -> Result<void> {
            Window* w = app.window(label);
            if (!w) return fail(fmt::format("the window `{}` is gone", label));
            fn(*w);
            return {};
        });
    }

    Application& app_;
    std::string label_;
};

class Shell : public previewshot::Shell {
public:
    explicit Shell(Application& app) : app_(app) {}

    Result<std::unique_ptr<previewshot::View>> open(previewshot::ViewSpec spec) override {
        std::string label = spec.label;
        auto made = on_main([&app = app_, spec = std::move(spec)]() mutable -> Result<void> {
            WindowOptions opts;
            opts.label = spec.label;
            opts.url = spec.url;
            opts.inner = {static_cast<int>(spec.width), static_cast<int>(spec.height)};
            opts.presence = Presence::Offscreen;
            opts.resizable = false;
            opts.focus = false;
            if (spec.script) opts.scripts.push_back({.source = *spec.script, .frames = Frames::Top});
            // A page in the hidden window never opens windows, nor the user's browser.
            opts.on_new_window = [](const std::string&) {};
            opts.on_page_load = std::move(spec.on_load);
            auto w = TRY(app.create_window(std::move(opts)));
            gtk_widget_set_can_focus(GTK_WIDGET(w->webview()), FALSE);
            // The hook lives as long as the webview's handler.
            g_signal_connect_data(
                w->webview(), "script-dialog", G_CALLBACK(answer_dialog),
                new DialogHook(std::move(spec.on_dialog)),
                [](gpointer hook, GClosure*) { delete static_cast<DialogHook*>(hook); },
                GConnectFlags(0));
            return {};
        });
        if (!made) return fail(made.error());
        return std::make_unique<View>(app_, std::move(label));
    }

private:
    Application& app_;
};

}  // namespace

std::shared_ptr<previewshot::Shell> camera_shell(Application& app) { return std::make_shared<Shell>(app); }

}  // namespace korvo::ui
