#include "ui/consent.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "ui/app.hpp"

namespace korvo::ui {

namespace {

struct Question {
    std::function<void(bool)> done;
    bool answered = false;

    void answer(bool yes) {
        if (answered) return;
        answered = true;
        done(yes);
    }
};

}  // namespace

GtkWidget* ask_trust(const std::string& fingerprint, std::function<void(bool)> done) {
    GtkWidget* dialog = gtk_dialog_new();
    GtkWindow* win = GTK_WINDOW(dialog);
    gtk_window_set_title(win, "信任本机预览证书");
    gtk_window_set_modal(win, TRUE);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(win, TRUE);

    GtkWidget* text = gtk_label_new(nullptr);
    g_autofree char* markup = g_markup_printf_escaped(
        "网页要通过 HTTPS 嵌入本机的开发服务, 需要你信任本机预览证书。\n"
        "这张证书只在这台电脑上生成, 只用于 localhost。\n\n"
        "证书的 SHA-256 指纹:\n<tt>%s</tt>",
        fingerprint.c_str());
    gtk_label_set_markup(GTK_LABEL(text), markup);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_widget_set_margin_start(text, 18);
    gtk_widget_set_margin_end(text, 18);
    gtk_widget_set_margin_top(text, 18);
    gtk_widget_set_margin_bottom(text, 12);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), text);

    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "信任(_T)", GTK_RESPONSE_ACCEPT);
    // Enter, like Escape, declines: trusting takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);

    auto* question = new Question{.done = std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         static_cast<Question*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     question);
    // A dialog destroyed unanswered (the program ends) declines; the question goes with it.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Question*>(data)->answer(false); }),
        question, [](gpointer data, GClosure*) { delete static_cast<Question*>(data); }, GConnectFlags(0));

    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(cancel);
    gtk_window_present(win);
    return dialog;
}

Result<void> allow_certificate(Application& app, const std::string& cert_pem, const std::string& host) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert =
        g_tls_certificate_new_from_pem(cert_pem.c_str(), static_cast<gssize>(cert_pem.size()), &error);
    if (!cert) return fail(error ? error->message : "unreadable certificate");
    webkit_web_context_allow_tls_certificate_for_host(app.web_context(), cert, host.c_str());
    return {};
}

}  // namespace korvo::ui
