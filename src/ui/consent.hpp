#pragma once
// Trusting the preview certificate on the desktop: the user's consent and the webviews'
// acceptance of the certificate. Main thread only.

#include <functional>
#include <string>

#include "base/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace korvo::ui {

class Application;

// Asks whether to trust the preview certificate: a modal dialog of its own (no parent window)
// titled "信任本机预览证书" that names the fingerprint. "取消" is the default button; it, Escape
// and closing the dialog decline; "信任(_T)" (Alt+T) consents. `done` gets the answer once,
// false also when the dialog goes away unanswered. Answers the dialog, which lives until then.
GtkWidget* ask_trust(const std::string& fingerprint, std::function<void(bool)> done);

// Makes every webview of the application accept the certificate (PEM) for connections to `host`
// for the rest of the run. Errors are GLib's text for a certificate it cannot read.
Result<void> allow_certificate(Application& app, const std::string& cert_pem, const std::string& host);

}  // namespace korvo::ui
