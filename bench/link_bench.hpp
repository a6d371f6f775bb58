#pragma once


// Shared pieces of the link benchmarks: the companion side linked to the test platform on
// loopback, the platform-side client that keeps a number of requests in flight and times each
// reply, and a minimal Beast WebSocket peer that answers every request frame at once (the
// baseline that shows what the transport alone costs).

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "link/hub.hpp"
#include "link/rpc.hpp"
#include "link/ws.hpp"
#include "rounds.hpp"
#include "serve/host.hpp"
#include "serve/router.hpp"
#include "support/platform.hpp"
#include "support/recorder.hpp"
#include "support/tempdir.hpp"

namespace korvo::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The CPU clock of the calling thread.
inline clockid_t this_thread_clock() {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    return clock;
}

// The CPU time a thread's clock has counted, in seconds.
inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Drops every event: the benchmarks measure the link, not a recorder that grows.
class NoEvents : public state::Events {
public:
    void emit(std::string_view, const nlohmann::json&) override {}
};

// The companion as the program wires it, linked to a test platform with the product's durations.
struct Companion {
    testing::Platform platform;
    testing::TempDir dir;
    std::shared_ptr<NoEvents> events = std::make_shared<NoEvents>();
    std::shared_ptr<state::Hub> hub =
        std::make_shared<state::Hub>(events, nlohmann::json::object(), dir / "ws", nullptr);
    std::shared_ptr<host::Host> host =
        std::make_shared<host::Host>(runtime::Runtime(dir / "runtime"), dir / "bin");
    std::shared_ptr<testing::MemoryCredentials> creds =
        std::make_shared<testing::MemoryCredentials>();
    std::shared_ptr<ws::AppState> state = std::make_shared<ws::AppState>();
    async::Runtime runtime;  // as many threads as the program runs

    ~Companion() {
        state->connection.end();
    }

    // The CPU clock of the runtime's thread, which reads, answers and writes `info` requests.
    clockid_t runtime_clock() {
        std::promise<clockid_t> clock;
        boost::asio::post(runtime.executor(), [&] { clock.set_value(this_thread_clock()); });
        return clock.get_future().get();
    }

    // Starts the connection loop and returns the platform's side of the socket it opens.
    std::shared_ptr<testing::Peer> link() {
        ws::Deps deps{
            .executor = runtime.executor(),
            .api_origin = platform.origin(),
            .workspace_root = [root = dir / "ws"] { return root; },
            .hub = hub,
            .events = events,
            .credentials = creds,
            .tunnels = nullptr,
            .handle = rpc::dispatcher(host, nullptr),
            .quick = rpc::never_blocks,
            .reap_orphans = nullptr,
            .timing = ws::Timing{},
            .sleep = nullptr,
        };
        ws::Link link{.device_id = "dev-bench", .device_token = "tok-bench", .user_id = 1};
        if (!ws::start_connection(link, deps, state)) return nullptr;
        return platform.accept();
    }
};

// The minimal peer: dials the test platform's connect endpoint and answers every request frame
// with a reply frame carrying its id, on a thread of its own.
class EchoPeer {
public:
    explicit EchoPeer(std::uint16_t port) {
        boost::asio::co_spawn(io_, run(port), boost::asio::detached);
        std::promise<clockid_t> clock;
        thread_ = std::thread([this, &clock] {
            clock.set_value(this_thread_clock());
            io_.run();
        });
        clock_ = clock.get_future().get();
    }
    ~EchoPeer() {
        io_.stop();
        thread_.join();
    }

    // The CPU clock of the peer's thread.
    clockid_t clock() const { return clock_; }

private:
    boost::asio::awaitable<void> run(std::uint16_t port) {
        namespace beast = boost::beast;
        namespace websocket = beast::websocket;
        using tcp = boost::asio::ip::tcp;
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        websocket::stream<beast::tcp_stream> ws(io_);
        auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
            as_tuple(use_awaitable));
        if (cec) co_return;
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
        auto [hec] = co_await ws.async_handshake("127.0.0.1", testing::Platform::kConnect,
                                                 as_tuple(use_awaitable));
        if (hec) co_return;
        beast::flat_buffer buf;
        for (;;) {
            auto [rec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
            if (rec) co_return;
            auto req = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            buf.consume(buf.size());
            json reply = {{"error", nullptr}, {"id", req.is_object() ? req["id"] : json()},
                          {"ok", true}, {"result", nullptr}, {"t", "reply"}};
            ws.text(true);
            auto [wec, m] = co_await ws.async_write(boost::asio::buffer(reply.dump()),
                                                    as_tuple(use_awaitable));
            if (wec) co_return;
        }
    }

    boost::asio::io_context io_;
    std::thread thread_;
    clockid_t clock_{};
};

struct Figures {
    std::size_t done = 0;
    double seconds = 0;
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline Figures figures(std::vector<double> latencies, Clock::duration elapsed) {
    Figures f;
    f.done = latencies.size();
    f.seconds = std::chrono::duration<double>(elapsed).count();
    f.per_second = f.seconds > 0 ? static_cast<double>(f.done) / f.seconds : 0;
    if (latencies.empty()) return f;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
        return latencies[i];
    };
    f.p50_ms = at(0.50);
    f.p99_ms = at(0.99);
    f.max_ms = latencies.back();
    return f;
}

// The platform-side client: sends `total` requests of `method`, keeping `in_flight` of them
// outstanding, and times each from its send to its reply. Ids start at `first_id` so that one
// socket can serve several runs. Replies of other requests (ids outside the run) are skipped.
inline Figures drive(testing::Peer& peer, std::string_view method, std::size_t in_flight,
                     std::size_t total, std::int64_t first_id = 1'000'000) {
    std::map<std::int64_t, Clock::time_point> sent;
    std::vector<double> latencies;
    latencies.reserve(total);
    std::int64_t next_id = first_id;
    const std::int64_t end_id = first_id + static_cast<std::int64_t>(total);
    auto send_one = [&] {
        const std::int64_t id = next_id++;
        sent[id] = Clock::now();
        peer.send(json{{"t", "rpc"}, {"id", id}, {"method", method}}.dump());
    };
    const auto start = Clock::now();
    while (sent.size() < in_flight && next_id < end_id) send_one();
    while (!sent.empty()) {
        auto frame = peer.next(30s);
        if (!frame) {
            std::fprintf(stderr, "no reply within 30 s; %zu outstanding\n", sent.size());
            break;
        }
        const auto now = Clock::now();
        auto reply = json::parse(*frame, nullptr, false);
        if (!reply.is_object() || !reply["id"].is_number_integer()) continue;
        auto it = sent.find(reply["id"].get<std::int64_t>());
        if (it == sent.end()) continue;
        latencies.push_back(ms(now - it->second));
        sent.erase(it);
        if (next_id < end_id) send_one();
    }
    return figures(std::move(latencies), Clock::now() - start);
}

// The median over runs of one figure.
inline double median_of(const std::vector<Figures>& runs, double Figures::*figure) {
    std::vector<double> v;
    for (const auto& run : runs) v.push_back(run.*figure);
    return median(std::move(v));
}

// The median of ours / base for one figure, pairing the runs of the same round.
inline double round_ratio(const std::vector<Figures>& ours, const std::vector<Figures>& base,
                          double Figures::*figure) {
    std::vector<double> v;
    for (std::size_t i = 0; i < ours.size() && i < base.size(); ++i)
        if (base[i].*figure > 0) v.push_back(ours[i].*figure / base[i].*figure);
    return median(std::move(v));
}

inline void print(const char* name, const Figures& f) {
    std::printf("%-34s %8zu req  %10.0f req/s  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", name,
                f.done, f.per_second, f.p50_ms, f.p99_ms, f.max_ms);
}

// User plus system CPU time of the whole process.
inline std::chrono::microseconds cpu_time() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::microseconds>(us(u.ru_utime) + us(u.ru_stime));
}

}  // namespace korvo::bench
