#include "base/async.hpp"

#include <future>
#include <memory>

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
    // Only the test's own reference and the coroutine's capture of it (by reference) remain.
    EXPECT_EQ(after.get_future().get(), 1);
}

}  // namespace
}  // namespace korvo::async
