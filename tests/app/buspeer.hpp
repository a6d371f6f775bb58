#pragma once
// A second client of the session bus with a thread and a main loop of its own. It plays the
// desktop's side of the bus: the panel's StatusNotifierWatcher (which an AppIndicator waits for
// before it exports itself), a notification service that holds its answers until released, and
// a panel that reads and clicks the exported menu. The test's main thread keeps pumping the
// program's loop while the peer's calls are in flight.

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace korvo::testing {

class BusPeer {
public:
    BusPeer();
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Takes org.kde.StatusNotifierWatcher and records the items that register.
    void serve_watcher();
    // Takes org.freedesktop.Notifications. With `hold`, Notify calls stay unanswered until
    // release(); the other methods answer at once.
    void serve_notifications(bool hold);

    struct Item {
        std::string bus;   // the registering connection
        std::string path;  // its item object
    };
    std::vector<Item> items() const;

    struct Note {
        std::string app_name, app_icon, summary, body;
        std::string desktop_entry;             // the "desktop-entry" hint
        int image_width = 0, image_height = 0;  // the "image-data" hint's size
    };
    std::vector<Note> notes() const;
    std::size_t held() const;
    // Answers every held Notify call.
    void release();

    // A method call from the peer's thread; the future holds the reply (owned) or the error.
    std::future<Result<GVariant*>> call(std::string bus, std::string path, std::string iface, std::string method,
                                        GVariant* args);
    // org.freedesktop.DBus.Properties.Get.
    std::future<Result<GVariant*>> property(std::string bus, std::string path, std::string iface, std::string name);

private:
    void post_here(std::function<void()> fn);  // runs on the peer's thread soon
    void run_here(std::function<void()> fn);   // runs on the peer's thread and waits
    void own(const std::string& name);
    void serve(const char* path, const char* service);
    void method_call(GDBusMethodInvocation* invocation, const std::string& iface, const std::string& method,
                     GVariant* args);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // used on the peer's thread only
    std::vector<unsigned> registrations_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<Item> items_;                       // guarded by mutex_
    std::vector<Note> notes_;                       // guarded by mutex_
    std::vector<GDBusMethodInvocation*> pending_;   // guarded by mutex_
    bool hold_ = false;                             // guarded by mutex_
    unsigned next_id_ = 1;                          // guarded by mutex_
};

// Reads a future's value while pumping the program's main loop; fails after a minute.
Result<GVariant*> settle(std::future<Result<GVariant*>> reply);

}  // namespace korvo::testing
