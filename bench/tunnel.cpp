// 1 GiB through one tunnel (local client -> tunnel port -> WebSocket -> test platform's relay ->
// local sink), against three baselines measured in the same run, all four taking turns round by
// round:
//   direct     the client writes straight to the sink over loopback: the limit;
//   socat_64k  socat relays loopback TCP with 64 KiB buffers, as the tunnel reads 64 KiB;
//   relay_hop  a WebSocket client sends the bytes in 64 KiB messages straight to the test relay,
//              which is the relay's own share of the tunnel's path.
// So tunnel - relay_hop is the companion's share of the time.
//
// The companion's side runs in a process of its own (this program started with "--companion"),
// holding only the runtime and the tunnel table, so that its memory can be read alone: idle, at
// its peak during the transfers, and per open connection with 64 connections open after moving
// 1 MiB each.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async.hpp"
#include "baseline.hpp"
#include "preview/tunnel.hpp"
#include "support/relay.hpp"
#include "support/sockets.hpp"

extern char** environ;

namespace {

using namespace korvo;
constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr int kOpen = 64;                       // connections held open for the memory figure
constexpr std::size_t kPerOpen = std::size_t(1) << 20;  // bytes each of them moves first

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The companion's side: the runtime and the tunnel table with one tunnel to the target, dialling
// the relay. Prints the tunnel's port and runs until its standard input ends.
int companion_main(const std::string& ws_base, const std::string& target) {
    async::Runtime runtime;
    bench::Scratch scratch("korvo-bench-tunnel-side");
    tunnel::Tunnels tunnels(scratch.path() / "tunnels.json", runtime.executor());
    tunnels.set_endpoint(tunnel::Endpoint{ws_base, "bench-token"});
    auto port = boost::asio::co_spawn(runtime.executor(), tunnels.open(target),
                                      boost::asio::use_future)
                    .get();
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// Reads and drops every connection's bytes, one connection at a time; remembers how many arrived.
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
    // The next `n` connections are kept for the caller (see held()) instead of being read.
    void hold(int n) {
        std::lock_guard lock(mutex_);
        holding_ = n;
    }
    // Waits for the connections that hold() asked for and hands them over.
    std::vector<Fd> held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return static_cast<int>(held_.size()) == holding_; });
        std::vector<Fd> out = std::move(held_);
        held_.clear();
        holding_ = 0;
        return out;
    }

private:
    void run() {
        std::vector<char> buf(1 << 20);
        while (!stop_) {
            Fd fd = listener_.accept();
            if (stop_) break;
            {
                std::lock_guard lock(mutex_);
                if (static_cast<int>(held_.size()) < holding_) {
                    held_.push_back(std::move(fd));
                    changed_.notify_all();
                    continue;
                }
            }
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
    std::condition_variable changed_;
    std::promise<std::size_t> done_;  // guarded by mutex_
    int holding_ = 0;                 // guarded by mutex_
    std::vector<Fd> held_;            // guarded by mutex_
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

// Sends 1 GiB in 64 KiB binary messages over a WebSocket straight to the relay, which carries
// them to the sink, and waits until the sink has all of it.
void push_to_relay(const testing::TunnelRelay& relay, Sink& sink) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    static const std::string chunk(tunnel::kChunk, 'k');
    auto done = sink.expect();
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1",
                 "/api/v1/local-runtime/tunnel?target=127.0.0.1%3A" + std::to_string(sink.port()));
    ws.binary(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(tunnel::kChunk);
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) ws.write(boost::asio::buffer(chunk));
    ws.close(websocket::close_code::normal);
    if (done.get() != kTotal) throw std::runtime_error("bytes lost");
}

struct World {
    Sink sink;
    testing::TunnelRelay relay{2};
    std::uint16_t tunnel_port = 0;
    std::uint16_t socat_port = 0;
    pid_t socat = 0;
    pid_t companion = 0;
    int companion_in = -1;  // the companion's standard input; closing it ends the companion

    explicit World(const char* self) {
        start_companion(self);
        socat = start_socat(socat_port);
    }
    ~World() {
        ::close(companion_in);
        ::waitpid(companion, nullptr, 0);
        ::kill(socat, SIGTERM);
        ::waitpid(socat, nullptr, 0);
    }

    void start_companion(const char* self) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string base = relay.ws_base();
        std::string target = "127.0.0.1:" + std::to_string(sink.port());
        std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--companion"),
                                base.data(), target.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int err = ::posix_spawn(&companion, self, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (err != 0) throw std::runtime_error("cannot start the companion's side");
        companion_in = in[1];
        char line[32] = {};
        ssize_t n = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        tunnel_port = static_cast<std::uint16_t>(n > 0 ? std::atoi(line) : 0);
        if (tunnel_port == 0) throw std::runtime_error("the companion's side did not open a tunnel");
    }

    pid_t start_socat(std::uint16_t& port) {
        {
            testing::TcpListener probe;
            port = probe.port();
        }
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        std::string to = "TCP:127.0.0.1:" + std::to_string(sink.port());
        std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>("-b65536"),
                                listen.data(), to.data(), nullptr};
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
};

World* world = nullptr;
long peak_kib = 0;  // the companion's largest resident size seen during the tunnel's rounds

void bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_direct(benchmark::State& state) {
    for (auto _ : state) push(world->sink.port(), world->sink);
    bytes(state);
}

void BM_socat_64k(benchmark::State& state) {
    for (auto _ : state) push(world->socat_port, world->sink);
    bytes(state);
}

void BM_relay_hop(benchmark::State& state) {
    for (auto _ : state) push_to_relay(world->relay, world->sink);
    bytes(state);
}

void BM_tunnel(benchmark::State& state) {
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak_kib = std::max(peak_kib, rss_kib(world->companion));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto _ : state) push(world->tunnel_port, world->sink);
    sampling = false;
    sampler.join();
    bytes(state);
}

// The companion's resident memory per open tunnel connection: kOpen connections each move
// kPerOpen bytes to the sink and then stay open; their cost is the companion's growth over its
// size just before, divided by their number.
void memory_per_connection(World& w) {
    {
        // One connection first, so that what every connection shares (code, the runtime's
        // buffers, the first handshake) is resident before the measurement.
        auto done = w.sink.expect();
        Fd one = testing::connect_tcp(w.tunnel_port);
        testing::write_all(one.get(), std::string(kPerOpen, 'w'));
        ::shutdown(one.get(), SHUT_WR);
        if (done.get() != kPerOpen) throw std::runtime_error("bytes lost");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idle = rss_kib(w.companion);
    w.sink.hold(kOpen);
    std::vector<Fd> clients;
    for (int i = 0; i < kOpen; ++i) {
        clients.push_back(testing::connect_tcp(w.tunnel_port));
        if (!clients.back()) throw std::runtime_error("cannot connect to the tunnel");
    }
    std::thread writer([&] {
        static const std::string chunk(kPerOpen, 'm');
        for (auto& c : clients) testing::write_all(c.get(), chunk);
    });
    std::vector<Fd> arrived = w.sink.held();
    std::vector<char> buf(kPerOpen);
    for (auto& fd : arrived)
        if (!testing::read_exact(fd.get(), buf.data(), buf.size())) throw std::runtime_error("bytes lost");
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the companion settle
    const long open = rss_kib(w.companion);
    clients.clear();
    arrived.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = rss_kib(w.companion);
    std::printf("companion's side alone: %ld KiB idle, %ld KiB with %d connections open after "
                "1 MiB each: %.1f KiB per open connection; %ld KiB after they closed\n",
                idle, open, kOpen, static_cast<double>(open - idle) / kOpen, after);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--companion") == 0) return companion_main(argv[2], argv[3]);
    World w(argv[0]);
    world = &w;
    // Memory first, on a companion that has moved no bulk data yet.
    memory_per_connection(w);
    push(w.tunnel_port, w.sink);  // warm-up: buffers, the allocator
    const long warm_kib = rss_kib(w.companion);

    bench::Rounds rounds(4, {.unit = benchmark::kMillisecond, .iterations = 1});
    rounds.group({{"direct", BM_direct},
                  {"socat_64k", BM_socat_64k},
                  {"relay_hop", BM_relay_hop},
                  {"tunnel", BM_tunnel}});
    rounds.ratio("tunnel", "direct", "the limit");
    rounds.ratio("tunnel", "socat_64k");
    rounds.ratio("tunnel", "relay_hop", "the relay's own hop");
    rounds.ratio("relay_hop", "direct");
    rounds.run(argc, argv);

    std::printf("\nthroughput (medians): ");
    for (const char* side : {"direct", "socat_64k", "relay_hop", "tunnel"}) {
        const double ms = rounds.median(side);
        if (ms > 0) std::printf("%s %.0f MiB/s  ", side, 1024.0 / (ms / 1000));
    }
    const double t = rounds.median("tunnel"), r = rounds.median("relay_hop");
    if (t > 0 && r > 0)
        std::printf("\ncompanion's share of the tunnel's time: %.0f of %.0f ms per GiB (%.0f %%)\n",
                    t - r, t, 100.0 * (t - r) / t);
    std::printf("companion's side alone: %ld KiB after a 1 GiB warm-up, peak %ld KiB during the "
                "tunnel's rounds\n",
                warm_kib, peak_kib);
    return 0;
}
