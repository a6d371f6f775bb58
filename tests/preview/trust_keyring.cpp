// Consents in a real Secret Service (gnome-keyring in a private session bus, started by
// keyring.sh) and against a bus address that nobody answers.

#include <gtest/gtest.h>

#include "preview/fakes.hpp"
#include "preview/previewtls.hpp"
#include "preview/trust.hpp"
#include "support/secrets.hpp"
#include "support/tempdir.hpp"

namespace korvo::trust {
namespace {

using testing::FakeDesk;

std::optional<std::string> raw_lookup(const std::string& service, const std::string& fingerprint) {
    return testing::secret_with({{"service", service}, {"fingerprint", fingerprint}});
}

std::string fresh_der() {
    testing::TempDir dir;
    return *previewtls::load_or_issue(dir.path(), std::chrono::system_clock::now())->cert();
}

TEST(ConsentsWithService, AConsentIsOneItemFoundByServiceAndFingerprint) {
    Keyring keyring;
    const std::string fp = fingerprint(fresh_der()), other = fingerprint(fresh_der());
    EXPECT_EQ(keyring.recorded(fp), Result<bool>(false));
    ASSERT_TRUE(keyring.record(fp).has_value());
    ASSERT_TRUE(keyring.record(fp).has_value());  // recording twice keeps one item
    EXPECT_EQ(keyring.recorded(fp), Result<bool>(true));
    EXPECT_EQ(keyring.recorded(other), Result<bool>(false));
    EXPECT_EQ(raw_lookup("korvo-desktop-preview-trust", fp), fp);
    EXPECT_EQ(raw_lookup("korvo-desktop", fp), std::nullopt);
}

TEST(ConsentsWithService, ALaterRunFindsTheConsentAndAsksNothing) {
    const std::string der = fresh_der();
    auto desk = std::make_shared<FakeDesk>();
    ASSERT_TRUE(Trust(desk, std::make_shared<Keyring>()).ensure(der).has_value());
    EXPECT_EQ(desk->asks(), 1u);
    // A new run: a new Trust over the same keyring.
    auto later = std::make_shared<FakeDesk>();
    Trust next(later, std::make_shared<Keyring>());
    EXPECT_FALSE(next.trusted(der));  // its webviews have not been told yet
    ASSERT_TRUE(next.ensure(der).has_value());
    EXPECT_EQ(later->asks(), 0u);
    EXPECT_EQ(later->allows(), 1u);
    EXPECT_TRUE(next.trusted(der));
}

TEST(ConsentsWithService, ADeclineRecordsNothing) {
    const std::string der = fresh_der();
    auto desk = std::make_shared<FakeDesk>();
    desk->consent = false;
    auto got = Trust(desk, std::make_shared<Keyring>()).ensure(der);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "TRUST_DECLINED");
    EXPECT_EQ(raw_lookup("korvo-desktop-preview-trust", fingerprint(der)), std::nullopt);
}

TEST(ConsentsWithoutService, TheKeyringsErrorEndsTheTrustStepBeforeAnyQuestion) {
    Keyring keyring;
    const std::string der = fresh_der();
    auto looked = keyring.recorded(fingerprint(der));
    ASSERT_FALSE(looked.has_value());
    EXPECT_FALSE(looked.error().empty());
    auto kept = keyring.record(fingerprint(der));
    ASSERT_FALSE(kept.has_value());

    auto desk = std::make_shared<FakeDesk>();
    auto got = Trust(desk, std::make_shared<Keyring>()).ensure(der);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "本机预览证书放不进钥匙串: " + looked.error());
    EXPECT_EQ(desk->asks(), 0u);
    EXPECT_EQ(desk->allows(), 0u);
}

}  // namespace
}  // namespace korvo::trust
