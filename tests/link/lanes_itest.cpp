// Platform requests and the program's own work share the blocking pool's machinery but not its
// threads: however many requests block, the program's own work never waits behind them, and a
// request that finds no thread fails with a text instead of ending the program.

#include "link/rpc.hpp"
#include "serve/router.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "support/recorder.hpp"
#include "support/rerun.hpp"
#include "support/tempdir.hpp"

namespace korvo::rpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingEvents;
using testing::TempDir;

// Requests whose handler blocks until the test lets them go, with the replies the outgoing queue
// receives.
struct Lanes : ::testing::Test {
    TempDir dir;
    async::Runtime runtime;
    std::shared_ptr<state::Hub> hub = std::make_shared<state::Hub>(
        std::make_shared<RecordingEvents>(), json::object(), dir / "ws", nullptr);
    std::shared_ptr<Outbox> out = std::make_shared<Outbox>(runtime.executor());

    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;                  // guarded by mutex
    bool go = false;                  // guarded by mutex
    std::vector<json> replies;        // guarded by mutex

    std::future<void> reader;  // takes the replies until the queue closes

    Lanes() {
        reader = asio::co_spawn(
            runtime.executor(),
            [this]() -> asio::awaitable<void> {
                while (auto frame = co_await out->next()) {
                    std::lock_guard lock(mutex);
                    replies.push_back(json::parse(*frame));
                    changed.notify_all();
                }
            },
            asio::use_future);
    }

    ~Lanes() override {
        release();
        // Every request is answered before the handler's captures go away.
        EXPECT_TRUE(until([&] { return replies.size() == static_cast<std::size_t>(sent); }, 60s))
            << replies.size() << " of " << sent << " replies";
        out->close();
        // The reader is inside the queue until it sees the close: the queue must outlive it.
        reader.wait();
    }

    Context context() {
        return Context{
            .hub = hub,
            .handle = [this](const std::string& method, const json&,
                             const std::filesystem::path&) -> Reply {
                if (method == "info") return json{{"quick", true}};
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
                return json::object();
            },
            .quick = never_blocks,
            .tunnels = nullptr,
            .root = dir / "ws",
            .tasks = runtime.executor(),
        };
    }

    void send(const Context& ctx, int n) {
        auto shared = std::make_shared<const Context>(ctx);
        for (int i = 0; i < n; ++i)
            intake(fmt::format(R"({{"t":"rpc","id":{},"method":"slow"}})", sent++), shared, out);
    }

    template <class Pred>
    bool until(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    void release() {
        std::lock_guard lock(mutex);
        go = true;
        changed.notify_all();
    }

    // Own work as the program's tasks start it: a blocking call awaited on the runtime.
    std::future<Result<int>> own_work() {
        auto done = std::make_shared<std::promise<Result<int>>>();
        auto got = done->get_future();
        asio::co_spawn(
            runtime.executor(),
            [done]() -> asio::awaitable<void> {
                auto fn = [] { return 7; };
                auto r = co_await async::blocking(std::move(fn));
                done->set_value(std::move(r));
            },
            asio::detached);
        return got;
    }

    int sent = 0;
};

TEST_F(Lanes, OwnWorkRunsWhileEveryRequestThreadIsBusyAndRequestsBeyondTheCapWait) {
    const auto ctx = context();
    const int cap = static_cast<int>(async::kRequestThreads);
    send(ctx, cap);
    ASSERT_TRUE(until([&] { return started == cap; }, 120s)) << started << " of " << cap << " started";
    // One more request has no thread to run on until one of the others is done.
    send(ctx, 1);

    auto own = own_work();
    const bool ran = own.wait_for(30s) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(started, cap) << "a request ran beyond the lane's cap";
    }
    release();
    ASSERT_TRUE(ran) << "the program's own work waited behind platform requests";
    EXPECT_EQ(own.get(), 7);
    EXPECT_TRUE(until([&] { return started == cap + 1; }, 60s)) << "the queued request never ran";
}

TEST_F(Lanes, RequestsThatNeverBlockAreAnsweredWhileEveryRequestThreadIsBusy) {
    const auto ctx = context();
    const int cap = static_cast<int>(async::kRequestThreads);
    send(ctx, cap);
    ASSERT_TRUE(until([&] { return started == cap; }, 120s)) << started << " of " << cap << " started";
    intake(R"({"t":"rpc","id":"quick","method":"info"})", std::make_shared<const Context>(ctx), out);
    ++sent;
    const bool answered = until(
        [&] {
            return std::any_of(replies.begin(), replies.end(),
                               [](const json& r) { return r["id"] == "quick"; });
        },
        30s);
    release();
    ASSERT_TRUE(answered) << "info waited behind the blocked requests";
    std::lock_guard lock(mutex);  // the released requests' replies are still arriving
    for (const auto& r : replies) {
        if (r["id"] == "quick") {
            EXPECT_EQ(r["result"], json({{"quick", true}}));
        }
    }
}

TEST_F(Lanes, ARequestThatFindsNoThreadFailsWithATextAndTheProgramGoesOn) {
    // As a user that may own only a few more tasks, as a busy build leaves a user at the limit.
    KORVO_RERUN(testing::Isolation::Plain, "the run under a task limit");
    if (auto limited = testing::limit_tasks(6); !limited) GTEST_SKIP() << limited.error();
    // Own work first: its thread then stays for a while, idle, to serve the check at the end.
    auto first = own_work();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(first.get(), 7);
    const auto ctx = context();
    send(ctx, 12);
    // Every request is either running or answered: none is left without a thread or a reply.
    ASSERT_TRUE(until([&] { return started + static_cast<int>(replies.size()) == 12; }, 60s))
        << started << " started, " << replies.size() << " answered";
    {
        std::lock_guard lock(mutex);
        ASSERT_GT(started, 0);
        ASSERT_FALSE(replies.empty()) << "the task limit was never reached; nothing is shown";
        for (const auto& r : replies) {
            EXPECT_EQ(r["ok"], false) << r.dump();
            EXPECT_THAT(r["error"].get<std::string>(), ::testing::HasSubstr("no thread")) << r.dump();
        }
    }
    release();
    ASSERT_TRUE(until([&] { return replies.size() == 12; }, 60s));
    // Once threads are free again, requests and own work run as before.
    send(ctx, 1);
    ASSERT_TRUE(until([&] { return replies.size() == 13; }, 60s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(replies.back()["ok"], true) << replies.back().dump();
    }
    auto own = own_work();
    ASSERT_EQ(own.wait_for(30s), std::future_status::ready);
    const auto got = own.get();
    EXPECT_EQ(got, 7) << (got ? "" : got.error());
}

}  // namespace
}  // namespace korvo::rpc
