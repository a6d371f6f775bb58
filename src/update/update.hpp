#pragma once
// Self-update: the update manifest read over libcurl from the build's manifest address, the
// check that tells the windows whether a newer version exists ("desktop://update"), the hourly
// watch, and the install that downloads the package, verifies its minisign signature against
// the built-in public key, unpacks it beside the installation folder and swaps it in by rename.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-<arch>": {"url",
// "signature"}}}, "signature" being the Base64 of the package's ".minisig" file. The package is
// the ".tar.gz" of an installation folder, its members at the archive root.
//
// Only an installation folder of the program's own is ever swapped: one that holds the marker
// "lib/korvo-desktop/self-contained" (the ".tar.gz" carries it, the ".deb" does not) and nothing
// but what the package ships and what the program writes there itself. The marker lists the
// package's entries, one path a line below the folder; lines that begin with "#" say what it is.
// The updater never moves or removes anything it did not make: the folders it leaves beside the
// installation carry a mark of its own, and only marked folders are ever removed.
//
// check, install and clean_leftovers block (run them on the blocking pool); watch is a task of
// the asynchronous runtime. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "manifest/appconfig.hpp"

namespace korvo::state {
class Hub;
}

namespace korvo::update {

// What the updater is configured with.
struct Config {
    std::string manifest_url;
    std::string pubkey;    // Base64 of a minisign public-key file
    std::string version;   // the running version
    std::string platform;  // the manifest's platform key, "linux-<uname -m>"
    // The package's signed trusted comment must name the version that the manifest announces.
    bool require_signed_version = true;
};

// This build's platform key: "linux-" and the machine architecture as uname -m names it.
std::string platform_key();

// The build's configuration: the manifest address of the build, the updater's public key and
// signed-version rule from the "updater" plug-in settings, and the application's version.
Config config_of(const appconfig::AppContext& app);

// An update that is available.
struct Found {
    std::string version;
    std::vector<std::string> notes;

    // {"version", "notes"} in that order, as window-command results are written.
    json::Record record() const;
};

// The payload of "desktop://update": null, or {"notes", "version"}.
nlohmann::json payload(const std::optional<Found>& found);

// Release notes as lines: split at line feeds (a carriage return before a line feed belongs to
// the break), white space (Unicode) trimmed from both ends, empty lines dropped. Absent notes
// give no lines.
std::vector<std::string> notes_lines(std::optional<std::string_view> notes);

struct Manifest {
    std::string version;
    appconfig::SemVer semver;
    std::optional<std::string> notes;
    nlohmann::json platforms;  // an object
};

// Where the package of one platform is, and its signature file's text.
struct Package {
    std::string url;
    std::string signature;
};

// Reads a manifest's text. Errors name what is missing or malformed.
Result<Manifest> read_manifest(std::string_view text);

// The package for `platform`; an error when the manifest has none or it is malformed.
Result<Package> package_for(const Manifest& manifest, std::string_view platform);

// Fetches the manifest: the manifest when it announces a version newer than the running one
// (and has a package for this platform), nothing when it does not.
Result<std::optional<Manifest>> newer(const Config& config);

// Receives "desktop://update" with its payload. May be called from any thread; a failure to emit
// is ignored.
using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Fetches the manifest and compares its version with the running one (only a newer version is
// an update); emits "desktop://update" with the result and returns it. An error emits nothing.
Result<std::optional<Found>> check(const Config& config, const Emit& emit);

// How long the watch waits: first after it starts, then after the end of every check.
struct Schedule {
    std::chrono::milliseconds first = std::chrono::seconds(30);
    std::chrono::milliseconds every = std::chrono::seconds(3600);
};

// The background watch: waits, checks, and writes a "warn" activity entry with the tag
// "update_check" and the check's error text when a check fails. Runs until cancelled.
boost::asio::awaitable<void> watch(Config config, Emit emit, std::shared_ptr<state::Hub> hub,
                                   Schedule schedule = {});

// Points an install passes, for tests that stop the process there. Each comes with a count:
// the package's bytes on disk so far (Downloading), the entries unpacked so far (Unpacking), the
// renames done so far (Swapping), else 0.
enum class Stage {
    Downloading,  // after each piece of the package written to disk
    Verified,     // the signature matched
    Unpacking,    // after each entry unpacked
    Unpacked,     // the new folder is complete
    Swapping,     // before each rename of the swap
    Swapped,      // the new folder is in place
};

struct InstallOptions {
    // The installation folder: the prefix holding bin/korvo-desktop and lib/korvo-desktop/.
    std::filesystem::path prefix;
    // Called with the new program (prefix/bin/korvo-desktop) once the new folder is in place,
    // on the install's own thread: runs the orderly exit and starts the new program with the
    // same environment.
    std::function<void(const std::filesystem::path& program)> restart;
    // The most bytes the package may have, downloaded and unpacked.
    std::uint64_t max_bytes = std::uint64_t{2} << 30;
    std::function<void(Stage, std::uint64_t count)> checkpoint;
    // What the program itself writes into the folder (paths below it, such as the runtime's
    // links to the system's tools): such entries may stand there besides the package's.
    std::vector<std::filesystem::path> own_entries = {};
};

// Installs a newer version: "已是最新版本" when there is none; every failure (manifest, a
// prefix that is not the program's own, holds what the package does not ship or is not
// writable, a folder of someone else's where the install keeps its own, transfer, signature,
// unpacking, swap) is an error text and leaves the installed program as it was. On success calls
// `restart` and returns; the caller sends no reply. Only one install runs at a time, and none while
// the previous version waits beside the folder for the restart (the new one is in place).
Result<void> install(const Config& config, const InstallOptions& options);

// The installation folder of a program at <prefix>/bin/<name>.
std::filesystem::path prefix_of(const std::filesystem::path& program);

// Whether the folder is an installation of the program's own (it holds the marker).
bool self_contained(const std::filesystem::path& prefix);

// At start-up: removes what an interrupted or finished install left beside the installation
// folder (<prefix>.new, <prefix>.old), only where it carries the updater's mark, and the mark
// itself where an interrupted swap left it inside the folder. Does nothing for a folder that is
// not self-contained. The error names what could not be removed.
Result<void> clean_leftovers(const std::filesystem::path& prefix);

}  // namespace korvo::update
