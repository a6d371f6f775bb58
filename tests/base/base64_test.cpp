#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace korvo::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= all.size(); n += 1) {
        auto part = all.substr(0, n);
        auto back = decode(encode(part));
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, part);
    }
    EXPECT_EQ(encode("foob"), "Zm9vYg==");
    EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
}

TEST(Base64, DecodingRequiresCanonicalForm) {
    const char* bad[] = {"Zm9vYg",   "Zm9vYg=",  "Zm9vYmE", "Zm9vY===", "Zm9v YmE=",
                         "Zm9vYh==", "Zm9vYmF=", "Z",       "Zm9v_-==", "===="};
    for (const char* b : bad) EXPECT_FALSE(decode(b).has_value()) << b;
    EXPECT_EQ(decode("Zm9v!mE=").error(), "Invalid symbol 33, offset 4.");
    EXPECT_EQ(*decode(""), "");
}

}  // namespace
}  // namespace korvo::base64
