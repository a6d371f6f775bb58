#pragma once
// Replacing a file that holds user state in one step: the new content goes to a temporary file
// beside it ("<name>.tmp"), which is flushed to disk and then renamed over the old file. A crash,
// a kill or a full disk at any moment leaves either the whole old file or the whole new one,
// never an empty or torn one.
//
// Callers serialise their own writers of one path: the temporary name is fixed, so that a write
// interrupted by a crash leaves no litter beyond that one file, which the next write reuses.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace korvo::storefile {

// The temporary file used while replacing `path`.
std::filesystem::path temporary(const std::filesystem::path& path);

// Writes `content` to the temporary file (created with mode 0666 before the file-creation mask),
// flushes it and renames it over `path`. The parent directory must exist. On failure the
// temporary file is removed, `path` is untouched and the error is the operating system's text.
Result<void> replace(const std::filesystem::path& path, std::string_view content);

}  // namespace korvo::storefile
