#include "preview/tunnel.hpp"

#include <gtest/gtest.h>

namespace korvo::tunnel {
namespace {

TEST(TunnelUrl, AppendsTheFormEncodedTargetToTheTunnelPath) {
    struct Row {
        const char* base;
        const char* target;
        const char* url;
    };
    const Row rows[] = {
        {"wss://api.example/api/v1", "db:80", "wss://api.example/api/v1/local-runtime/tunnel?target=db%3A80"},
        {"ws://127.0.0.1:9/api/v1", "a b/c?d&e", "ws://127.0.0.1:9/api/v1/local-runtime/tunnel?target=a+b%2Fc%3Fd%26e"},
        {"ws://h/api/v1", "", "ws://h/api/v1/local-runtime/tunnel?target="},
        {"ws://h/api/v1", "x*-._~", "ws://h/api/v1/local-runtime/tunnel?target=x*-._%7E"},
        {"ws://h/api/v1", "\xC3\xA9", "ws://h/api/v1/local-runtime/tunnel?target=%C3%A9"},
        // A base that is not a URL is returned as formatted, without a query.
        {"ws://[bad/api/v1", "db:80", "ws://[bad/api/v1/local-runtime/tunnel"},
    };
    for (const auto& r : rows) EXPECT_EQ(tunnel_url(r.base, r.target), r.url) << r.target;
}

TEST(TunnelTable, IsWrittenWithTwoSpacesAndNoFinalLineBreak) {
    EXPECT_EQ(serialise({}), "{}");
    EXPECT_EQ(serialise({{"db:80", 4000}}), "{\n  \"db:80\": 4000\n}");
    EXPECT_EQ(serialise({{"a", 1}, {"b\"q", 65535}}), "{\n  \"a\": 1,\n  \"b\\\"q\": 65535\n}");
}

TEST(TunnelTable, ReadsOnlyAnObjectOfPortNumbers) {
    EXPECT_EQ(parse("{\"db:80\": 4000, \"\": 1}"), (Table{{"db:80", 4000}, {"", 1}}));
    EXPECT_EQ(parse("  {}  "), Table{});
    EXPECT_EQ(parse(serialise({{"x", 7}, {"y", 8}})), (Table{{"x", 7}, {"y", 8}}));
    // One bad value spoils the whole table.
    for (const char* bad : {"{\"a\": 70000}", "{\"a\": 1, \"b\": \"80\"}", "{\"a\": -1}",
                            "{\"a\": 80.0}", "{\"a\": null}", "[80]", "80", "{", "{} x", ""}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace korvo::tunnel
