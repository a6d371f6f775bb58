#include "serve/host.hpp"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "support/procscan.hpp"
#include "support/tempdir.hpp"

namespace korvo::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::TempDir;

// Runs the reaper on a runtime of its own and stops it cleanly: cancelled on its strand, and
// waited for, so that no reap on the blocking pool outlives the runtime.
class ReaperTask {
public:
    ReaperTask(std::shared_ptr<Host> host, reaper::Stopped stopped) : strand_(boost::asio::make_strand(rt_.context())) {
        boost::asio::co_spawn(strand_, reaper::run(std::move(host), std::move(stopped)),
                              boost::asio::bind_cancellation_slot(stop_.slot(), [finished = finished_](std::exception_ptr) {
                                  finished->set_value();
                              }));
    }
    ~ReaperTask() {
        boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
        done_.wait();
        // The spawn's own clean-up after the completion handler may still touch the signal and
        // the strand: let the strand drain once more before they go.
        auto barrier = std::make_shared<std::promise<void>>();
        auto drained = barrier->get_future();
        boost::asio::post(strand_, [barrier] { barrier->set_value(); });
        drained.wait();
        rt_.stop();
    }

private:
    async::Runtime rt_{2};
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::cancellation_signal stop_;
    // Shared with the completion handler, which may still be inside set_value() when the waiting
    // destructor goes on.
    std::shared_ptr<std::promise<void>> finished_ = std::make_shared<std::promise<void>>();
    std::future<void> done_ = finished_->get_future();
};

class HostTest : public ::testing::Test {
protected:
    HostTest() : host_(std::make_shared<Host>(runtime::Runtime(dir_ / "runtime"), dir_ / "bin")) {
        std::filesystem::create_directories(dir_ / "app" / "ws");
    }
    ~HostTest() override {
        host_->jobs->shutdown();
        EXPECT_TRUE(eventually([&] { return host_->jobs->idle(); }));
        EXPECT_TRUE(eventually([] { return testing::zombie_children() == 0; }));
    }
    json job(const std::string& id, const std::string& cmd) const {
        return {{"workspace", (dir_ / "app" / "ws").string()}, {"job_id", id}, {"command", cmd}};
    }
    std::filesystem::path job_dir(const std::string& id) const { return jobs::job_dir(dir_ / "app", id); }

    TempDir dir_;
    std::shared_ptr<Host> host_;
};

TEST_F(HostTest, AMoveIsRefusedWhileAJobIsLiveAndRequestsAreRefusedDuringTheMove) {
    ASSERT_TRUE(host_->jobs->start(job("live", "sleep 60")));
    EXPECT_FALSE(host_->begin_move().has_value()) << "a live job keeps the workspace busy";
    ASSERT_TRUE(host_->jobs->kill({{"workspace", (dir_ / "app" / "ws").string()}, {"job_id", "live"}}));
    ASSERT_TRUE(host_->jobs->idle());
    {
        auto closed = host_->begin_move();
        ASSERT_TRUE(closed.has_value());
        auto refused = host_->gate->enter();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "WORKSPACE_MOVING");
    }
    EXPECT_TRUE(host_->gate->enter().has_value());
    EXPECT_EQ(host_->bin_dir, dir_ / "bin");
    EXPECT_EQ(host_->jobs->bin(), dir_ / "bin");
    EXPECT_EQ(host_->runtime.root(), dir_ / "runtime");
}

TEST_F(HostTest, TheReaperStopsBackgroundJobsOnceThePlatformIsSilent) {
    ::setenv("KORVO_JOBS_IDLE_TTL_SEC", "1", 1);
    ::setenv("KORVO_JOBS_REAP_INTERVAL_SEC", "1", 1);
    ::setenv("KORVO_JOBS_REAP_GRACE_SEC", "1", 1);
    ASSERT_TRUE(host_->jobs->start(job("bg", "sleep 60 & echo $! > child; trap '' TERM; sleep 60")));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "app" / "ws" / "child"); }));
    auto stamp = proctree::Stamp::parse(testing::read_file(job_dir("bg") / "group"));
    ASSERT_TRUE(stamp.has_value());
    std::promise<std::vector<std::string>> reaped;
    std::once_flag once;
    ReaperTask task(host_, [&](const std::vector<std::string>& ids) {
        std::call_once(once, [&] { reaped.set_value(ids); });
    });
    auto future = reaped.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"bg"}));
    EXPECT_TRUE(eventually([&] { return !host_->jobs->is_live(job_dir("bg")); }));
    EXPECT_FALSE(std::filesystem::exists(job_dir("bg") / "group"));
    EXPECT_FALSE(std::filesystem::exists(job_dir("bg") / "exit"));
    EXPECT_TRUE(eventually([&] { return testing::live_in_group(stamp->group) == 0; }));
    ::unsetenv("KORVO_JOBS_IDLE_TTL_SEC");
    ::unsetenv("KORVO_JOBS_REAP_INTERVAL_SEC");
    ::unsetenv("KORVO_JOBS_REAP_GRACE_SEC");
}

TEST_F(HostTest, NothingIsStoppedBeforeTheIdleTimeHasPassed) {
    ::setenv("KORVO_JOBS_IDLE_TTL_SEC", "3600", 1);
    ::setenv("KORVO_JOBS_REAP_INTERVAL_SEC", "1", 1);
    ASSERT_TRUE(host_->jobs->start(job("keep", "sleep 60")));
    std::atomic<int> calls{0};
    {
        ReaperTask task(host_, [&](const auto&) { ++calls; });
        // Two checks pass while the host is young: nothing is stopped.
        std::this_thread::sleep_for(2500ms);
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(host_->jobs->running_count(), 1u);
    ::unsetenv("KORVO_JOBS_IDLE_TTL_SEC");
    ::unsetenv("KORVO_JOBS_REAP_INTERVAL_SEC");
}

}  // namespace
}  // namespace korvo::host
