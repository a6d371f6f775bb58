#include "ui/notify.hpp"

#include <libnotify/notify.h>

#include <deque>
#include <mutex>

#include "base/async.hpp"

namespace korvo::ui {

namespace {

struct Pending {
    Notification notification;
    Delivery delivered;
};

// libnotify keeps process-wide state without a lock, so one pool job at a time drains the
// queue. While it works it makes a main context of its own the thread's default: the service's
// proxy is made there on first use, and so its signal handlers (which call the service
// synchronously) never run on the main loop.
struct Queue {
    std::mutex mutex;
    std::deque<Pending> pending;  // guarded by mutex
    bool draining = false;        // guarded by mutex
    GMainContext* context = g_main_context_new();
};

Queue& queue() {
    static auto* q = new Queue;  // used by pool threads until the process ends
    return *q;
}

Result<void> show(const Notification& n) {
    // The application name is process-wide and set once; the later names are the same.
    if (!notify_is_initted() && !notify_init(n.app_name.c_str())) return fail("the notification library cannot start");
    NotifyNotification* note = notify_notification_new(n.summary.c_str(), n.body.c_str(),
                                                        n.icon_name.empty() ? nullptr : n.icon_name.c_str());
    notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(n.app_name.c_str()));
    // The image as the hint of the current notification protocol. (libnotify picks the hint's
    // name by the service's protocol version, which it does not know yet for the first
    // notification of the process, and would then use a name from an older protocol.)
    const auto& icon = n.image;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
        notify_notification_set_hint(note, "image-data",
                                     g_variant_new("(iiibii@ay)", icon.width, icon.height, icon.width * 4, TRUE, 8, 4,
                                                   pixels));
    }
    g_autoptr(GError) err = nullptr;
    gboolean ok = notify_notification_show(note, &err);
    g_object_unref(note);
    if (!ok) return fail(err ? err->message : "the notification was not shown");
    return {};
}

void drain() {
    Queue& q = queue();
    g_main_context_push_thread_default(q.context);
    for (;;) {
        Pending next;
        {
            std::lock_guard lock(q.mutex);
            if (q.pending.empty()) {
                // Released before the next drainer may take it.
                g_main_context_pop_thread_default(q.context);
                q.draining = false;
                return;
            }
            next = std::move(q.pending.front());
            q.pending.pop_front();
        }
        Result<void> outcome = show(next.notification);
        // Signals that the service sent meanwhile (a notification closed) are handled here.
        while (g_main_context_iteration(q.context, FALSE)) {
        }
        if (next.delivered) next.delivered(std::move(outcome));
    }
}

}  // namespace

void notify(Notification notification, Delivery delivered) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.pending.push_back(Pending{std::move(notification), std::move(delivered)});
    if (q.draining) return;
    q.draining = true;
    // Without a thread for the drainer the notification stays queued, and the next one tries
    // again to start it.
    auto refused = [](std::string) {
        Queue& later = queue();
        std::lock_guard relock(later.mutex);
        later.draining = false;
    };
    if (!async::pool().submit(drain, refused)) q.draining = false;
}

}  // namespace korvo::ui
