// The update check and the background watch against the test platform's manifest route.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "link/hub.hpp"
#include "support/platform.hpp"
#include "support/recorder.hpp"
#include "support/sockets.hpp"
#include "update/kit.hpp"
#include "update/update.hpp"

namespace korvo::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::kManifest;


// What the check emitted, in order.
struct Emitted {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload text

    Emit sink() {
        return [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, json::dump(payload));
        };
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

std::string manifest(std::string_view version, std::optional<std::string> notes,
                     bool with_platform = true) {
    nlohmann::json m{{"version", version},
                     {"pub_date", "2025-03-01T10:00:00Z"},
                     {"platforms", nlohmann::json::object()}};
    if (notes) m["notes"] = *notes;
    if (with_platform)
        m["platforms"][platform_key()] = {{"url", "https://dl.example/k.tar.gz"},
                                          {"signature", base64::encode("sig")}};
    return m.dump();
}

class Check : public ::testing::Test {
  protected:
    testing::Platform platform;
    Emitted emitted;

    Config config() const {
        return {.manifest_url = platform.origin() + std::string(kManifest),
                .pubkey = {},
                .version = "0.2.7",
                .platform = platform_key(),
                .require_signed_version = true};
    }
    void serve(HttpResponse response) {
        platform.route(std::string(kManifest), [response](const HttpRequest&) { return response; });
    }
};

TEST_F(Check, ReportsOnlyANewerVersionAndEmitsTheResult) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string payload;  // the event's and the answer's JSON text
    };
    const std::vector<Case> cases = {
        {"the running version", manifest("0.2.7", "- 修复"), "null"},
        {"an older version", manifest("0.2.6", "- old"), "null"},
        {"the running version with build metadata", manifest("0.2.7+linux.5", std::nullopt),
         "null"},
        {"a pre-release of the running version", manifest("0.2.7-rc.1", std::nullopt), "null"},
        {"a newer patch", manifest("0.2.8", "  - 修复托盘  \r\n\r\n  - 新增预览\n"),
         R"({"notes":["- 修复托盘","- 新增预览"],"version":"0.2.8"})"},
        {"a newer major without notes", manifest("1.0.0", std::nullopt),
         R"({"notes":[],"version":"1.0.0"})"},
        {"a pre-release of a newer version", manifest("0.3.0-beta.2", "b"),
         R"({"notes":["b"],"version":"0.3.0-beta.2"})"},
        {"an older version without this platform", manifest("0.1.0", "x", false), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({.status = 200, .content_type = "application/json", .body = c.manifest});
        auto before = emitted.all().size();
        auto r = check(config(), emitted.sink());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json::dump(payload(*r)), c.payload);
        auto events = emitted.all();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().first, "desktop://update");
        EXPECT_EQ(events.back().second, c.payload);
    }
    // A fresh request for every check: nothing is cached.
    EXPECT_EQ(platform.http_requests(kManifest).size(), cases.size());
}

TEST_F(Check, FailuresAnswerAnErrorAndEmitNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Config()> config;
        std::string error;  // owns its text: some are made for the case
    };
    auto with = [this](HttpResponse r) { return [this, r] { serve(r); }; };
    auto default_config = [this] { return config(); };
    const std::vector<Case> cases = {
        {"malformed JSON", with({.status = 200, .body = "{\"version\":"}), default_config,
         "不是合法的 JSON"},
        {"a version that is not semantic", with({.status = 200, .body = manifest("1.0", "x")}),
         default_config, "\"1.0\""},
        {"a newer version without this platform",
         with({.status = 200, .body = manifest("0.3.0", "x", false)}), default_config,
         platform_key()},
        {"server error", with({.status = 500, .body = manifest("0.3.0", "x")}), default_config,
         "HTTP 500"},
        {"not found", with({.status = 404, .body = "missing"}), default_config, "HTTP 404"},
        {"a redirect without a place", with({.status = 302, .body = manifest("0.3.0", "x")}),
         default_config, "HTTP 302"},
        {"nobody listening", [] {},
         [this] {
             auto c = config();
             c.manifest_url =
                 fmt::format("http://127.0.0.1:{}/desktop/latest.json", testing::unused_port());
             return c;
         },
         "更新清单下载失败"},
        {"an address that does not parse", [] {},
         [this] {
             auto c = config();
             c.manifest_url = "http://[::1/desktop/latest.json";
             return c;
         },
         "更新清单下载失败"},
        {"a scheme other than HTTP", [] {},
         [this] {
             auto c = config();
             c.manifest_url = "file:///etc/passwd";
             return c;
         },
         "更新清单下载失败"},
        {"a manifest far too long",
         with({.status = 200, .body = std::string(2 << 20, ' ') + manifest("0.3.0", "x")}),
         default_config, "上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto r = check(c.config(), emitted.sink());
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
    EXPECT_TRUE(emitted.all().empty());
}

TEST_F(Check, AFailingEventSinkDoesNotChangeTheAnswer) {
    serve({.status = 200, .body = manifest("0.3.0", "n")});
    auto r = check(config(), [](std::string_view, const nlohmann::json&) {
        throw std::runtime_error("no window");
    });
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "0.3.0");
}

// The watch against a manifest that first fails and then announces a version, with the hour
// shortened: warnings carry the check's own error text, every successful check emits, and the
// next check waits its full interval after the end of the last one.
TEST_F(Check, WatchWarnsOnFailuresAndEmitsEveryCheckAfterItsInterval) {
    constexpr auto kFirst = 150ms, kEvery = 100ms, kAnswerTime = 250ms;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // guarded by mutex
    std::atomic<bool> watching{false};
    platform.route(std::string(kManifest), [&](const HttpRequest&) {
        std::size_t n = 0;
        if (watching) {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            n = arrivals.size();
        }
        if (n == 0 || n <= 2) return HttpResponse{.status = 503, .body = "busy"};
        std::this_thread::sleep_for(kAnswerTime);
        return HttpResponse{.status = 200, .body = manifest("0.3.0", "- 新")};
    });
    // The text that the command answers for the same failure.
    auto failed = check(config(), {});
    ASSERT_FALSE(failed);
    const std::string expected_error = failed.error();

    auto events = std::make_shared<testing::RecordingEvents>();
    auto hub = std::make_shared<state::Hub>(events, nlohmann::json::object(), "/", nullptr);
    async::Runtime runtime;
    watching = true;
    auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(runtime.executor(),
                          watch(config(), emitted.sink(), hub, {.first = kFirst, .every = kEvery}),
                          boost::asio::detached);
    for (int i = 0; i < 1200 && emitted.all().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    runtime.stop();

    auto warnings = events->named("desktop://activity");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.payload["level"], "warn");
        EXPECT_EQ(w.payload["method"], "update_check");
        EXPECT_EQ(w.payload["detail"], state::clip_detail(expected_error));
    }
    auto got = emitted.all();
    ASSERT_GE(got.size(), 2u);
    for (const auto& [name, text] : got) {
        EXPECT_EQ(name, "desktop://update");
        EXPECT_EQ(text, R"({"notes":["- 新"],"version":"0.3.0"})");
    }

    // Lower bounds only, which no load can break: the first check comes after the first wait,
    // and each later one at least an interval after the previous check ended (the successful
    // answers take kAnswerTime, so a fixed grid would come sooner).
    std::lock_guard lock(mutex);
    ASSERT_GE(arrivals.size(), 4u);
    EXPECT_GE(arrivals[0] - started, kFirst);
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        auto answer = i >= 3 ? kAnswerTime : 0ms;
        EXPECT_GE(arrivals[i] - arrivals[i - 1], answer + kEvery) << "check " << i;
    }
}

}  // namespace
}  // namespace korvo::update
