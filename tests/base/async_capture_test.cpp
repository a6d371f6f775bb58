#include "base/async.hpp"

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace korvo::async {
namespace {

TEST(Async, BlockingReleasesWhatTheFunctionCapturedExactlyOnce) {
    Runtime rt(2);
    auto shared = std::make_shared<int>(7);
    std::promise<long> after;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                auto fn = [shared] { return *shared; };
                auto r = co_await blocking(std::move(fn));
                EXPECT_EQ(r, 7);
            }
            after.set_value(shared.use_count());
        },
        asio::detached);
    EXPECT_GE(after.get_future().get(), 1);
    // A pool thread drops its copy of the function just after handing the result over; then
    // only the test's own reference remains (a double release would leave fewer, or crash).
    for (int i = 0; i < 500 && shared.use_count() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace korvo::async
