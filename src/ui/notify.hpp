#pragma once
// Desktop notifications through the session's notification service (libnotify). Showing one is
// a blocking D-Bus call that a hung service holds for up to 25 s, so notifications are shown on
// the blocking pool, one after the other, and the caller never waits.

#include <functional>
#include <string>

#include "base/result.hpp"
#include "manifest/appconfig.hpp"

namespace korvo::ui {

struct Notification {
    std::string app_name;   // who the notification is attributed to
    std::string icon_name;  // the application's icon as the desktop's icon theme names it
    appconfig::Icon image;  // the same icon's pixels, for desktops whose theme lacks it
    std::string summary;
    std::string body;
};

// Called on a pool thread once the service answered, or failed to.
using Delivery = std::move_only_function<void(Result<void>)>;

// Queues the notification and returns at once. Any thread.
void notify(Notification notification, Delivery delivered = {});

}  // namespace korvo::ui
