#include "tests/app/buspeer.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "tests/ui/harness.hpp"

namespace korvo::testing {

namespace {

constexpr const char* interfaces_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

GDBusNodeInfo* node_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
    return info;
}

}  // namespace

BusPeer::BusPeer() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> ready;
    auto connected = ready.get_future();
    thread_ = std::thread([this, &ready] {
        g_main_context_push_thread_default(context_);
        g_autoptr(GError) err = nullptr;
        g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (address) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        }
        ready.set_value(bus_ ? "" : (err ? err->message : "no session bus"));
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    if (auto error = connected.get(); !error.empty()) {
        g_main_loop_quit(loop_);
        thread_.join();
        throw std::runtime_error("the bus peer cannot connect: " + error);
    }
}

BusPeer::~BusPeer() {
    run_here([this] {
        {
            std::lock_guard lock(mutex_);
            for (auto* inv : pending_) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 0u));
            pending_.clear();
        }
        for (unsigned id : registrations_) g_dbus_connection_unregister_object(bus_, id);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusPeer::post_here(std::function<void()> fn) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void BusPeer::run_here(std::function<void()> fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    post_here([&] {
        fn();
        done.set_value();
    });
    finished.wait();
}

void BusPeer::own(const std::string& name) {
    guint32 answer = 0;
    run_here([&] {
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_get(r, "(u)", &answer);
    });
    if (answer != 1) throw std::runtime_error("the bus peer cannot own " + name);  // 1: the primary owner
}

void BusPeer::serve(const char* path, const char* service) {
    run_here([this, path, service] {
        static const GDBusInterfaceVTable vtable = {
            .method_call =
                [](GDBusConnection*, const char*, const char*, const char* iface, const char* method, GVariant* args,
                   GDBusMethodInvocation* inv, gpointer self) {
                    static_cast<BusPeer*>(self)->method_call(inv, iface, method, args);
                },
            // Only the watcher has properties.
            .get_property = [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer self) -> GVariant* {
                auto* peer = static_cast<BusPeer*>(self);
                if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
                if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                std::lock_guard lock(peer->mutex_);
                for (const auto& item : peer->items_)
                    g_variant_builder_add(&b, "s", (item.bus + item.path).c_str());
                return g_variant_builder_end(&b);
            },
            .set_property = nullptr,
            .padding = {},
        };
        registrations_.push_back(g_dbus_connection_register_object(
            bus_, path, g_dbus_node_info_lookup_interface(node_info(), service), &vtable, this, nullptr, nullptr));
    });
    own(service);  // each service's bus name is its interface's name
}

void BusPeer::serve_watcher() { serve("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"); }

void BusPeer::serve_notifications(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    serve("/org/freedesktop/Notifications", "org.freedesktop.Notifications");
}

void BusPeer::method_call(GDBusMethodInvocation* inv, const std::string& iface, const std::string& method,
                          GVariant* args) {
    if (method == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        std::string s = service;
        Item item = s.starts_with("/") ? Item{g_dbus_method_invocation_get_sender(inv), s}
                                       : Item{s, "/StatusNotifierItem"};
        {
            std::lock_guard lock(mutex_);
            items_.push_back(item);
        }
        g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", iface.c_str(),
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item.bus + item.path).c_str()), nullptr);
        return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (method == "RegisterStatusNotifierHost") return g_dbus_method_invocation_return_value(inv, nullptr);
    if (method == "GetCapabilities") {
        const char* caps[] = {"body", nullptr};
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    }
    if (method == "GetServerInformation")
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "korvo-test", "korvo", "1", "1.2"));
    if (method == "CloseNotification") return g_dbus_method_invocation_return_value(inv, nullptr);
    if (method == "Notify") {
        const char *app_name, *app_icon, *summary, *body;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariant* hints = nullptr;
        GVariantIter* actions = nullptr;
        g_variant_get(args, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                      &hints, &timeout);
        g_variant_iter_free(actions);
        Note note;
        note.app_name = app_name;
        note.app_icon = app_icon;
        note.summary = summary;
        note.body = body;
        const char* entry = nullptr;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) note.desktop_entry = entry;
        if (g_autoptr(GVariant) image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
            g_variant_get_child(image, 0, "i", &note.image_width);
            g_variant_get_child(image, 1, "i", &note.image_height);
        }
        g_variant_unref(hints);
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(note));
        if (hold_) {
            pending_.push_back(inv);
            return;
        }
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id_++));
    }
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method.c_str());
}

std::vector<BusPeer::Item> BusPeer::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<BusPeer::Note> BusPeer::notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

std::size_t BusPeer::held() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void BusPeer::release() {
    run_here([this] {
        std::lock_guard lock(mutex_);
        hold_ = false;
        for (auto* inv : pending_) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id_++));
        pending_.clear();
    });
}

std::future<Result<GVariant*>> BusPeer::call(std::string bus, std::string path, std::string iface,
                                             std::string method, GVariant* args) {
    auto promise = std::make_shared<std::promise<Result<GVariant*>>>();
    auto reply = promise->get_future();
    if (args) g_variant_ref_sink(args);
    post_here([=, this] {
        g_autoptr(GError) err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
        if (args) g_variant_unref(args);
        if (r)
            promise->set_value(r);
        else
            promise->set_value(fail(err ? err->message : "call failed"));
    });
    return reply;
}

std::future<Result<GVariant*>> BusPeer::property(std::string bus, std::string path, std::string iface,
                                                 std::string name) {
    return call(std::move(bus), std::move(path), "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", iface.c_str(), name.c_str()));
}

Result<GVariant*> settle(std::future<Result<GVariant*>> reply) {
    if (!Shell::pump_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        return fail("no reply within a minute");
    return reply.get();
}

}  // namespace korvo::testing
