#include "ui/opener.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace korvo::ui {

Result<void> Opener::open_path(const std::string& path) {
    g_autoptr(GError) err = nullptr;
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) return fail(err->message);
    return open_url(uri);
}

namespace {

class GioOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override {
        g_autoptr(GError) err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return fail(err->message);
        return {};
    }

    Result<void> reveal(const std::string& path) override {
        g_autoptr(GError) err = nullptr;
        g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
        if (!uri) return fail(err->message);
        // The file manager's own interface selects the item; without one, open its folder.
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus) {
            const char* uris[] = {uri, nullptr};
            g_autoptr(GVariant) r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
            if (r) return {};
        }
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        g_autofree char* dir = g_filename_to_uri(parent.c_str(), nullptr, &err);
        if (!dir) return fail(err->message);
        if (!g_app_info_launch_default_for_uri(dir, nullptr, &err)) return fail(err->message);
        return {};
    }
};

}  // namespace

std::unique_ptr<Opener> system_opener() { return std::make_unique<GioOpener>(); }

}  // namespace korvo::ui
