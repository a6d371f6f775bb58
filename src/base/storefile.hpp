#pragma once
// Replacing a file that holds user state in one step: the new content goes to a temporary file
// beside it ("<name>.tmp"), which is flushed to disk and then renamed over the old file. A crash,
// a kill or a full disk at any moment leaves either the whole old file or the whole new one,
// never an empty or torn one.
//
// Callers serialise their own writers of one path: the temporary name is fixed, so that a write
// interrupted by a crash leaves no litter beyond that one file, which the next write reuses.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::storefile {

// The temporary file used while replacing `path`.
std::filesystem::path temporary(const std::filesystem::path& path);

// Writes `content` to the temporary file (created with mode 0666 before the file-creation mask),
// flushes it and renames it over `path`. The parent directory must exist. On failure the
// temporary file is removed, `path` is untouched and the error is the operating system's text.
Result<void> replace(const std::filesystem::path& path, std::string_view content);

// What read() does with a file longer than its limit.
enum class Longer { Refuse, Cut };

// Reads a stored file. The files sit in folders that anyone's repository may fill (a cloned
// ".korvo"), so the read never follows a final symbolic link, never blocks on a FIFO and never
// opens anything but a regular file, and it reads at most `limit` bytes: nothing for a file that
// is missing, unreadable, a link, a FIFO, a device or a socket, and for a longer file nothing
// (Longer::Refuse) or its first `limit` bytes (Longer::Cut).
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit,
                                Longer longer = Longer::Refuse);

// Why read_or_reason() gave nothing.
struct Unread {
    bool missing = false;  // nothing at the path
    // Why a file that is there was refused: the operating system's text, or what stands there
    // instead of a regular file. Empty for a missing one.
    std::string text;
};

// read(), telling a missing file from one that is there but refused, and saying why.
std::expected<std::string, Unread> read_or_reason(const std::filesystem::path& path,
                                                  std::size_t limit,
                                                  Longer longer = Longer::Refuse);

}  // namespace korvo::storefile
