#pragma once
// Path helpers shared by every request handler that names a path.
//
// Request paths are used exactly as given: no "~" expansion, no normalisation and no check that
// they lie inside the workspace; a relative path is relative to the program's working directory.
// Every function here is safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::paths {

// The parameter `key` of a request as a path when it is a JSON string (the empty string
// included); "missing {key}" when params is not an object or the key is absent or not a string.
// A string with a NUL byte is refused with "invalid {key}: contains a NUL byte", because the
// operating system would silently cut the path at that byte and act on a different file.
Result<std::filesystem::path> resolve(const nlohmann::json& params, std::string_view key);

// base joined with relative; an absolute `relative` replaces the base, as path joining does.
std::filesystem::path under(const std::filesystem::path& base,
                            const std::filesystem::path& relative);

// "." when path equals base; the text of the remainder when path lies under base (compared
// component by component, so "/a/bc" does not lie under "/a/b"); otherwise the whole path's text.
std::string relative_to(const std::filesystem::path& base, const std::filesystem::path& path);

// The path as text: lossy UTF-8, separators left as they are.
std::string slash(const std::filesystem::path& path);

// The directories of a colon-separated search list (a "PATH" value) that a program lookup uses,
// in order. Empty and relative entries are left out: they would name whatever folder a lookup
// happens to run in (the tool probes run in the world-writable temporary folder), so another
// local user could plant a program there under the name being looked up.
std::vector<std::string_view> search_dirs(std::string_view list);

// The default workspace root: the home directory joined with "korvo-workspace". The home
// directory is $HOME when it is set (whatever its value), else $USERPROFILE, else ".".
std::filesystem::path workspace_root();

}  // namespace korvo::paths
