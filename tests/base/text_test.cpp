#include "base/text.hpp"

#include <gtest/gtest.h>

namespace korvo::text {
namespace {

TEST(Text, LossyReplacesEachMaximalInvalidSubpart) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        // Surrogates and overlong forms are invalid byte by byte.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(lossy(r.in), r.out) << r.in;
        EXPECT_TRUE(valid(lossy(r.in)));
        EXPECT_EQ(valid(r.in), r.in == r.out);
    }
}

TEST(Text, TrimsAndSplitsAtUnicodeWhiteSpace) {
    // U+3000 ideographic space and U+00A0 no-break space count; U+200B zero width does not.
    EXPECT_EQ(trim("\xE3\x80\x80 \t a b \n\xC2\xA0"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
    auto words = split_ws(" 12 \r\n 34\xE2\x80\x83x  ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "12");
    EXPECT_EQ(words[1], "34");
    EXPECT_EQ(words[2], "x");
    EXPECT_TRUE(split_ws("").empty());
}

TEST(Text, CountsAndTakesScalarValues) {
    EXPECT_EQ(count_scalars("我的电脑"), 4u);
    EXPECT_EQ(count_scalars("a\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(take_scalars("我的电脑", 2), "我的");
    EXPECT_EQ(take_scalars("ab", 5), "ab");
}

}  // namespace
}  // namespace korvo::text
