#pragma once
// File operations: the file requests of the platform (fs.stat, fs.remove, fs.make_dir,
// fs.dir_size, list_files, find_files, upload_file, download_file) and the file helpers that
// jobs, daemons and the state hub share.
//
// The handlers act on exactly the paths they are given, with no size or depth limit. Each takes
// the request's parameters as any JSON value and answers with a reply or an error text; none
// throws. Handlers and helpers take no locks and may run on any thread, any number at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::fsops {

// The error text of a failed file-system call: "ENOENT: {system text}" when the error means that
// the file or directory does not exist, the system's text alone otherwise.
std::string io_error(int err);
std::string io_error(const std::error_code& ec);

// The bytes under a path without following links: a non-directory (a symbolic link included)
// counts its own length; a directory counts the sum over its entries, not its own size. What
// cannot be read counts 0, so this never fails.
std::uint64_t tree_bytes(const std::filesystem::path& path);

// How much of a file's end last_lines looks at for each line asked for (64 KiB), and at most in
// all: as much as one reply carries (json::kReplyText).
inline constexpr std::size_t kLineAllowance = 65536;

struct Lines {
    std::vector<std::string> lines;
    // The first line lost its start: the window ended inside it (a line longer than the window,
    // such as a progress bar that only ever returns the carriage).
    bool cut = false;
};

// At most n of the file's last lines in file order, lossy UTF-8, without their line ends (LF or
// CRLF). Reads from the end in chunks of at most 64 KiB and stops once it has enough lines or has
// read n times kLineAllowance bytes (json::kReplyText at most), so the cost depends on the lines
// asked for, not on the file; a line that reaches past that window is cut from its start. An
// unreadable file gives what could be read, or nothing.
Lines tail_lines(const std::filesystem::path& path, std::size_t n);
// The lines of tail_lines alone.
std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t n);

// The file's last n bytes (the whole file when it is shorter), as far as its length was when it
// was opened. Empty when the file cannot be opened or is not a regular file (a FIFO or a device
// may never end); read errors end the reading and keep what was read.
std::string tail_bytes(const std::filesystem::path& path, std::uint64_t n);

// Removes a path without following links: a directory with its whole content, anything else
// (a symbolic link included) as a single entry. 0 when it is gone (also when it was missing),
// else the errno of the first failure. Neither the call stack nor the open descriptors grow with
// the depth of the tree.
int remove_path(const std::filesystem::path& path);

// fs.stat {"path"} -> {"exists", "is_dir", "size"}; links are followed.
Reply stat(const nlohmann::json& params);

// fs.remove {"path"} -> {}; a directory goes with its whole content, links are never followed,
// and a path that is already gone is success.
Reply remove(const nlohmann::json& params);

// fs.make_dir {"path"} -> {}; creates missing parents (mode 0777 before the umask).
Reply make_dir(const nlohmann::json& params);

// fs.dir_size {"path"} -> {"bytes": tree_bytes(path)}.
Reply dir_size(const nlohmann::json& params);

// list_files {"abs_path"} -> {"entries": [{"is_dir", "name", "size"}...]} in listing order;
// "size" is the length of a regular file, else null.
Reply list_files(const nlohmann::json& params);

// find_files {"abs_root", "pattern"} -> {"matches": [{"path"}...]}: every non-directory whose
// name contains the pattern, depth first, a directory's matches before its subdirectories'.
Reply find_files(const nlohmann::json& params);

// upload_file {"abs_path", "content_b64"} -> {}; creates the parent folders, then writes the
// decoded bytes over the file's whole content.
Reply upload_file(const nlohmann::json& params);

// The most bytes one download_file reply carries: their Base64 text is json::kReplyText.
inline constexpr std::uint64_t kDownloadMax = std::uint64_t{6} << 20;

// download_file {"abs_path", "offset"?, "length"?} -> {"content_b64"} for the whole file, or
// {"content_b64", "size"} for at most "length" bytes from "offset" when "length" is given.
// Without "length" only a regular file of at most kDownloadMax bytes is read; anything else (a
// FIFO, a device that never ends, a larger file) is refused with a text that names "offset" and
// "length", as is a part larger than kDownloadMax.
Reply download_file(const nlohmann::json& params);

}  // namespace korvo::fsops
