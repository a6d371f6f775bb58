// 1 GiB through one tunnel (local client -> tunnel port -> WebSocket -> test platform -> local
// sink) against socat relaying the same bytes over loopback TCP in the same run. Prints the
// throughput of both, their ratio, and the resident memory of this process (which holds the
// tunnel) before, at most during and after the tunnel transfers.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "baseline.hpp"
#include "preview/tunnel.hpp"
#include "support/relay.hpp"
#include "support/sockets.hpp"

extern char** environ;

namespace {

using namespace korvo;
constexpr std::size_t kTotal = std::size_t(1) << 30;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Reads and drops every connection's bytes; remembers how many arrived.
class Sink {
public:
    Sink() : thread_([this] { run(); }) {}
    ~Sink() {
        stop_ = true;
        (void)testing::connect_tcp(listener_.port());
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    std::future<std::size_t> expect() {
        std::lock_guard lock(mutex_);
        done_ = std::promise<std::size_t>();
        return done_.get_future();
    }

private:
    void run() {
        std::vector<char> buf(1 << 20);
        while (!stop_) {
            Fd fd = listener_.accept();
            if (stop_) break;
            std::size_t n = 0;
            for (;;) {
                ssize_t r = ::read(fd.get(), buf.data(), buf.size());
                if (r <= 0) break;
                n += static_cast<std::size_t>(r);
            }
            std::lock_guard lock(mutex_);
            done_.set_value(n);
        }
    }
    testing::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::promise<std::size_t> done_;
    std::thread thread_;
};

// Sends 1 GiB to the port and waits until the sink has all of it.
void push(std::uint16_t port, Sink& sink) {
    static const std::string chunk(1 << 20, 'k');
    auto done = sink.expect();
    Fd fd = testing::connect_tcp(port);
    if (!fd) throw std::runtime_error("cannot connect");
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        if (!testing::write_all(fd.get(), chunk)) throw std::runtime_error("write failed");
    }
    ::shutdown(fd.get(), SHUT_WR);
    if (done.get() != kTotal) throw std::runtime_error("bytes lost");
}

struct World {
    Sink sink;
    async::Runtime runtime;  // as many threads as the program runs
    testing::TunnelRelay relay{2};
    bench::Scratch scratch{"korvo-bench-tunnel"};
    tunnel::Tunnels tunnels{scratch.path() / "tunnels.json", runtime.executor()};
    std::uint16_t tunnel_port = 0;
    std::uint16_t socat_port = 0, socat_big_port = 0;
    pid_t socat = 0, socat_big = 0;
    long rss_before = 0, rss_peak = 0, rss_after = 0;

    World() {
        tunnels.set_endpoint(tunnel::Endpoint{relay.ws_base(), "bench-token"});
        auto port = boost::asio::co_spawn(runtime.executor(),
                                          tunnels.open("127.0.0.1:" + std::to_string(sink.port())),
                                          boost::asio::use_future)
                        .get();
        if (!port) throw std::runtime_error(port.error());
        tunnel_port = *port;
        socat = start_socat(socat_port, {});
        // socat's own default buffer is 8 KiB; the second baseline gives it 64 KiB, as the tunnel has.
        socat_big = start_socat(socat_big_port, "-b65536");
    }
    pid_t start_socat(std::uint16_t& port, std::string option) {
        {
            testing::TcpListener probe;
            port = probe.port();
        }
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        std::string to = "TCP:127.0.0.1:" + std::to_string(sink.port());
        std::vector<char*> argv{const_cast<char*>("socat")};
        if (!option.empty()) argv.push_back(option.data());
        argv.push_back(listen.data());
        argv.push_back(to.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start socat");
        for (int i = 0; i < 500; ++i) {
            if (testing::connect_tcp(port)) {
                sink.expect().get();  // the probe connection's zero bytes
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("socat does not listen");
    }
    ~World() {
        for (pid_t p : {socat, socat_big}) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
    }
};

World* world = nullptr;

void BM_tunnel(benchmark::State& state) {
    push(world->tunnel_port, world->sink);  // warm-up: buffers and the first handshake
    world->rss_before = rss_kib();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            world->rss_peak = std::max(world->rss_peak, rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto _ : state) push(world->tunnel_port, world->sink);
    sampling = false;
    sampler.join();
    world->rss_after = rss_kib();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_socat(benchmark::State& state) {
    for (auto _ : state) push(world->socat_port, world->sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_socat_64k(benchmark::State& state) {
    for (auto _ : state) push(world->socat_big_port, world->sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

}  // namespace

int main(int argc, char** argv) {
    World w;
    world = &w;
    benchmark::RegisterBenchmark("socat", BM_socat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("socat_64k", BM_socat_64k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("tunnel", BM_tunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    double t = recorder.median("tunnel");
    for (const char* base : {"socat", "socat_64k"}) {
        double s = recorder.median(base);
        if (t <= 0 || s <= 0) continue;
        std::printf("\n1 GiB: tunnel %.0f ms (%.0f MiB/s), %s %.0f ms (%.0f MiB/s); "
                    "tunnel throughput / %s throughput = %.3f",
                    t, 1024.0 / (t / 1000), base, s, 1024.0 / (s / 1000), base, s / t);
    }
    std::printf("\n");
    std::printf("resident memory of the process holding the tunnel: before %ld KiB, peak during %ld KiB, after %ld KiB\n",
                w.rss_before, w.rss_peak, w.rss_after);
    benchmark::Shutdown();
    return 0;
}
