// The window shell's pure parts: argument decoding, the built-in page policy, single instance.

#include "ui/app.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <optional>
#include <variant>

#include "ui/dispatch.hpp"
#include "ui/instance.hpp"

#include <atomic>
#include <thread>

namespace korvo::ui {
namespace {

using nlohmann::json;

TEST(Args, DecodesCamelCaseKeysExactlyAndRejectsWrongTypes) {
    Args args("device_connect", json{{"userId", 7}, {"deviceId", "d1"}, {"ask", true}, {"patch", json::object()},
                                     {"big", 12.0}, {"neg", -1}, {"nothing", nullptr}});
    EXPECT_EQ(args.get<std::uint64_t>("userId").value(), 7u);
    EXPECT_EQ(args.get<std::string>("deviceId").value(), "d1");
    EXPECT_TRUE(args.get<bool>("ask").value());
    EXPECT_TRUE(args.get<Object>("patch").value().value.is_object());

    struct Row {
        std::string key;
        Result<json> got;
        std::string error;
    };
    auto as_json = [](auto r) -> Result<json> {
        if (!r) return fail(r.error());
        return json(nullptr);
    };
    std::vector<Row> rows = {
        {"user_id", as_json(args.get<std::uint64_t>("user_id")),
         "invalid args `user_id` for command `device_connect`: missing required key"},
        {"userid", as_json(args.get<std::uint64_t>("userid")),
         "invalid args `userid` for command `device_connect`: missing required key"},
        {"big", as_json(args.get<std::uint64_t>("big")),
         "invalid args `big` for command `device_connect`: expected an unsigned integer, found floating point `12`"},
        {"neg", as_json(args.get<std::uint64_t>("neg")),
         "invalid args `neg` for command `device_connect`: expected an unsigned integer, found integer `-1`"},
        {"userId", as_json(args.get<std::string>("userId")),
         "invalid args `userId` for command `device_connect`: expected a string, found integer `7`"},
        {"deviceId", as_json(args.get<bool>("deviceId")),
         "invalid args `deviceId` for command `device_connect`: expected a boolean, found string \"d1\""},
        {"nothing", as_json(args.get<std::string>("nothing")),
         "invalid args `nothing` for command `device_connect`: expected a string, found null"},
        {"ask", as_json(args.get<Object>("ask")),
         "invalid args `ask` for command `device_connect`: expected a map, found boolean `true`"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        ASSERT_FALSE(r.got.has_value());
        EXPECT_EQ(r.got.error(), r.error);
    }
}

TEST(Args, OptionalArgumentsAcceptAbsenceAndNullButNotAWrongType) {
    Args args("open_workspace", json{{"subdir", nullptr}, {"n", 3}});
    EXPECT_FALSE(args.maybe<std::string>("subdir").value().has_value());
    EXPECT_FALSE(args.maybe<std::string>("absent").value().has_value());
    auto wrong = args.maybe<std::string>("n");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "invalid args `n` for command `open_workspace`: expected a string, found integer `3`");
}

TEST(Args, ARequestBodyMustBeAnObjectOrNothing) {
    struct Row {
        std::string body;
        std::optional<json> values;  // nothing: refused
    };
    const Row rows[] = {
        {"", json::object()},
        {" {\"a\": [1]} \n", json{{"a", {1}}}},
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {"\"text\"", std::nullopt},
        {"{\"a\": 1", std::nullopt},
        {"{} {}", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto args = decode_args("settings_set", row.body);
        if (row.values) {
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(args->values(), *row.values);
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), "invalid args for command `settings_set`: expected a map");
        }
    }
}

TEST(PagePolicy, AddsHashSourcesToTheScriptSourcesAndKeepsOtherDirectives) {
    const std::string csp = "default-src 'self'; connect-src ipc: http://ipc.localhost";
    EXPECT_EQ(page_policy(csp, {"'sha256-abc='"}),
              "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self' 'sha256-abc='");
    EXPECT_EQ(page_policy("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'", {"'sha256-a='", "'nonce-b'"}),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-a=' 'nonce-b'");
    EXPECT_EQ(page_policy(csp, {}), csp);
}

TEST(Instance, ALaterLaunchHandsItsArgumentsToTheFirstAndIsToldToEnd) {
    std::string id = "korvo-test-instance-" + std::to_string(::getpid());
    auto first = Instance::acquire(id, {"korvo"});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(std::holds_alternative<Instance>(*first));
    std::vector<std::string> got;
    bool called = false;
    std::get<Instance>(*first).watch([&](std::vector<std::string> args, std::string cwd) {
        got = std::move(args);
        called = !cwd.empty();
    });

    auto second = Instance::acquire(id, {"korvo", "--flag"});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<Instance::Secondary>(*second));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!called && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(called);
    EXPECT_EQ(got, (std::vector<std::string>{"korvo", "--flag"}));
}

TEST(Instance, TheNameIsFreeAgainOnceTheHolderIsGone) {
    std::string id = "korvo-test-instance-free-" + std::to_string(::getpid());
    {
        auto first = Instance::acquire(id, {});
        ASSERT_TRUE(first.has_value() && std::holds_alternative<Instance>(*first));
    }
    auto again = Instance::acquire(id, {});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(std::holds_alternative<Instance>(*again));
}

}  // namespace
}  // namespace korvo::ui

namespace korvo::ui {
namespace {

TEST(Dispatch, OtherThreadsRunWorkOnTheMainLoopAndWaitForItsValue) {
    claim_main_thread();
    std::thread::id ran_on;
    std::atomic<int> got = 0;
    std::thread worker([&] {
        got = call([&] {
            ran_on = std::this_thread::get_id();
            return 42;
        });
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got == 0 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    worker.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // On the main thread itself the work runs inline.
    EXPECT_EQ(call([] { return 7; }), 7);
}

}  // namespace
}  // namespace korvo::ui
