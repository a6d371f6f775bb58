#include "base/json.hpp"

#include <gtest/gtest.h>

namespace korvo::json {
namespace {

TEST(Json, FramesAreCompactSortedAndNeverThrowOnBadUtf8) {
    Value v = {{"b", 1}, {"a", std::string("x\xFFy")}};
    EXPECT_EQ(dump(v), "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
    Record r;
    r["z"] = 1;
    r["a"] = 2;
    EXPECT_EQ(dump(r), "{\"z\":1,\"a\":2}");
    EXPECT_EQ(dump_pretty(r), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Json, KeepTailCutsTheStartSoThatTheWrittenTextFitsItsBudget) {
    struct Row {
        const char* what;
        std::string text;
        std::size_t budget;
        std::string kept;
    };
    const Row rows[] = {
        {"fits", "abc", 3, "abc"},
        {"plain", "abcdef", 4, "cdef"},
        {"short escapes take two", "ab\n\"c", 5, "\n\"c"},
        {"control bytes take six", std::string("a\x01" "b", 3), 7, std::string("\x01" "b", 2)},
        {"an escape that would not fit whole goes", std::string("\x01" "bc", 3), 6, "bc"},
        {"characters stay whole", "\u20AC\u20AC\u20AC", 7, "\u20AC\u20AC"},
        {"four-byte characters too", "\U0001F600x", 4, "x"},
        {"nothing fits", "abc", 0, ""},
    };
    for (const auto& row : rows) {
        std::string text = row.text;
        const std::size_t cut = keep_tail(text, row.budget);
        EXPECT_EQ(text, row.kept) << row.what;
        EXPECT_EQ(cut, row.text.size() - row.kept.size()) << row.what;
        // The budget is that of the text's JSON form without its quotes.
        EXPECT_LE(dump(Value(text)).size() - 2, row.budget) << row.what;
    }
    // A large text keeps exactly as much of its end as fits.
    std::string big(3u << 20, 'x');
    big += "end";
    EXPECT_EQ(keep_tail(big, 1u << 20), (3u << 20) + 3 - (1u << 20));
    EXPECT_EQ(big.size(), 1u << 20);
    EXPECT_TRUE(big.ends_with("xend"));
}

TEST(Json, DuplicateKeysAreRefusedAtAnyDepth) {
    EXPECT_EQ(parse_unique("{\"a\":1,\"a\":2}").error(), "duplicate field `a`");
    EXPECT_EQ(parse_unique("{\"o\":{\"k\":1,\"k\":1}}").error(), "duplicate field `k`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_unique("[{\"a\":1},{\"a\":2}]").has_value());
    EXPECT_TRUE(parse_unique_record(" {\"b\":1,\"a\":{\"b\":2}} \n").has_value());
    EXPECT_EQ(parse_unique_record("{\"b\":1,\"a\":2}")->begin().key(), "b");
    // The plain reader keeps the last one.
    EXPECT_EQ((*parse("{\"a\":1,\"a\":2}"))["a"], 2);
    EXPECT_FALSE(parse("{} x").has_value());
    EXPECT_FALSE(parse("").has_value());
}

TEST(Json, OnlyNonNegativeIntegersFitU64) {
    struct Row {
        const char* text;
        bool fits;
    };
    const Row rows[] = {{"0", true},        {"18446744073709551615", true},
                        {"-1", false},      {"12.0", false},
                        {"12.5", false},    {"\"12\"", false},
                        {"null", false},    {"true", false},
                        {"9223372036854775808", true}};
    for (const auto& r : rows) EXPECT_EQ(fits_u64(*parse(r.text)), r.fits) << r.text;
    EXPECT_EQ(as_u64(*parse("18446744073709551615")), 18446744073709551615ull);
    EXPECT_EQ(as_u64(*parse("-3")), std::nullopt);
}

}  // namespace
}  // namespace korvo::json
