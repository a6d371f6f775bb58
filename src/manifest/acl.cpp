#include "manifest/acl.hpp"

#include <fmt/format.h>

#include <functional>

namespace korvo::acl {

namespace {

// Classic wildcard matching with back-tracking to the last "*": linear in practice, never
// recursive, so a hostile subject cannot blow the stack.
bool glob(std::string_view pat, std::string_view s) {
    std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
            ++p;
            ++i;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// Splits "scheme://authority/rest" after the authority. Nothing when there is no "://".
std::optional<std::pair<std::string_view, std::string_view>> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto slash = url.find('/', sep + 3);
    if (slash == std::string_view::npos) return std::pair{url, std::string_view{}};
    return std::pair{url.substr(0, slash), url.substr(slash)};
}

// A URL pattern compares scheme and authority apart from the path, so that "https://*.example/*"
// cannot be met by "https://evil.test/x.example/".
bool url_matches(std::string_view pattern, std::string_view url) {
    auto p = split_url(pattern);
    auto u = split_url(url);
    if (!p || !u) return false;
    return glob(p->first, u->first) && glob(p->second, u->second);
}

std::string plugin_name(std::string_view manifest) {
    if (manifest.starts_with("core:")) manifest.remove_prefix(5);
    return std::string(manifest);
}

bool matches(const CommandGrant& g, const Caller& c) {
    bool window = false;
    for (const auto& p : g.windows) window = window || p.matches(c.window);
    for (const auto& p : g.webviews) window = window || p.matches(c.webview);
    if (!window) return false;
    if (std::holds_alternative<Local>(g.context)) return c.local;
    return !c.local && url_matches(std::get<Remote>(g.context).url_pattern, c.url);
}

struct Resolver {
    const Manifests& manifests;
    const Capability& cap;
    std::vector<Context> contexts;
    Grants out;

    CommandGrant grant(const Context& ctx) const {
        CommandGrant g{.context = ctx, .windows = {}, .webviews = {}};
        for (const auto& w : cap.windows) g.windows.emplace_back(w);
        for (const auto& w : cap.webviews) g.webviews.emplace_back(w);
        return g;
    }

    Result<void> permission(const std::string& manifest, const CommandPermission& perm) {
        for (const auto& ctx : contexts) {
            for (const auto& cmd : perm.allow) out.allowed[command_key(manifest, cmd)].push_back(grant(ctx));
            for (const auto& cmd : perm.deny) out.denied[command_key(manifest, cmd)].push_back(grant(ctx));
        }
        if (perm.scope) {
            Scope& s = out.plugin_scopes[plugin_name(manifest)];
            s.allow.insert(s.allow.end(), perm.scope->allow.begin(), perm.scope->allow.end());
            s.deny.insert(s.deny.end(), perm.scope->deny.begin(), perm.scope->deny.end());
        }
        return {};
    }

    // `current` is the manifest that an identifier without ":" belongs to.
    Result<void> identifier(std::string_view id, std::string_view current, int depth) {
        if (depth > 16) return fail(fmt::format("Permission {} nests too deeply", id));
        std::string manifest(current);
        std::string name(id);
        if (auto colon = id.rfind(':'); colon != std::string_view::npos) {
            manifest = std::string(id.substr(0, colon));
            name = std::string(id.substr(colon + 1));
        }
        auto m = manifests.find(manifest);
        if (m == manifests.end()) return fail(fmt::format("Permission {} not found", id));
        if (auto p = m->second.permissions.find(name); p != m->second.permissions.end())
            return permission(manifest, p->second);
        if (name == "default" && m->second.default_set) {
            for (const auto& entry : m->second.default_set->permissions) TRY(identifier(entry, manifest, depth + 1));
            return {};
        }
        return fail(fmt::format("Permission {} not found", id));
    }
};

void merge(Grants& into, Grants from) {
    for (auto& [k, v] : from.allowed) into.allowed[k].insert(into.allowed[k].end(), v.begin(), v.end());
    for (auto& [k, v] : from.denied) into.denied[k].insert(into.denied[k].end(), v.begin(), v.end());
    for (auto& [k, v] : from.plugin_scopes) {
        Scope& s = into.plugin_scopes[k];
        s.allow.insert(s.allow.end(), v.allow.begin(), v.allow.end());
        s.deny.insert(s.deny.end(), v.deny.begin(), v.deny.end());
    }
}

bool entry_matches(const nlohmann::json& entry, const nlohmann::json& value) {
    if (!entry.is_object()) return entry == value;
    if (!value.is_object()) return false;
    for (const auto& [k, want] : entry.items()) {
        auto it = value.find(k);
        if (it == value.end()) return false;
        if (want.is_string()) {
            if (!it->is_string() || !glob(want.get_ref<const std::string&>(), it->get_ref<const std::string&>()))
                return false;
        } else if (want != *it) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Pattern::matches(std::string_view subject) const { return glob(text_, subject); }

std::string command_key(std::string_view manifest, std::string_view name) {
    if (manifest == app_manifest) return std::string(name);
    return fmt::format("plugin:{}|{}", plugin_name(manifest), name);
}

Result<void> resolve(const Manifests& manifests, const Capability& cap, Grants& grants) {
    if (cap.windows.empty() && cap.webviews.empty())
        return fail(fmt::format("Capability {} names no window", cap.identifier));
    Resolver r{.manifests = manifests, .cap = cap, .contexts = {}, .out = {}};
    if (cap.remote_urls.empty()) {
        r.contexts.emplace_back(Local{});
    } else {
        for (const auto& u : cap.remote_urls) {
            if (!split_url(u)) return fail(fmt::format("Capability {}: {} is no URL pattern", cap.identifier, u));
            r.contexts.emplace_back(Remote{u});
        }
    }
    for (const auto& id : cap.permissions) TRY(r.identifier(id, app_manifest, 0));
    merge(grants, std::move(r.out));
    return {};
}

Authority::Authority(Manifests manifests, Grants grants)
    : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

Result<void> Authority::add(const Capability& cap) {
    std::lock_guard lock(mutex_);
    return resolve(manifests_, cap, grants_);
}

Result<void> Authority::check(std::string_view key, const Caller& caller) const {
    std::lock_guard lock(mutex_);
    auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", key)); };
    if (auto d = grants_.denied.find(std::string(key)); d != grants_.denied.end())
        for (const auto& g : d->second)
            if (matches(g, caller)) return refused();
    if (auto a = grants_.allowed.find(std::string(key)); a != grants_.allowed.end())
        for (const auto& g : a->second)
            if (matches(g, caller)) return {};
    return refused();
}

Scope Authority::plugin_scope(std::string_view plugin) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.plugin_scopes.find(std::string(plugin));
    return it == grants_.plugin_scopes.end() ? Scope{} : it->second;
}

bool scope_allows(const Scope& scope, const nlohmann::json& value) {
    for (const auto& d : scope.deny)
        if (entry_matches(d, value)) return false;
    for (const auto& a : scope.allow)
        if (entry_matches(a, value)) return true;
    return false;
}

}  // namespace korvo::acl
