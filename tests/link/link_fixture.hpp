#pragma once
// A companion side for link tests: a hub, a host over a temporary workspace, the asynchronous
// runtime and a connection start against the test platform, with shortened durations and
// recorded waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "link/hub.hpp"
#include "link/rpc.hpp"
#include "link/ws.hpp"
#include "serve/host.hpp"
#include "serve/router.hpp"
#include "support/platform.hpp"
#include "support/recorder.hpp"
#include "support/tempdir.hpp"

namespace korvo::testing {

using namespace std::chrono_literals;

// Records every wait the loop asks for and waits only `real` instead.
class Sleeps {
public:
    explicit Sleeps(std::chrono::milliseconds real = 1ms) : real_(real) {}

    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> fn() {
        return [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(d);
                changed_.notify_all();
            }
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, real_);
            co_await t.async_wait(boost::asio::use_awaitable);
        };
    }
    std::vector<std::chrono::milliseconds> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool wait(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    }

private:
    std::chrono::milliseconds real_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> seen_;  // guarded by mutex_
};

class FakeTunnels : public rpc::Tunnels {
public:
    void set_endpoint(std::string base, std::string token) override {
        std::lock_guard lock(mutex);
        endpoint = {base, token};
    }
    boost::asio::awaitable<Result<std::uint16_t>> open(std::string target) override {
        if (target == "refuse") co_return fail("cannot open refuse");
        co_return std::uint16_t{40000};
    }
    std::mutex mutex;
    std::pair<std::string, std::string> endpoint;  // guarded by mutex
};

inline constexpr const char* kToken = "tok-SECRET-4f9a";

struct LinkTest : ::testing::Test {
    Platform platform;
    TempDir dir;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<state::Hub> hub =
        std::make_shared<state::Hub>(events, nlohmann::json::object(), dir / "ws", nullptr);
    std::shared_ptr<host::Host> host =
        std::make_shared<host::Host>(runtime::Runtime(dir / "runtime"), dir / "bin");
    std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
    std::shared_ptr<FakeTunnels> tunnels = std::make_shared<FakeTunnels>();
    std::shared_ptr<ws::AppState> state = std::make_shared<ws::AppState>();
    Sleeps sleeps;
    async::Runtime runtime;  // as many threads as the program runs
    ws::Link link{.device_id = "dev-1", .device_token = kToken, .user_id = 42};

    ws::Timing timing() const {
        return ws::Timing{.ping = 1h, .silence = 1h, .handshake = 5s, .standby = 30s,
                          .backoff_unit = 1s, .backoff_cap = 30, .long_attempt = 10s};
    }

    ws::Deps deps(ws::Timing t) {
        return ws::Deps{
            .executor = runtime.executor(),
            .api_origin = platform.origin(),
            .workspace_root = [root = dir / "ws"] { return root; },
            .hub = hub,
            .events = events,
            .credentials = creds,
            .tunnels = tunnels,
            .handle = rpc::dispatcher(host, nullptr),
            .quick = rpc::never_blocks,
            .reap_orphans = nullptr,
            .timing = t,
            .sleep = sleeps.fn(),
        };
    }

    void start(ws::Timing t) { start(deps(t)); }
    // Starts the connection and gives the platform's side of the socket it opens (null when none
    // opened).
    std::shared_ptr<Peer> connected(ws::Timing t) {
        start(t);
        return platform.accept();
    }
    void start(const ws::Deps& d) { ASSERT_TRUE(ws::start_connection(link, d, state).has_value()); }

    std::vector<nlohmann::json> entries(std::string_view method) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : hub->recent_activity())
            if (e["method"] == method) out.push_back(e);
        return out;
    }

    // Waits (up to a deadline, never as a measurement) until pred holds.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void TearDown() override { state->connection.end(); }
};

}  // namespace korvo::testing
