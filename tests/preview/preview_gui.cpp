// The consent dialog answered through the X server (xdotool and a window manager's close
// message), the trusted certificate accepted by real webviews over a real front, and the
// preview window, in an in-process window shell under Xvfb.

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/preview_commands.hpp"
#include "base/async.hpp"
#include "preview/fakes.hpp"
#include "preview/tunnel.hpp"
#include "support/tempdir.hpp"
#include "tests/ui/harness.hpp"
#include "ui/consent.hpp"

// Last: Xlib defines macros (None, Status, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace korvo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;

constexpr const char* kTitle = "信任本机预览证书";

// Runs xdotool with the arguments while the main loop goes on; true when it exits with 0.
bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    Shell::pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned long xid(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

// Gives the window the keyboard and types the keys, as a person would.
bool type(GtkWidget* w, const std::string& keys) {
    return xdotool({"windowfocus", "--sync", std::to_string(xid(w)), "key", "--clearmodifiers", keys});
}

// What a window manager sends when the user closes a window.
void close_by_window_manager(GtkWidget* w) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid(w);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, xid(w), False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

std::vector<GtkWidget*> dialogs() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::string_view(t) == kTitle && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            out.push_back(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    return out;
}

void collect_labels(GtkWidget* w, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) out.emplace_back(gtk_button_get_label(GTK_BUTTON(w)));
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = children; l; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

bool viewable(GtkWidget* w) {
    return gtk_widget_get_mapped(w) && gdk_window_is_viewable(gtk_widget_get_window(w));
}

const std::string kFingerprint = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(ConsentDialog, IsItsOwnModalWindowNamingTheFingerprintWithCancelAsDefault) {
    Shell shell;
    std::optional<bool> answer;
    GtkWidget* dialog = ui::ask_trust(kFingerprint, [&](bool yes) { answer = yes; });
    ASSERT_TRUE(Shell::pump_until([&] { return viewable(dialog); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kTitle);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    std::vector<std::string> texts;
    collect_labels(dialog, texts);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find(kFingerprint) != std::string::npos; }));
    GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    ASSERT_TRUE(def && GTK_IS_BUTTON(def));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(def)), "取消");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "信任(_T)"), texts.end());
    EXPECT_FALSE(answer.has_value());
    gtk_widget_destroy(dialog);
    // Destroyed unanswered: nobody consented.
    EXPECT_EQ(answer, false);
}

TEST(ConsentDialog, OnlyTheTrustButtonConsents) {
    Shell shell;
    struct Case {
        const char* how;
        std::string keys;  // empty: closed by the window manager
        bool consent;
    } cases[] = {
        {"Escape", "Escape", false},
        {"Enter on the default button", "Return", false},
        {"closing", "", false},
        {"Alt+T", "alt+t", true},
    };
    for (const auto& c : cases) {
        std::optional<bool> answer;
        int answers = 0;
        GtkWidget* dialog = ui::ask_trust(kFingerprint, [&](bool yes) {
            answer = yes;
            ++answers;
        });
        ASSERT_TRUE(Shell::pump_until([&] { return viewable(dialog); })) << c.how;
        if (c.keys.empty())
            close_by_window_manager(dialog);
        else
            ASSERT_TRUE(type(dialog, c.keys)) << c.how;
        ASSERT_TRUE(Shell::pump_until([&] { return answer.has_value(); }, 20s)) << c.how;
        EXPECT_EQ(*answer, c.consent) << c.how;
        // The dialog is gone, and it answered once.
        ASSERT_TRUE(Shell::pump_until([] { return dialogs().empty(); }, 10s)) << c.how;
        EXPECT_EQ(answers, 1) << c.how;
    }
}

// ---- the whole trust step with the real dialog and real webviews ---------------------------

class TrustedFront : public ::testing::Test {
protected:
    TrustedFront() {
        shell_.server().put("/page", "<!doctype html><title>served over the front</title><p>hello</p>");
    }

    // Starts an embed on the runtime; the main loop keeps going while it waits.
    std::future<Reply> embed(const std::string& url, bool ask) {
        return asio::co_spawn(runtime_.executor(), preview_embed(url, ask, *tls_), asio::use_future);
    }
    static bool ready(std::future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

    // An embed that may ask, with its dialog answered by the keys.
    Reply embed_answered(const std::string& url, const std::string& keys) {
        auto pending = embed(url, true);
        const bool shown = Shell::pump_until([] { return dialogs().size() == 1 && viewable(dialogs()[0]); }, 30s);
        EXPECT_TRUE(shown) << "no dialog";
        EXPECT_TRUE(shown && type(dialogs()[0], keys));
        EXPECT_TRUE(Shell::pump_until([&] { return ready(pending); }, 30s));
        return pending.get();
    }

    // Loads the address in a webview; true when it loaded, false when TLS refused it.
    bool loads(const std::string& label, const std::string& url) {
        ui::WindowOptions opts;
        opts.label = label;
        opts.presence = ui::Presence::Offscreen;
        auto w = shell_.app().create_window(std::move(opts));
        EXPECT_TRUE(w.has_value());
        bool refused = false;
        bool done = false;
        g_signal_connect(
            (*w)->webview(), "load-failed-with-tls-errors",
            G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return FALSE;
            }),
            &refused);
        g_signal_connect(
            (*w)->webview(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
            }),
            &done);
        (*w)->navigate(url);
        EXPECT_TRUE(Shell::pump_until([&] { return done; }, 30s)) << url;
        bool ok = false;
        if (!refused) {
            auto title = shell_.run(*w, "return document.title;");
            ok = title && *title == "served over the front";
        }
        g_signal_handlers_disconnect_by_data((*w)->webview(), &refused);
        g_signal_handlers_disconnect_by_data((*w)->webview(), &done);
        shell_.app().destroy_window(label);
        return ok && !refused;
    }

    Shell shell_;
    TempDir data_;
    async::Runtime runtime_;
    std::shared_ptr<FakeConsents> consents_ = std::make_shared<FakeConsents>();
    std::shared_ptr<previewtls::PreviewTls> tls_ = std::make_shared<previewtls::PreviewTls>(
        data_ / "preview-tls",
        std::make_shared<trust::Trust>(std::make_shared<PreviewDesk>(shell_.app()), consents_));
};

TEST_F(TrustedFront, AConsentLetsTheWebviewsLoadTheFrontAndAnUntrustedCertificateStaysRefused) {
    const std::string page = fmt::format("http://127.0.0.1:{}/page", shell_.server().port());
    auto https = embed_answered(page, "alt+t");
    ASSERT_TRUE(https.has_value()) << https.error();
    ASSERT_TRUE(https->is_string());
    const std::string address = https->get<std::string>();
    EXPECT_TRUE(address.starts_with("https://localhost:")) << address;
    EXPECT_TRUE(address.ends_with("/page")) << address;
    EXPECT_EQ(consents_->records, 1);
    EXPECT_TRUE(loads("front", address));

    // The same page behind a front with a certificate nobody trusted is refused by the engine.
    TempDir other;
    auto issued = previewtls::load_or_issue(other.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(issued.has_value());
    auto listener = tunnel::bind_loopback(runtime_.executor(), 0);
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t port = listener->local_endpoint().port();
    asio::co_spawn(runtime_.executor(),
                   previewtls::serve(std::move(*listener), *issued->acceptor(), shell_.server().port()),
                   asio::detached);
    EXPECT_FALSE(loads("untrusted", fmt::format("https://localhost:{}/page", port)));
}

TEST_F(TrustedFront, ADeclineIsRememberedForTheRunWhenTheEmbedMayNotAsk) {
    const std::string page = fmt::format("http://localhost:{}/page", shell_.server().port());
    auto declined = embed_answered(page, "Escape");
    ASSERT_FALSE(declined.has_value());
    EXPECT_EQ(declined.error(), "TRUST_DECLINED");
    ASSERT_TRUE(Shell::pump_until([] { return dialogs().empty(); }, 10s));

    // Without the main loop running no dialog could be shown: the answer comes at once all the same.
    auto quiet = embed(page, false);
    ASSERT_EQ(quiet.wait_for(10s), std::future_status::ready);
    auto again = quiet.get();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "TRUST_DECLINED");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(asio::co_spawn(runtime_.executor(), tls_->fronts(), asio::use_future).get().empty());
    EXPECT_EQ(consents_->records, 0);

    // Allowed to ask, it asks again.
    EXPECT_TRUE(embed_answered(page, "alt+t").has_value());
    EXPECT_FALSE(tls_->declined());
}

// ---- the preview window --------------------------------------------------------------------

// Counts the finished loads of the window's page, so that scripts run only between loads (a
// script sent while a page goes away may never answer).
class Loads {
public:
    explicit Loads(ui::Window* w) : view_(w->webview()) {
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED) ++static_cast<Loads*>(self)->finished_;
                         }),
                         this);
    }
    ~Loads() { g_signal_handlers_disconnect_by_data(view_, this); }
    // Waits until n loads have finished since this began counting.
    bool wait(int n) { return Shell::pump_until([&] { return finished_ >= n; }, 30s); }

private:
    WebKitWebView* view_;
    int finished_ = 0;
};

TEST(PreviewWindow, OpensOnceAndShowsTheLatestAddress) {
    Shell shell;
    shell.server().put("/a", "<!doctype html><title>a</title>");
    shell.server().put("/b", "<!doctype html><title>b</title><a id=out href='http://example.com/x' target=_blank>x</a>");
    std::vector<std::string> asked;
    auto handler = [&](const std::string& url) { asked.push_back(url); };
    auto title = [&](ui::Window* w) { return shell.run(w, "return document.title;").value_or(json()); };

    auto first = preview_open(shell.app(), shell.server().origin() + "/a", handler);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->is_null());
    ui::Window* w = shell.app().window("preview");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title(), "预览");
    int dw = 0, dh = 0;
    gtk_window_get_default_size(w->native(), &dw, &dh);
    EXPECT_EQ(dw, 1280);
    EXPECT_EQ(dh, 800);
    {
        // No load can have finished before the main loop ran.
        Loads loads(w);
        ASSERT_TRUE(loads.wait(1));
    }
    EXPECT_EQ(title(w), "a");
    auto size = [&] { return shell.run(w, "return [window.innerWidth, window.innerHeight];").value(); };
    w->set_size({200, 100});  // below the minimum: held at it
    ASSERT_TRUE(Shell::pump_until([&] { return size() == json{480, 360}; })) << size();

    w->minimize();
    {
        Loads loads(w);
        auto second =
            preview_open(shell.app(), "http://LOCALHOST:" + std::to_string(shell.server().port()) + "/b", handler);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(shell.app().window("preview"), w);  // the same window
        ASSERT_TRUE(loads.wait(1));
    }
    EXPECT_EQ(title(w), "b");
    EXPECT_EQ(w->url(), shell.server().other_origin() + "/b");
    EXPECT_TRUE(w->visible());

    // Its page's requests for new windows go to the handler; no window is made.
    ASSERT_TRUE(shell.run(w, "document.getElementById('out').click(); return true;").has_value());
    ASSERT_TRUE(Shell::pump_until([&] { return !asked.empty(); }, 10s));
    EXPECT_EQ(asked, std::vector<std::string>{"http://example.com/x"});

    // Closed, it is made anew by the next call.
    w->close();
    EXPECT_EQ(shell.app().window("preview"), nullptr);
    ASSERT_TRUE(preview_open(shell.app(), shell.server().origin() + "/a", handler).has_value());
    ui::Window* again = shell.app().window("preview");
    ASSERT_NE(again, nullptr);
    {
        Loads loads(again);
        ASSERT_TRUE(loads.wait(1));
    }
    EXPECT_EQ(title(again), "a");
}

TEST(PreviewWindow, ARefusedAddressOpensNothingAndLeavesTheWindowAlone) {
    Shell shell;
    shell.server().put("/a", "<!doctype html><title>a</title>");
    for (const char* bad : {"https://localhost:3000/", "http://example.com/", "not a url"}) {
        auto r = preview_open(shell.app(), bad, nullptr);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(shell.app().window("preview"), nullptr) << bad;
    }
    ASSERT_TRUE(preview_open(shell.app(), shell.server().origin() + "/a", nullptr).has_value());
    ui::Window* w = shell.app().window("preview");
    {
        Loads loads(w);
        ASSERT_TRUE(loads.wait(1));
    }
    auto r = preview_open(shell.app(), "http://192.168.1.5:3000/", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "预览只开本机地址: http://192.168.1.5:3000/");
    Shell::pump_for(200ms);
    EXPECT_EQ(w->url(), shell.server().origin() + "/a");
}

}  // namespace
}  // namespace korvo::testing
