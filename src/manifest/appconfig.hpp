#pragma once
// Everything the program knows about itself before it runs: names, version, the built-in pages'
// security policy, the updater's settings, the window icon, the built-in frontend files, and the
// permission manifests with the build-time grants of window commands.
//
// make_app_context() is called once at start-up, on any thread; the record is read-only
// afterwards and may be shared by every thread.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "manifest/acl.hpp"
#include "manifest/assets.hpp"

namespace korvo::appconfig {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers, dot-separated, without the "-"
    std::string build;  // build metadata, without the "+"

    // Semantic-version precedence: build metadata does not count.
    std::strong_ordering operator<=>(const SemVer& o) const;
    bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, 8 bits per channel
};

struct Bundle {
    bool active = true;
    std::string targets = "all";
    std::vector<std::string> icons;
    bool create_updater_artifacts = false;
};

// The program's own window commands, each with "allow-" and "deny-" entries in its manifest.
inline constexpr std::array<std::string_view, 20> app_commands = {
    "app_about",        "app_restart",     "desktop_activity",      "desktop_notify",
    "desktop_state",    "device_connect",  "device_disconnect",     "device_resume",
    "open_workspace",   "preview_embed",   "preview_open",          "retry_connect",
    "screen_permission_get", "screen_permission_open", "settings_get", "settings_set",
    "update_check",     "update_install",  "workspace_move",        "workspace_titles",
};

// "allow-"/"deny-" + the name with "_" replaced by "-".
std::string permission_id(std::string_view prefix, std::string_view command);

struct AppContext {
    std::string product_name;
    std::string version;
    SemVer semver;
    std::string identifier;
    std::string package_name;
    std::string authors;
    std::string description;
    std::string csp;
    std::string dev_url;
    std::string frontend_dir;
    Bundle bundle;
    nlohmann::json plugins;  // {"updater": {"pubkey", "requireSignedVersion"}}
    Icon window_icon;
    assets::AssetTable assets;
    acl::Manifests manifests;
    acl::Grants grants;  // the build-time grants, resolved
};

// The program's manifest and the window shell's own manifests.
acl::Manifests manifests();

// The grant of the program's built-in pages in the window "main".
acl::Capability builtin_capability();

// Builds the whole record from constants. A built-in value that does not parse is a broken
// build: it throws std::logic_error, which start-up turns into the end of the process.
AppContext make_app_context();

}  // namespace korvo::appconfig
