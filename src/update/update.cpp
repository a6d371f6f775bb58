#include "update/update.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "link/hub.hpp"
#include "link/machine.hpp"
#include "manifest/build.hpp"
#include "update/fetch.hpp"

namespace korvo::update {

namespace {

// A manifest is a small JSON file; anything longer is not one.
constexpr std::uint64_t kManifestMaxBytes = 1 << 20;

// A member that must be text when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fail(fmt::format("更新清单的 \"{}\" 不是文本", key));
    return it->get<std::string>();
}

}  // namespace

std::string platform_key() {
    return fmt::format("{}-{}", machine::kOs, machine::kArch);
}

Config config_of(const appconfig::AppContext& app) {
    Config c{.manifest_url = std::string(build::update_manifest_url()),
             .pubkey = {},
             .version = app.version,
             .platform = platform_key(),
             .require_signed_version = true};
    if (auto it = app.plugins.find("updater"); it != app.plugins.end() && it->is_object()) {
        if (auto key = it->find("pubkey"); key != it->end() && key->is_string()) c.pubkey = *key;
        if (auto rule = it->find("requireSignedVersion"); rule != it->end() && rule->is_boolean())
            c.require_signed_version = *rule;
    }
    return c;
}

json::Record Found::record() const {
    json::Record r;
    r["version"] = version;
    r["notes"] = notes;
    return r;
}

nlohmann::json payload(const std::optional<Found>& found) {
    if (!found) return nullptr;
    return {{"version", found->version}, {"notes", found->notes}};
}

std::vector<std::string> notes_lines(std::optional<std::string_view> notes) {
    std::vector<std::string> out;
    if (!notes) return out;
    // Manifest text is valid UTF-8 already; anything else is made so before trimming.
    std::string all = text::lossy(*notes);
    std::string_view rest = all;
    for (;;) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto t = text::trim(line); !t.empty()) out.emplace_back(t);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

Result<Manifest> read_manifest(std::string_view body) {
    auto v = json::parse(body);
    if (!v) return fail(fmt::format("更新清单不是合法的 JSON: {}", v.error()));
    if (!v->is_object()) return fail("更新清单不是 JSON 对象");
    Manifest m;
    auto version = TRY(optional_text(*v, "version"));
    if (!version) return fail("更新清单缺少 \"version\"");
    auto semver = appconfig::parse_semver(*version);
    if (!semver)
        return fail(fmt::format("更新清单的版本 \"{}\" 无效: {}", *version, semver.error()));
    m.version = std::move(*version);
    m.semver = std::move(*semver);
    m.notes = TRY(optional_text(*v, "notes"));
    (void)TRY(optional_text(*v, "pub_date"));
    auto platforms = v->find("platforms");
    if (platforms == v->end() || !platforms->is_object())
        return fail("更新清单缺少 \"platforms\" 对象");
    m.platforms = std::move(*platforms);
    return m;
}

Result<Package> package_for(const Manifest& manifest, std::string_view platform) {
    auto it = manifest.platforms.find(std::string(platform));
    if (it == manifest.platforms.end() || !it->is_object())
        return fail(fmt::format("更新清单中没有本平台 ({}) 的安装包", platform));
    auto url = TRY(optional_text(*it, "url"));
    auto signature = TRY(optional_text(*it, "signature"));
    if (!url || url->empty())
        return fail(fmt::format("更新清单中 {} 的安装包缺少 \"url\"", platform));
    if (!signature) return fail(fmt::format("更新清单中 {} 的安装包缺少 \"signature\"", platform));
    auto text = base64::decode(*signature);
    if (!text) return fail(fmt::format("更新清单中的签名不是合法的 Base64: {}", text.error()));
    return Package{.url = std::move(*url), .signature = std::move(*text)};
}

Result<std::optional<Manifest>> newer(const Config& config) {
    auto current = appconfig::parse_semver(config.version);
    if (!current)
        return fail(fmt::format("程序版本 \"{}\" 无效: {}", config.version, current.error()));
    auto body = get_text(config.manifest_url,
                         {.max_bytes = kManifestMaxBytes, .total = std::chrono::seconds(30)});
    if (!body) return fail(fmt::format("更新清单下载失败: {}", body.error()));
    auto manifest = TRY(read_manifest(*body));
    if (manifest.semver <= *current) return std::nullopt;
    // A newer version that this platform cannot install is not offered.
    TRY(package_for(manifest, config.platform));
    return manifest;
}

Result<std::optional<Found>> check(const Config& config, const Emit& emit) {
    auto manifest = TRY(newer(config));
    std::optional<Found> found;
    if (manifest)
        found = Found{.version = manifest->version, .notes = notes_lines(manifest->notes)};
    try {
        if (emit) emit("desktop://update", payload(found));
    } catch (...) {
        // A window that cannot take the event changes nothing about the check's answer.
    }
    return found;
}

boost::asio::awaitable<void> watch(Config config, Emit emit, std::shared_ptr<state::Hub> hub,
                                   Schedule schedule) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(schedule.first);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        auto run = [config, emit] { return check(config, emit); };
        auto outcome = co_await async::blocking(std::move(run));
        std::string error;
        if (!outcome)
            error = outcome.error();
        else if (!*outcome)
            error = outcome->error();
        if (!error.empty() && hub) hub->activity("warn", "update_check", error);
        // The hour counts from the end of this check, so checks drift by their own length.
        timer.expires_after(schedule.every);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace korvo::update
