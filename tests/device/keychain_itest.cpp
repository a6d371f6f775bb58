// The keychain against a real Secret Service (gnome-keyring in a private session bus, started by
// keyring.sh) and against a bus address that nobody answers.

#include <gtest/gtest.h>

#include "link/credentials.hpp"
#include "link/device.hpp"
#include "support/secrets.hpp"

namespace korvo::credentials {
namespace {

std::optional<std::string> raw_lookup(const std::string& service, const std::string& account) {
    return testing::secret_with({{"service", service}, {"account", account}});
}

TEST(KeychainWithService, SavesReplacesLoadsAndForgetsOneItemPerAccount) {
    Keychain keychain;
    const std::string a = "http://127.0.0.1:9#42", b = "http://127.0.0.1:9#7";
    keychain.forget(a);
    keychain.forget(b);  // forgetting a missing item is silent
    EXPECT_EQ(keychain.load(a), std::nullopt);

    ASSERT_TRUE(keychain.save(a, "first").has_value());
    ASSERT_TRUE(keychain.save(b, "other").has_value());
    ASSERT_TRUE(keychain.save(a, "second").has_value());
    EXPECT_EQ(keychain.load(a), "second");
    EXPECT_EQ(keychain.load(b), "other");
    EXPECT_EQ(raw_lookup("korvo-desktop", a), "second");
    EXPECT_EQ(raw_lookup("korvo-desktop", "http://127.0.0.1:9#4"), std::nullopt);

    keychain.forget(a);
    EXPECT_EQ(keychain.load(a), std::nullopt);
    EXPECT_EQ(keychain.load(b), "other");
    keychain.forget(b);
}

TEST(KeychainWithService, HoldsTheDeviceCredentialUnderTheOriginAndUserId) {
    Keychain keychain;
    ASSERT_TRUE(device::save(keychain, "https://api.example/", 42, {"dev-1", "tok-1"}).has_value());
    EXPECT_EQ(raw_lookup("korvo-desktop", "https://api.example#42"),
              R"({"device_id":"dev-1","device_token":"tok-1"})");
    EXPECT_EQ(device::load(keychain, "https://api.example", 42),
              (device::DeviceCredential{"dev-1", "tok-1"}));
    EXPECT_EQ(device::load(keychain, "https://api.example", 43), std::nullopt);
    device::forget(keychain, "https://api.example///", 42);
    EXPECT_EQ(device::load(keychain, "https://api.example", 42), std::nullopt);
}

TEST(KeychainWithoutService, LoadGivesNothingAndSaveGivesTheLibrarysError) {
    Keychain keychain;
    EXPECT_EQ(keychain.load("http://x#1"), std::nullopt);
    auto saved = keychain.save("http://x#1", "secret-value");
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(saved.error().find("secret-value"), std::string::npos);
    keychain.forget("http://x#1");  // ignored
}

}  // namespace
}  // namespace korvo::credentials
