#pragma once
// Desktop notifications that the web page asks for.

#include <string>

#include "ui/app.hpp"
#include "ui/notify.hpp"

namespace korvo::notice {

// Shows one notification with the title as summary, attributed to the application's identifier
// and with its icon, and returns at once: the notification service is called on the blocking
// pool. Its outcome is not reported, except to `delivered` (on a pool thread) when one is given.
void desktop_notify(ui::Application& app, std::string title, std::string body, ui::Delivery delivered = {});

}  // namespace korvo::notice
