#include "link/rpc.hpp"

#include <gtest/gtest.h>

namespace korvo::rpc {
namespace {

using nlohmann::json;

// `levels` arrays nested around `inner`.
std::string nested(int levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The frame object itself is one level, so its "params" may nest kMaxDepth - 1 levels more.
TEST(RpcParse, RefusesFramesNestedDeeperThanTheLimitWhereverTheBracketsStand) {
    const std::string deep_text(2 * kMaxDepth, '[');
    struct Row {
        const char* what;
        std::string text;
        bool parsed;
    } rows[] = {
        {"nested up to the limit",
         R"({"t":"rpc","id":1,"params":)" + nested(kMaxDepth - 1, "7") + "}", true},
        {"empty arrays nested up to the limit",
         R"({"t":"rpc","id":1,"params":)" + nested(kMaxDepth - 1, "") + "}", true},
        {"one level deeper",
         R"({"t":"rpc","id":1,"params":)" + nested(kMaxDepth, "7") + "}", false},
        {"one level deeper in the id",
         R"({"t":"rpc","id":)" + nested(kMaxDepth, "") + "}", false},
        {"brackets inside a string",
         R"({"t":"rpc","id":")" + deep_text + R"("})", true},
        {"brackets after an escaped quote, still inside the string",
         R"({"t":"rpc","id":"\")" + deep_text + R"("})", true},
        {"too deep after a string that ends in an escaped backslash",
         R"({"t":"rpc","id":"a\\","params":)" + nested(kMaxDepth, "") + "}", false},
        {"too deep inside an object key's value",
         R"({"t":"rpc","params":{"a":)" + nested(kMaxDepth - 1, "{}") + "}}", false},
    };
    for (const auto& r : rows) {
        auto req = parse(r.text);
        EXPECT_EQ(req.has_value(), r.parsed) << r.what;
        if (req && r.parsed) {
            // What was parsed is the frame as sent: a string id keeps its brackets.
            EXPECT_EQ(json::parse(r.text)["id"], req->id) << r.what;
        }
    }
}

TEST(RpcParse, ReadsOnlyRpcFramesAndDefaultsWhatIsMissing) {
    struct Row {
        const char* text;
        bool parsed;
        json id;
        std::string method;
        json params;
    } rows[] = {
        {R"({"t":"rpc","id":"a","method":"info","params":{"x":1}})", true, "a", "info", {{"x", 1}}},
        {R"({"t":"rpc"})", true, nullptr, "", nullptr},
        {R"({"t":"rpc","id":[1],"method":5})", true, json::array({1}), "", nullptr},
        {R"({"t":"ping"})", false, nullptr, "", nullptr},
        {R"({"t":"rpc","id":1)", false, nullptr, "", nullptr},
        {R"(["rpc"])", false, nullptr, "", nullptr},
        {"", false, nullptr, "", nullptr},
    };
    for (const auto& r : rows) {
        auto req = parse(r.text);
        ASSERT_EQ(req.has_value(), r.parsed) << r.text;
        if (!req) continue;
        EXPECT_EQ(req->id, r.id) << r.text;
        EXPECT_EQ(req->method, r.method) << r.text;
        EXPECT_EQ(req->params, r.params) << r.text;
    }
}

}  // namespace
}  // namespace korvo::rpc
