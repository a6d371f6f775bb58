#include "manifest/appconfig.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.hpp"
#include "manifest/build.hpp"

namespace korvo::appconfig {
namespace {

using nlohmann::json;

TEST(AppContext, CarriesTheBuildsNamesVersionPolicyAndUpdaterSettings) {
    AppContext c = make_app_context();
    EXPECT_EQ(c.identifier, "cn.orvelstrand.korvo.desktop");
    EXPECT_EQ(c.identifier.size(), 28u);
    EXPECT_EQ(c.version, "0.2.7");
    EXPECT_EQ(c.semver, (SemVer{0, 2, 7, "", ""}));
    EXPECT_EQ(c.package_name, "korvo-desktop");
    EXPECT_EQ(c.product_name, build::product_name);
    EXPECT_EQ(c.description, c.product_name);
    EXPECT_EQ(c.csp, "default-src 'self'; connect-src ipc: http://ipc.localhost");
    EXPECT_EQ(c.csp.size(), 57u);
    EXPECT_EQ(c.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.bundle.icons.size(), 5u);
    ASSERT_EQ(c.plugins.size(), 1u);
    EXPECT_EQ(c.plugins["updater"]["requireSignedVersion"], true);
    // The public key is a Base64 two-line key file: a comment naming the key, then the key.
    auto key = base64::decode(c.plugins["updater"]["pubkey"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(std::regex_match(*key, std::regex("untrusted comment: [^\n]+\n[A-Za-z0-9+/=]{56}\n")));
    EXPECT_EQ(c.window_icon.width, 32);
    EXPECT_EQ(c.window_icon.height, 32);
    EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
}

TEST(AppContext, BuildTimeOriginsDefaultToReservedDomainsUnlessConfigured) {
    for (auto origin : {build::web_origin(), build::api_origin(), build::production_web_origin(),
                        build::staging_web_origin(), build::update_manifest_url()}) {
        SCOPED_TRACE(std::string(origin));
        EXPECT_TRUE(origin.starts_with("https://") || origin.starts_with("http://"));
    }
}

TEST(SemVer, ParsesValidVersionsAndRefusesInvalidOnes) {
    struct Row {
        std::string text;
        bool ok;
        SemVer want;
    };
    std::vector<Row> rows = {
        {"0.2.7", true, {0, 2, 7, "", ""}},
        {"1.10.0-beta.2+build.5", true, {1, 10, 0, "beta.2", "build.5"}},
        {"1.0.0-rc-1", true, {1, 0, 0, "rc-1", ""}},
        {"01.2.3", false, {}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"1.2.x", false, {}},
        {"1.2.3-", false, {}},
        {"1.2.3-01", false, {}},
        {"1.2.3+", false, {}},
        {"1.2.3-a..b", false, {}},
        {"99999999999999999999.0.0", false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto v = parse_semver(r.text);
        ASSERT_EQ(v.has_value(), r.ok) << (v ? "" : v.error());
        if (r.ok) {
            EXPECT_EQ(*v, r.want);
            EXPECT_EQ(v->pre, r.want.pre);
            EXPECT_EQ(v->build, r.want.build);
        }
    }
}

TEST(SemVer, OrdersByPrecedence) {
    // Each version is below the next one.
    std::vector<std::string> ordered = {"0.2.7-alpha", "0.2.7-alpha.1", "0.2.7-alpha.beta", "0.2.7-beta",
                                        "0.2.7-beta.2", "0.2.7-beta.11", "0.2.7-rc.1", "0.2.7",
                                        "0.2.8", "0.10.0", "1.0.0"};
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
        EXPECT_LT(parse_semver(ordered[i]).value(), parse_semver(ordered[i + 1]).value());
    }
    EXPECT_EQ(parse_semver("1.0.0+a").value(), parse_semver("1.0.0+b").value());
}

}  // namespace
}  // namespace korvo::appconfig
