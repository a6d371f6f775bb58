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
