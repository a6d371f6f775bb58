// Desktop notifications against a notification service on the private session bus: the caller
// never waits for the service, even one that holds its answer.

#include "app/notice.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tests/app/buspeer.hpp"
#include "tests/ui/harness.hpp"

namespace korvo::testing {
namespace {

bool ready(const std::future<Result<void>>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(Notifications, ReturnBeforeAServiceThatHoldsItsAnswerAndArriveWithTheApplicationsNameAndIcon) {
    BusPeer peer;
    peer.serve_notifications(/*hold=*/true);
    Shell shell;
    const auto& context = shell.app().context();

    std::promise<Result<void>> first, second;
    auto first_done = first.get_future(), second_done = second.get_future();
    notice::desktop_notify(shell.app(), "构建完成", "shop 已经部署好了",
                           [&](Result<void> r) { first.set_value(std::move(r)); });
    notice::desktop_notify(shell.app(), "第二条", "排在第一条后面", [&](Result<void> r) { second.set_value(std::move(r)); });

    // Both calls returned while the service holds the first notification unanswered; the
    // second waits its turn behind it.
    ASSERT_TRUE(Shell::pump_until([&] { return peer.held() == 1; }));
    Shell::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.notes().size(), 1u);
    EXPECT_FALSE(ready(first_done));
    EXPECT_FALSE(ready(second_done));

    peer.release();
    ASSERT_TRUE(Shell::pump_until([&] { return ready(first_done) && ready(second_done); }));
    auto r1 = first_done.get(), r2 = second_done.get();
    EXPECT_TRUE(r1.has_value()) << r1.error();
    EXPECT_TRUE(r2.has_value()) << r2.error();

    auto notes = peer.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].summary, "构建完成");
    EXPECT_EQ(notes[0].body, "shop 已经部署好了");
    EXPECT_EQ(notes[1].summary, "第二条");
    for (const auto& n : notes) {
        EXPECT_EQ(n.app_name, context.identifier);
        EXPECT_EQ(n.app_icon, context.identifier);
        EXPECT_EQ(n.desktop_entry, context.identifier);
        EXPECT_EQ(n.image_width, context.window_icon.width);
        EXPECT_EQ(n.image_height, context.window_icon.height);
    }
}

TEST(Notifications, WithoutAServiceTheFailureGoesOnlyToTheDeliveryCallback) {
    Shell shell;
    std::promise<Result<void>> done;
    auto delivered = done.get_future();
    notice::desktop_notify(shell.app(), "标题", "正文", [&](Result<void> r) { done.set_value(std::move(r)); });
    ASSERT_TRUE(Shell::pump_until([&] { return ready(delivered); }));
    EXPECT_FALSE(delivered.get().has_value());
    // Later notifications still go out (the queue was not left stuck).
    BusPeer peer;
    peer.serve_notifications(/*hold=*/false);
    std::promise<Result<void>> again;
    auto later = again.get_future();
    notice::desktop_notify(shell.app(), "又一条", "正文", [&](Result<void> r) { again.set_value(std::move(r)); });
    ASSERT_TRUE(Shell::pump_until([&] { return ready(later); }));
    auto r = later.get();
    EXPECT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(peer.notes().size(), 1u);
    EXPECT_EQ(peer.notes()[0].summary, "又一条");
}

}  // namespace
}  // namespace korvo::testing
