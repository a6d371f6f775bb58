#include "manifest/appconfig.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "manifest/build.hpp"

namespace korvo::appconfig {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::uint64_t> number(std::string_view s, std::string_view text) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return fail(fmt::format("invalid version number {:?} in {:?}", std::string(s), std::string(text)));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{}) return fail(fmt::format("version number too large in {:?}", std::string(text)));
    return v;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() ||
            part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                std::string_view::npos)
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Compares two pre-release identifiers: numeric ones numerically and below alphanumeric ones.
std::strong_ordering compare_ident(std::string_view a, std::string_view b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

acl::CommandPermission allow(std::string_view cmd) {
    return {.identifier = permission_id("allow-", cmd), .allow = {std::string(cmd)}, .deny = {}, .scope = {}};
}
acl::CommandPermission deny(std::string_view cmd) {
    return {.identifier = permission_id("deny-", cmd), .allow = {}, .deny = {std::string(cmd)}, .scope = {}};
}

acl::PermissionManifest commands_manifest(std::initializer_list<std::string_view> cmds,
                                          std::vector<std::string> defaults) {
    acl::PermissionManifest m;
    for (auto c : cmds) {
        auto a = allow(c), d = deny(c);
        m.permissions[a.identifier] = a;
        m.permissions[d.identifier] = d;
    }
    if (!defaults.empty()) m.default_set = acl::PermissionSet{"default", "", std::move(defaults)};
    return m;
}

// A 32 x 32 badge in the product's accent colour with a light ring, drawn once from constants.
Icon draw_icon() {
    Icon icon{.width = 32, .height = 32, .rgba = std::vector<std::uint8_t>(32 * 32 * 4)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
            double r2 = dx * dx + dy * dy;
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
            if (r2 > 15.5 * 15.5) continue;  // transparent outside the badge
            bool ring = r2 > 9.0 * 9.0 && r2 < 11.5 * 11.5;
            px[0] = ring ? 250 : 201;
            px[1] = ring ? 243 : 85;
            px[2] = ring ? 235 : 50;
            px[3] = 255;
        }
    }
    return icon;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    if (pre.empty() || o.pre.empty()) {
        if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    std::string_view a = pre, b = o.pre;
    for (;;) {
        auto ad = a.find('.'), bd = b.find('.');
        if (auto c = compare_ident(a.substr(0, ad), b.substr(0, bd)); c != 0) return c;
        if (ad == std::string_view::npos || bd == std::string_view::npos) {
            if (ad == bd) return std::strong_ordering::equal;
            return ad == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        a.remove_prefix(ad + 1);
        b.remove_prefix(bd + 1);
    }
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build)) return fail(fmt::format("invalid build metadata in {:?}", std::string(text)));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return fail(fmt::format("invalid pre-release in {:?}", std::string(text)));
        for (std::string_view p = v.pre;;) {
            auto dot = p.find('.');
            auto part = p.substr(0, dot);
            if (all_digits(part) && part.size() > 1 && part[0] == '0')
                return fail(fmt::format("invalid pre-release in {:?}", std::string(text)));
            if (dot == std::string_view::npos) break;
            p.remove_prefix(dot + 1);
        }
        rest = rest.substr(0, dash);
    }
    auto d1 = rest.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return fail(fmt::format("invalid version {:?}", std::string(text)));
    v.major = TRY(number(rest.substr(0, d1), text));
    v.minor = TRY(number(rest.substr(d1 + 1, d2 - d1 - 1), text));
    v.patch = TRY(number(rest.substr(d2 + 1), text));
    return v;
}

std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

acl::Manifests manifests() {
    acl::Manifests m;

    acl::PermissionManifest app;
    for (auto c : app_commands) {
        auto a = allow(c);
        app.permissions[a.identifier] = a;
    }
    for (auto c : app_commands) {
        auto d = deny(c);
        app.permissions[d.identifier] = d;
    }
    m[std::string(acl::app_manifest)] = std::move(app);

    // The window shell's own commands. The default sets follow one rule: what a page needs to
    // run at all (events, reading its window's state, the drag region's maximise toggle) is in
    // them; what changes a window or reaches outside the page is granted by name.
    m["core:event"] = commands_manifest({"emit", "emit_to", "listen", "unlisten"},
                                        {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
    m["core:window"] = commands_manifest(
        {"close", "hide", "internal_toggle_maximize", "is_maximized", "minimize", "set_focus",
         "set_theme", "set_title", "show", "start_dragging", "title", "toggle_maximize", "unminimize"},
        {"allow-title", "allow-is-maximized", "allow-internal-toggle-maximize"});
    m["dialog"] = commands_manifest({"open"}, {"allow-open"});
    m["opener"] = commands_manifest({"open_url", "reveal_item_in_dir"},
                                    {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    acl::CommandPermission urls{.identifier = "allow-default-urls", .allow = {}, .deny = {},
                                .scope = acl::Scope{}};
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.scope->allow.push_back(nlohmann::json{{"url", u}});
    m["opener"].permissions[urls.identifier] = urls;

    acl::PermissionManifest core;
    core.default_set = acl::PermissionSet{"default", "", {"core:event:default", "core:window:default"}};
    m["core"] = std::move(core);
    return m;
}

acl::Capability builtin_capability() {
    return {
        .identifier = "default",
        .windows = {"main"},
        .webviews = {},
        .remote_urls = {},
        .permissions = {"core:default", "core:window:allow-close", "core:window:allow-minimize",
                        "core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
                        "dialog:allow-open", "opener:default", "allow-retry-connect"},
    };
}

AppContext make_app_context() {
    AppContext c;
    c.product_name = std::string(build::product_name);
    c.version = std::string(build::version);
    c.identifier = "cn.orvelstrand.korvo.desktop";
    c.csp = "default-src 'self'; connect-src ipc: http://ipc.localhost";
    c.dev_url = "http://localhost:1420/";
    if (!c.dev_url.starts_with("http://")) throw std::logic_error("the development address is not a URL");
    c.frontend_dir = "../dist";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = {{"updater", {{"pubkey", std::string(build::updater_pubkey())}, {"requireSignedVersion", true}}}};

    auto semver = parse_semver(c.version);
    if (!semver) throw std::logic_error("the built-in version does not parse: " + semver.error());
    c.semver = std::move(*semver);
    c.package_name = "korvo-desktop";
    c.authors = "you";
    c.description = c.product_name;

    c.manifests = manifests();
    if (auto r = acl::resolve(c.manifests, builtin_capability(), c.grants); !r)
        throw std::logic_error("the built-in grant does not resolve: " + r.error());

    c.assets = assets::AssetTable::builtin();
    c.window_icon = draw_icon();
    return c;
}

}  // namespace korvo::appconfig
