#include "app/settings.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/storefile.hpp"
#include "exec/paths.hpp"

namespace korvo::settings {

namespace {

std::string invalid_type(const json::Record& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(json::Value(v)), expected);
}

Result<bool> boolean(const json::Record& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// No settings file comes near this; a larger one is refused before it is read.
constexpr std::size_t kMaxFile = 1 << 20;

}  // namespace

Settings defaults() {
    return Settings{.workspace_root = paths::slash(paths::workspace_root())};
}

std::string serialise(const Settings& s) {
    json::Record r;
    r["autostart"] = s.autostart;
    r["keep_tray_on_close"] = s.keep_tray_on_close;
    r["notify_on_done"] = s.notify_on_done;
    r["workspace_root"] = s.workspace_root;
    return json::dump_pretty(r);
}

Result<Settings> parse(std::string_view text) {
    auto value = TRY(json::parse_unique_record(text));
    if (!value.is_object()) return fail(invalid_type(value, "struct Settings"));
    Settings s = defaults();
    for (const auto& [key, v] : value.items()) {
        if (key == "autostart") {
            s.autostart = TRY(boolean(v));
        } else if (key == "keep_tray_on_close") {
            s.keep_tray_on_close = TRY(boolean(v));
        } else if (key == "notify_on_done") {
            s.notify_on_done = TRY(boolean(v));
        } else if (key == "workspace_root") {
            if (!v.is_string()) return fail(invalid_type(v, "a string"));
            s.workspace_root = v.get<std::string>();
            TRY(check_root(s.workspace_root));
        }
    }
    return s;
}

Result<void> check_root(std::string_view root) {
    if (root.find('\0') != std::string_view::npos) return fail("工作区路径里不能有空字符");
    if (root.empty() || root.front() != '/')
        return fail(fmt::format("工作区必须是绝对路径: \"{}\"", root));
    if (std::filesystem::path(root).lexically_normal() == "/")
        return fail(fmt::format("工作区不能是根目录: \"{}\"", root));
    return {};
}

Result<Patch> decode_patch(const nlohmann::json& value) {
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct Patch", json::describe(value)));
    }
    Patch p;
    auto member = [&](const char* key, std::optional<bool>& out) -> Result<void> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return {};
        if (!it->is_boolean()) {
            return fail(fmt::format("invalid type: {}, expected a boolean", json::describe(*it)));
        }
        out = it->get<bool>();
        return {};
    };
    TRY(member("autostart", p.autostart));
    TRY(member("keep_tray_on_close", p.keep_tray_on_close));
    TRY(member("notify_on_done", p.notify_on_done));
    return p;
}

Result<Patch> parse_patch(std::string_view text) {
    // The reader keeps only the last of two equal keys, so duplicates are caught while parsing.
    auto value = TRY(json::parse_unique(text));
    return decode_patch(value);
}

Store::Store(std::filesystem::path path) : path_(std::move(path)), settings_(defaults()) {
    auto bytes = storefile::read_or_reason(path_, kMaxFile);
    if (!bytes) {
        if (!bytes.error().missing) load_error_ = std::move(bytes.error().text);
        return;
    }
    auto parsed = parse(*bytes);
    if (parsed) {
        settings_ = std::move(*parsed);
    } else {
        load_error_ = std::move(parsed).error();
    }
}

Settings Store::get() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

template <class F>
Result<Settings> Store::write(F&& change) {
    std::lock_guard lock(mutex_);
    Settings next = settings_;
    change(next);
    std::error_code ec;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return fail(os_error(ec));
    }
    // Written beside and renamed over the old file, so that a crash or a full disk in the middle
    // never leaves the user's settings empty or torn.
    TRY(storefile::replace(path_, serialise(next)));
    settings_ = next;
    return next;
}

Result<Settings> Store::update(const Patch& patch) {
    return write([&](Settings& s) {
        if (patch.autostart) s.autostart = *patch.autostart;
        if (patch.keep_tray_on_close) s.keep_tray_on_close = *patch.keep_tray_on_close;
        if (patch.notify_on_done) s.notify_on_done = *patch.notify_on_done;
    });
}

Result<Settings> Store::set_workspace_root(std::string root) {
    TRY(check_root(root));
    return write([&](Settings& s) { s.workspace_root = std::move(root); });
}

}  // namespace korvo::settings
