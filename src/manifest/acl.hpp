#pragma once
// Command permissions: manifests of permission entries per source of commands, grants of
// commands to windows and kinds of page, capabilities resolved to grants, and the check that every
// command call from a page passes before anything runs.
//
// Command keys: the program's own commands by name ("retry_connect"); the window shell's and its
// plug-ins' commands as "plugin:<name>|<command>" ("plugin:window|close").
//
// Manifests, grants and capabilities are plain values; an Authority is safe to use from any
// thread (it guards itself).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvo::acl {

// The key of the program's own manifest.
inline constexpr std::string_view app_manifest = "__app-acl__";

// Allowed and denied scope values of one permission or of one plug-in.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow;  // command names the permission grants
    std::vector<std::string> deny;   // command names the permission forbids
    std::optional<Scope> scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Entries of this manifest by identifier, or "<manifest>:<name>" for another manifest's.
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, CommandPermission> permissions;  // in key order
};

using Manifests = std::map<std::string, PermissionManifest>;

// A glob over labels or URLs: "*" stands for any run of characters, "?" for one.
class Pattern {
public:
    explicit Pattern(std::string text) : text_(std::move(text)) {}
    bool matches(std::string_view subject) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Where a page comes from: served by the shell from its asset table, or a URL of the web.
struct Local {};
struct Remote {
    // Matches page URLs; in the authority part "*" never crosses a "/".
    std::string url_pattern;
};
using Context = std::variant<Local, Remote>;

struct CommandGrant {
    Context context;
    std::vector<Pattern> windows;
    std::vector<Pattern> webviews;
};

struct Grants {
    std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::string, Scope> plugin_scopes;  // shared scopes by plug-in name
};

// A named bundle of permission identifiers for some windows and kinds of page.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    // Empty: local pages. Otherwise the URL patterns of remote pages.
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

// The caller of a command: its window, its webview and the kind of page.
struct Caller {
    std::string window;
    std::string webview;
    bool local = false;     // served from the asset table
    std::string url;        // the page's URL (for a remote page, at least its origin and "/")
};

// The command key of command `name` of manifest `key` ("core:window" + "close" ->
// "plugin:window|close"; the program's own manifest -> "close").
std::string command_key(std::string_view manifest, std::string_view name);

// Resolves a capability against the manifests and adds its grants. Fails, leaving `grants`
// unchanged, when it names a permission or set that no manifest holds.
Result<void> resolve(const Manifests& manifests, const Capability& cap, Grants& grants);

class Authority {
public:
    Authority(Manifests manifests, Grants grants);

    // Adds a capability at run time ("Permission {} not found" and the like on refusal).
    Result<void> add(const Capability& cap);

    // Allowed, or "Command {key} not allowed by ACL".
    Result<void> check(std::string_view key, const Caller& caller) const;

    // The shared scope of a plug-in (empty when none was granted).
    Scope plugin_scope(std::string_view plugin) const;

private:
    Manifests manifests_;
    mutable std::mutex mutex_;
    Grants grants_;  // guarded by mutex_
};

// Whether a value matches a scope: one allowed entry matches and no denied entry does. Entries
// are objects whose text members are globs over the value's members of the same name.
bool scope_allows(const Scope& scope, const nlohmann::json& value);

}  // namespace korvo::acl
