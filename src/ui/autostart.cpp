#include "ui/autostart.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/storefile.hpp"

namespace korvo::ui {

namespace {

std::string os_error(const std::filesystem::path& path, int err) {
    return fmt::format("{}: {}", path.string(), std::strerror(err));
}

}  // namespace

std::filesystem::path autostart_dir(const char* xdg_config_home, const std::filesystem::path& home) {
    std::filesystem::path base;
    if (xdg_config_home && *xdg_config_home && std::filesystem::path(xdg_config_home).is_absolute())
        base = xdg_config_home;
    else
        base = home / ".config";
    return base / "autostart";
}

std::string exec_value(const std::filesystem::path& program) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const std::string& path = program.native();
    bool quote = path.find_first_of(reserved) != std::string::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : path) {
        // Inside quotes these four keep their meaning only when escaped.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        // Field codes start with "%": a literal one is written twice.
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

Autostart::Autostart(std::filesystem::path entry, std::filesystem::path program, std::string name)
    : entry_(std::move(entry)), program_(std::move(program)), name_(std::move(name)) {}

Result<Autostart> Autostart::for_user(std::string_view package, std::string name) {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("/proc/self/exe: {}", ec.message()));
    std::filesystem::path dir = autostart_dir(std::getenv("XDG_CONFIG_HOME"), g_get_home_dir());
    return Autostart(dir / fmt::format("{}.desktop", package), std::move(program), std::move(name));
}

Result<bool> Autostart::enabled() const {
    struct stat st;
    if (::stat(entry_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(os_error(entry_, errno));
    }
    // An entry that does not parse is still there, and still not hidden.
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, entry_.c_str(), G_KEY_FILE_NONE, nullptr)) return true;
    g_autoptr(GError) err = nullptr;
    gboolean hidden = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, &err);
    return !(hidden && !err);
}

Result<void> Autostart::enable() const {
    std::error_code ec;
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", entry_.parent_path().string(), ec.message()));

    g_autoptr(GKeyFile) file = g_key_file_new();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(file, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    // GKeyFile escapes what a value cannot hold as it is (line ends, a leading blank, "\").
    g_key_file_set_string(file, group, G_KEY_FILE_DESKTOP_KEY_NAME, name_.c_str());
    g_key_file_set_string(file, group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec_value(program_).c_str());
    g_key_file_set_boolean(file, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(file, group, "X-GNOME-Autostart-enabled", TRUE);
    gsize size = 0;
    g_autofree char* text = g_key_file_to_data(file, &size, nullptr);
    return storefile::replace(entry_, std::string_view(text, size));
}

Result<void> Autostart::disable() const {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return fail(os_error(entry_, errno));
    return {};
}

}  // namespace korvo::ui
