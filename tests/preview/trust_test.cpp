#include "preview/trust.hpp"

#include <gtest/gtest.h>

#include "preview/previewtls.hpp"
#include "support/tempdir.hpp"
#include "preview/fakes.hpp"

namespace korvo::trust {
namespace {

using testing::FakeConsents;
using testing::FakeDesk;

// A real certificate's bytes and PEM, issued once for all tests here.
const previewtls::Issued& issued() {
    static const previewtls::Issued value = [] {
        testing::TempDir dir;
        return *previewtls::load_or_issue(dir.path(), std::chrono::system_clock::now());
    }();
    return value;
}

std::string der() { return *issued().cert(); }

TEST(Fingerprint, IsTheLowerCaseHexOfSha256) {
    EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One ensure() from a given state of the keyring and the desk.
TEST(Trust, EnsureAsksOnlyWithoutARecordedConsentAndTellsTheWebviews) {
    struct Case {
        const char* name;
        bool recorded;
        bool consent;
        std::string lookup_error, record_error, allow_error;
        bool forgetful;
        std::string result;  // empty: success
        std::size_t asks, records, allows;
    } cases[] = {
        {"first use, consented", false, true, "", "", "", false, "", 1, 1, 1},
        {"first use, declined", false, false, "", "", "", false, "TRUST_DECLINED", 1, 0, 0},
        {"consent of an earlier run", true, false, "", "", "", false, "", 0, 0, 1},
        {"keyring cannot be asked", false, true, "no bus", "", "", false, "本机预览证书放不进钥匙串: no bus", 0, 0, 0},
        {"keyring refuses the consent", false, true, "", "locked", "", false, "本机预览证书放不进钥匙串: locked", 1, 0, 0},
        {"webviews refuse the certificate", false, true, "", "", "bad PEM", false, "信任本机预览证书失败: bad PEM", 1, 1, 0},
        {"consent kept but never found", false, true, "", "", "", true, "已经信任了本机预览证书, 系统仍不认它", 1, 1, 1},
    };
    for (const auto& c : cases) {
        auto desk = std::make_shared<FakeDesk>();
        auto consents = std::make_shared<FakeConsents>();
        desk->consent = c.consent;
        desk->allow_error = c.allow_error;
        if (c.recorded) consents->kept.insert(fingerprint(der()));
        consents->lookup_error = c.lookup_error;
        consents->record_error = c.record_error;
        consents->forgetful = c.forgetful;
        Trust trust(desk, consents);
        auto got = trust.ensure(der());
        if (c.result.empty()) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_TRUE(trust.trusted(der())) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.result) << c.name;
            EXPECT_FALSE(trust.trusted(der())) << c.name;
        }
        EXPECT_EQ(desk->asks(), c.asks) << c.name;
        if (c.asks) {
            EXPECT_EQ(desk->asked[0], fingerprint(der())) << c.name;
        }
        EXPECT_EQ(consents->records, static_cast<int>(c.records)) << c.name;
        EXPECT_EQ(desk->allows(), c.allows) << c.name;
        if (c.allows) {
            EXPECT_EQ(desk->allowed[0], issued().cert_pem) << c.name;
        }
    }
}

TEST(Trust, ATrustedCertificateChangesNothingAndAForgottenConsentIsAskedAgain) {
    auto desk = std::make_shared<FakeDesk>();
    auto consents = std::make_shared<FakeConsents>();
    Trust trust(desk, consents);
    ASSERT_TRUE(trust.ensure(der()).has_value());
    ASSERT_TRUE(trust.ensure(der()).has_value());
    EXPECT_EQ(desk->asks(), 1u);
    EXPECT_EQ(desk->allows(), 1u);
    EXPECT_EQ(consents->records, 1);

    consents->kept.clear();
    EXPECT_FALSE(trust.trusted(der()));
    ASSERT_TRUE(trust.ensure(der()).has_value());
    EXPECT_EQ(desk->asks(), 2u);
}

TEST(Trust, BytesThatAreNoCertificateAreRefusedBeforeAnythingHappens) {
    auto desk = std::make_shared<FakeDesk>();
    auto consents = std::make_shared<FakeConsents>();
    Trust trust(desk, consents);
    auto got = trust.ensure("not DER at all");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("asn1"), std::string::npos) << got.error();
    EXPECT_EQ(desk->asks(), 0u);
    EXPECT_EQ(consents->records, 0);
}

TEST(Trust, AllowRecordedTellsTheWebviewsOnlyAboutARecordedConsent) {
    auto desk = std::make_shared<FakeDesk>();
    auto consents = std::make_shared<FakeConsents>();
    Trust trust(desk, consents);
    trust.allow_recorded(der());
    EXPECT_EQ(desk->allows(), 0u);
    consents->kept.insert(fingerprint(der()));
    trust.allow_recorded(der());
    EXPECT_EQ(desk->allows(), 1u);
    EXPECT_EQ(desk->asks(), 0u);
    EXPECT_TRUE(trust.trusted(der()));
    // Nothing more is needed at the first embed.
    ASSERT_TRUE(trust.ensure(der()).has_value());
    EXPECT_EQ(desk->allows(), 1u);
}

}  // namespace
}  // namespace korvo::trust
