#include "exec/paths.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace korvo::paths {

namespace {

// The components of a path as written: the root "/" is a component of its own, repeated and
// trailing separators add nothing, and a "." after the first component is skipped because it
// names the same directory. Nothing else is normalised (".." stays, links are not resolved).
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.push_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        i = j + 1;
    }
    return out;
}

}  // namespace

Result<std::filesystem::path> resolve(const nlohmann::json& params, std::string_view key) {
    if (!params.is_object()) return fail(fmt::format("missing {}", key));
    auto it = params.find(std::string(key));
    if (it == params.end() || !it->is_string()) return fail(fmt::format("missing {}", key));
    const auto& s = it->get_ref<const std::string&>();
    if (s.find('\0') != std::string::npos)
        return fail(fmt::format("invalid {}: contains a NUL byte", key));
    return std::filesystem::path(s);
}

std::filesystem::path under(const std::filesystem::path& base,
                            const std::filesystem::path& relative) {
    return base / relative;
}

std::string relative_to(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = components(base.native());
    auto p = components(path.native());
    if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return slash(path);
    if (p.size() == b.size()) return ".";
    std::string rest;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (!rest.empty() && rest.back() != '/') rest += '/';
        rest += p[i];
    }
    return text::lossy(rest);
}

std::string slash(const std::filesystem::path& path) { return text::lossy(path.native()); }

std::filesystem::path workspace_root() {
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) home = ".";
    return std::filesystem::path(home) / "korvo-workspace";
}

std::vector<std::string_view> search_dirs(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        const auto colon = list.find(':');
        const auto entry = list.substr(0, colon);
        if (entry.starts_with('/')) out.push_back(entry);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace korvo::paths
