#include "preview/wincapture.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "exec/fsops.hpp"
#include "exec/paths.hpp"
#include "preview/png.hpp"

namespace korvo::wincapture {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> components(std::string_view path, Fold fold) {
    std::vector<std::string> out;
    std::string part;
    auto flush = [&] {
        if (!part.empty()) out.push_back(std::move(part));
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || (fold == Fold::Yes && c == '\\')) {
            flush();
        } else {
            part += fold == Fold::Yes ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
        }
    }
    flush();
    return out;
}

bool is_app_folder(const fs::path& dir) {
    auto ext = dir.extension().string();
    return ext.size() == 4 && std::equal(ext.begin(), ext.end(), ".app", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

json not_captured(std::string_view reason) { return json{{"captured", false}, {"reason", reason}}; }

json failed(std::string_view error) {
    return json{{"captured", false}, {"error", error}, {"reason", "failed"}};
}

bool belongs_to(std::string_view path, std::string_view root, Fold fold) {
    auto r = components(root, fold);
    if (r.empty()) return false;
    auto p = components(path, fold);
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

std::optional<std::size_t> main_window(const std::vector<Candidate>& candidates) {
    std::optional<std::size_t> best;
    std::uint64_t best_area = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (c.minimized || c.width < 50 || c.height < 50) continue;
        std::uint64_t area = std::uint64_t{c.width} * c.height;
        if (!best || area >= best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

Reply capture(const json& params) {
    auto path = TRY(paths::resolve(params, "path"));
    if (!path.is_absolute()) return fail(fmt::format("path must be absolute: {}", paths::slash(path)));
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec) return fail(fsops::io_error(ec));
    if (fs::is_directory(target, ec) && !is_app_folder(target)) return not_captured("not_a_program");

    const std::string root = paths::slash(target);
    std::set<pid_t> owners;
    for (const auto& p : platform::processes())
        if (belongs_to(text::lossy(p.exe), root, Fold::No)) owners.insert(p.pid);
    if (owners.empty()) return not_captured("not_running");

    auto screen = platform::Screen::open();
    if (!screen) return not_captured("no_permission");
    auto listed = screen->windows(owners);
    if (!listed) return failed(listed.error());

    std::vector<Candidate> candidates;
    for (const auto& w : *listed) {
        if (!w.owner || !owners.contains(*w.owner) || !w.minimized || !w.width || !w.height) continue;
        candidates.push_back({.id = w.id, .width = *w.width, .height = *w.height, .minimized = *w.minimized});
    }
    auto chosen = main_window(candidates);
    if (!chosen) return not_captured("no_window");
    const auto id = candidates[*chosen].id;

    auto bytes = screen->shoot(id);
    if (!bytes) return failed(bytes.error());
    auto size = png::measure(*bytes);
    if (!size) return failed(size.error());
    return json{{"captured", true},
                {"height", size->height},
                {"png_b64", base64::encode(*bytes)},
                {"title", screen->title(id).value_or("")},
                {"width", size->width}};
}

Reply screen_permission_get() { return json(platform::Screen::open() != nullptr); }

Reply screen_permission_open() {
    TRY(platform::open_settings());
    return json(nullptr);
}

}  // namespace korvo::wincapture
