#pragma once
// The user's settings in "settings.json" of the application data directory, and the move of the
// workspace root to a new place.
//
// Store may be used from any thread: one lock covers the values in memory and every file write,
// so writers are serialised and a reader never sees values that are not on disk.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::settings {

struct Settings {
    bool autostart = false;
    bool keep_tray_on_close = true;
    bool notify_on_done = true;
    std::string workspace_root;  // stored exactly as given, no "~" expansion

    bool operator==(const Settings&) const = default;
};

// The defaults; the workspace root is the home directory joined with "korvo-workspace".
Settings defaults();

// A change of the three switches; an absent member leaves its value as it is.
struct Patch {
    std::optional<bool> autostart = std::nullopt;
    std::optional<bool> keep_tray_on_close = std::nullopt;
    std::optional<bool> notify_on_done = std::nullopt;
};

// The file's text: the four members in declared order, indented by two spaces, no final newline.
std::string serialise(const Settings& s);

// Reads the file's text: missing members take their defaults, unknown ones are ignored; a member
// given twice, a value of the wrong type (null too), malformed JSON or anything after the object
// makes the whole text unusable, and the error is the JSON reader's description; so does a
// workspace root that check_root() refuses, with its error.
Result<Settings> parse(std::string_view text);

// Whether `root` may be the workspace root: an absolute path (a relative one would be resolved
// against whatever folder the program happens to run in) that is not the file system's root
// itself and holds no NUL byte. The error names the path.
Result<void> check_root(std::string_view root);

// Decodes a patch from a JSON object: each member absent, null (unchanged) or a boolean; unknown
// members are ignored; a member given twice or of another type is an error.
Result<Patch> parse_patch(std::string_view text);
Result<Patch> decode_patch(const nlohmann::json& value);

class Store {
public:
    // Loads the file once, by storefile's rule (no link followed, no FIFO waited on, a regular
    // file of at most 1 MiB). Never fails and never writes: a missing file gives the defaults,
    // anything else that cannot be read or used the defaults and load_error().
    explicit Store(std::filesystem::path path);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Settings get() const;
    // Writes the whole file with the patch applied, then keeps the new values. On failure the
    // values in memory and the file on disk stay as they were.
    Result<Settings> update(const Patch& patch);
    // Refuses a root that check_root() refuses, writing nothing.
    Result<Settings> set_workspace_root(std::string root);

    const std::filesystem::path& path() const { return path_; }
    // Why the existing file was not used at start-up.
    const std::optional<std::string>& load_error() const { return load_error_; }

private:
    template <class F>
    Result<Settings> write(F&& change);

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    Settings settings_;  // guarded by mutex_; equals the file's content after every write
    std::optional<std::string> load_error_;
};

// Why a workspace move failed; the window command turns it into text with to_text().
struct TargetNotEmpty {};
struct TargetInsideWorkspace {};
struct Io {
    std::string text;
};
using MoveError = std::variant<TargetNotEmpty, TargetInsideWorkspace, Io>;

// "TARGET_NOT_EMPTY", "TARGET_INSIDE_WORKSPACE" or the operating-system error's text.
std::string to_text(const MoveError& e);

// A move that succeeded. A copy across volumes is complete before the source is removed; when
// that removal fails, the move still counts (the workspace is whole at its new place) and
// `left_behind` holds the error that stopped it, so that the caller can say what was left.
struct Moved {
    std::optional<std::string> left_behind = std::nullopt;
};

// Moves the workspace folder: nothing to do for the same path (compared by components); refused
// when `to` lies inside `from` or is anything but an empty directory; a rename when possible,
// else a copy followed by removing the source. A failed copy removes the partial target and
// leaves the source whole. Blocking.
std::expected<Moved, MoveError> move_workspace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Copies a tree: directories recursively, symbolic links recreated with the same target text,
// regular files with their content and permission bits, FIFOs made anew with their permission
// bits (never opened); sockets and devices are skipped. The first error ends the copy. Blocking.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvo::settings
