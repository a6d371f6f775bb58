// 1 GiB through a tunnel (local client -> tunnel port -> WebSocket -> test platform's relay ->
// local sink), over one connection and over 100 connections at once, against three baselines
// measured in the same run, all taking turns round by round:
//   direct     the client writes straight to the sink over loopback: the limit;
//   socat_64k  socat relays loopback TCP with 64 KiB buffers, as the tunnel sends 64 KiB messages
//              (socat forks a process per connection);
//   relay_hop  WebSocket clients send the bytes in 64 KiB messages straight to the test relay,
//              which is the relay's own share of the tunnel's path.
// and the companion's hop alone, set against socat's hop:
//   companion_hop  a second companion's tunnel dials a null platform that takes the WebSocket and
//              only reads its frames (as the sink reads socat's bytes), so that the path holds the
//              companion's hop and nothing else that relays.
// The tunnel's path holds two relaying hops (the companion's and the test relay's) where socat's
// holds one, each on a core of its own, so the tunnel's time is that of its slower hop: when
// relay_hop is as slow as the tunnel, the relay is the limit and not the companion.
//
// CPU time per GiB is reported for the companion's process, for socat (its forked children
// included) and for the relay's threads. The companion's side runs in a process of its own (this
// program started with "--companion"), holding only the runtime and the tunnel table, so that its
// memory can be read alone: per open idle connection after it carried nothing and after it carried
// 16 MiB, before and after the rounds, and at its peak during the tunnel's rounds.
//
// Needs socat (`apt-get install socat`).

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
constexpr int kMany = 100;                               // connections at once
constexpr int kOpen = 64;                                // connections held open for the memory figure
constexpr std::size_t kPerOpen = std::size_t(16) << 20;  // bytes each of them moves in the second figure

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// A process's CPU time in seconds (user and system), with that of its waited-for children when
// asked (socat's forked connections).
enum class Children { Without, With };
double cpu_seconds(pid_t pid, Children children) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // Fields 14-17 of the file (utime, stime, cutime, cstime) are 11-14 after the name.
    if (f.size() < 15) return 0;
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    if (children == Children::With) ticks += std::stod(f[13]) + std::stod(f[14]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the process still has children (socat's connections not yet reaped).
bool has_children(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string any;
    return static_cast<bool>(in >> any);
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
    // Every byte asked for answers with the bytes its heap holds in use.
    char c;
    while (::read(0, &c, 1) > 0) {
        const struct mallinfo2 heap = ::mallinfo2();
        std::printf("%zu\n", heap.uordblks + heap.hblkhd);
        std::fflush(stdout);
    }
    return 0;
}

std::size_t read_plain(int fd) {
    std::vector<char> buf(1 << 20);
    std::size_t n = 0;
    for (;;) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    return n;
}

// The null platform's side of one tunnel connection: answers the WebSocket upgrade, then reads
// the companion's frames in 1 MiB reads, as read_plain does, stepping over their headers and
// payloads without touching the payload bytes (nothing is unmasked or kept). Answers a close with
// a close, and counts the payload bytes of binary and continuation frames until the end of stream.
std::size_t read_websocket(int fd) {
    std::vector<unsigned char> buf(1 << 20);
    if (!testing::accept_upgrade(fd)) return 0;

    std::size_t payload = 0;       // counted payload bytes
    std::uint64_t skip = 0;        // payload bytes of the current frame still to step over
    bool counting = false;         // whether the current frame's payload counts
    unsigned char header[14];      // a frame header split between two reads
    std::size_t have = 0;
    for (;;) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        std::size_t i = 0;
        const auto n = static_cast<std::size_t>(r);
        while (i < n) {
            if (skip > 0) {
                const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n - i));
                if (counting) payload += step;
                skip -= step;
                i += step;
                continue;
            }
            header[have++] = buf[i++];
            if (have < 2) continue;
            const unsigned len7 = header[1] & 0x7f;
            const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
            if (have < need) continue;
            std::uint64_t len = len7;
            if (len7 >= 126) {
                len = 0;
                for (std::size_t b = 2; b < (len7 == 126 ? 4u : 10u); ++b) len = (len << 8) | header[b];
            }
            const unsigned op = header[0] & 0x0f;
            have = 0;
            skip = len;
            counting = op == 0 || op == 2;
            if (op == 8) {
                const unsigned char close[] = {0x88, 0x02, 0x03, 0xe8};  // normal closure
                (void)testing::write_all(fd, std::string_view(reinterpret_cast<const char*>(close), 4));
                ::shutdown(fd, SHUT_WR);
            }
        }
    }
    return payload;
}

// Reads and drops every connection's bytes, each connection on a thread of its own; counts how
// many arrived over the connections a caller expects. What counts as a connection's bytes is the
// reader's answer: plain TCP by default.
std::size_t read_plain(int fd);

class Sink {
public:
    using Reader = std::size_t (*)(int fd);
    explicit Sink(Reader reader = read_plain) : reader_(reader), thread_([this] { run(); }) {}
    ~Sink() {
        stop_ = true;
        (void)testing::connect_tcp(listener_.port());
        thread_.join();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return readers_ == 0; });
    }
    std::uint16_t port() const { return listener_.port(); }
    // The bytes of the next `connections` connections, once all of them have ended.
    std::future<std::size_t> expect(int connections = 1) {
        std::lock_guard lock(mutex_);
        done_ = std::promise<std::size_t>();
        want_ = connections;
        ended_ = 0;
        bytes_ = 0;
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
        while (!stop_) {
            Fd fd = listener_.accept();
            if (stop_) break;
            std::lock_guard lock(mutex_);
            if (static_cast<int>(held_.size()) < holding_) {
                held_.push_back(std::move(fd));
                changed_.notify_all();
                continue;
            }
            ++readers_;
            std::thread([this, fd = std::move(fd)] { drain(fd.get()); }).detach();
        }
    }
    void drain(int fd) {
        const std::size_t n = reader_(fd);
        std::lock_guard lock(mutex_);
        bytes_ += n;
        if (++ended_ == want_) done_.set_value(bytes_);
        --readers_;
        changed_.notify_all();
    }
    Reader reader_;
    testing::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::promise<std::size_t> done_;  // guarded by mutex_
    int want_ = 0;                    // guarded by mutex_
    int ended_ = 0;                   // guarded by mutex_
    std::size_t bytes_ = 0;           // guarded by mutex_
    int readers_ = 0;                 // guarded by mutex_
    int holding_ = 0;                 // guarded by mutex_
    std::vector<Fd> held_;            // guarded by mutex_
    std::thread thread_;
};

// Runs body(i) for i in [0, n) on n threads at once (on this thread when n is 1).
template <class Body>
void at_once(int n, Body body) {
    if (n == 1) return body(0);
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            try {
                body(i);
            } catch (const std::exception&) {
                failed = true;
            }
        });
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("a connection failed");
}

// Sends 1 GiB to the port over `connections` connections at once and waits until the sink has
// all of it.
void push(std::uint16_t port, Sink& sink, int connections) {
    static const std::string chunk(1 << 20, 'k');
    const std::size_t each = kTotal / static_cast<std::size_t>(connections);
    auto done = sink.expect(connections);
    at_once(connections, [&](int) {
        Fd fd = testing::connect_tcp(port);
        if (!fd) throw std::runtime_error("cannot connect");
        for (std::size_t sent = 0; sent < each; sent += chunk.size()) {
            if (!testing::write_all(fd.get(), std::string_view(chunk).substr(0, each - sent)))
                throw std::runtime_error("write failed");
        }
        ::shutdown(fd.get(), SHUT_WR);
    });
    if (done.get() != each * static_cast<std::size_t>(connections)) throw std::runtime_error("bytes lost");
}

// Sends 1 GiB in 64 KiB binary messages over `connections` WebSockets at once straight to the
// relay, which carries them to the sink, and waits until the sink has all of it.
void push_to_relay(const testing::TunnelRelay& relay, Sink& sink, int connections) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    static const std::string chunk(tunnel::kChunk, 'k');
    const std::size_t each = kTotal / static_cast<std::size_t>(connections);
    auto done = sink.expect(connections);
    at_once(connections, [&](int) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port()));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1",
                     "/api/v1/local-runtime/tunnel?target=127.0.0.1%3A" + std::to_string(sink.port()));
        ws.binary(true);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(tunnel::kChunk);
        for (std::size_t sent = 0; sent < each; sent += chunk.size())
            ws.write(boost::asio::buffer(chunk.data(), std::min(chunk.size(), each - sent)));
        ws.close(websocket::close_code::normal);
    });
    if (done.get() != each * static_cast<std::size_t>(connections)) throw std::runtime_error("bytes lost");
}

// A companion's side in a process of its own (see companion_main) with its one tunnel.
class Companion {
public:
    Companion(const char* self, const std::string& ws_base, const std::string& target) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string base = ws_base;
        std::string to = target;
        std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--companion"), base.data(),
                                to.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int err = ::posix_spawn(&pid_, self, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (err != 0) throw std::runtime_error("cannot start the companion's side");
        in_ = in[1];
        out_ = out[0];
        port_ = static_cast<std::uint16_t>(read_line());
        if (port_ == 0) throw std::runtime_error("the companion's side did not open a tunnel");
    }
    ~Companion() {
        ::close(in_);  // the end of its standard input ends it
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

    // The bytes the companion's heap holds in use.
    long long heap_bytes() {
        if (::write(in_, "m", 1) != 1) throw std::runtime_error("the companion's side is gone");
        return read_line();
    }

private:
    // One number that the companion printed on a line of its own; 0 when it printed none.
    long long read_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line.empty() ? 0 : std::stoll(line);
    }

    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
};

struct World {
    Sink sink;
    Sink null_platform{read_websocket};
    testing::TunnelRelay relay{8};
    Companion companion;  // its tunnel goes through the test relay to the sink
    Companion alone;      // its tunnel goes to the null platform
    std::uint16_t socat_port = 0;
    pid_t socat = 0;

    explicit World(const char* self)
        : companion(self, relay.ws_base(), "127.0.0.1:" + std::to_string(sink.port())),
          alone(self, "ws://127.0.0.1:" + std::to_string(null_platform.port()) + "/api/v1",
                "127.0.0.1:" + std::to_string(sink.port())) {
        socat = start_socat(socat_port);
    }
    ~World() {
        ::kill(socat, SIGTERM);
        ::waitpid(socat, nullptr, 0);
    }

    pid_t start_socat(std::uint16_t& port) {
        {
            testing::TcpListener probe;
            port = probe.port();
        }
        std::string listen = "TCP-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr,fork,backlog=256";
        std::string to = "TCP:127.0.0.1:" + std::to_string(sink.port());
        std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>("-b65536"),
                                listen.data(), to.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start socat");
        for (int i = 0; i < 500; ++i) {
            auto probe = sink.expect();
            if (testing::connect_tcp(port)) {
                probe.get();  // the probe connection's zero bytes
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("socat does not listen");
    }
};

World* world = nullptr;
long peak_kib = 0;  // the companion's largest resident size seen during the tunnel's rounds

// CPU seconds and bytes of each side over all its rounds, by process: "companion", "socat",
// "relay".
struct Cost {
    double seconds = 0;
    double gib = 0;
};
std::map<std::string, Cost> costs;

void count(const std::string& who, double seconds, benchmark::State& state) {
    costs[who].seconds += seconds;
    costs[who].gib += static_cast<double>(state.iterations());
}

void bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void direct(benchmark::State& state, int connections) {
    for (auto _ : state) push(world->sink.port(), world->sink, connections);
    bytes(state);
}

void socat(benchmark::State& state, int connections) {
    const double before = cpu_seconds(world->socat, Children::With);
    for (auto _ : state) push(world->socat_port, world->sink, connections);
    // socat lingers a moment after each connection's end; its time counts once it is reaped.
    for (int i = 0; i < 500 && has_children(world->socat); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count("socat x" + std::to_string(connections), cpu_seconds(world->socat, Children::With) - before,
          state);
    bytes(state);
}

void relay_hop(benchmark::State& state, int connections) {
    const double before = world->relay.cpu_seconds();
    for (auto _ : state) push_to_relay(world->relay, world->sink, connections);
    count("relay (hop alone) x" + std::to_string(connections), world->relay.cpu_seconds() - before, state);
    bytes(state);
}

void tunnel_side(benchmark::State& state, int connections) {
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak_kib = std::max(peak_kib, rss_kib(world->companion.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const double before = cpu_seconds(world->companion.pid(), Children::Without);
    const double relay_before = world->relay.cpu_seconds();
    for (auto _ : state) push(world->companion.port(), world->sink, connections);
    count("companion x" + std::to_string(connections),
          cpu_seconds(world->companion.pid(), Children::Without) - before, state);
    count("relay (in the tunnel) x" + std::to_string(connections), world->relay.cpu_seconds() - relay_before,
          state);
    sampling = false;
    sampler.join();
    bytes(state);
}

// The companion's hop alone: its tunnel into the null platform.
void companion_hop(benchmark::State& state, int connections) {
    const double before = cpu_seconds(world->alone.pid(), Children::Without);
    for (auto _ : state) push(world->alone.port(), world->null_platform, connections);
    count("companion (hop alone) x" + std::to_string(connections),
          cpu_seconds(world->alone.pid(), Children::Without) - before, state);
    bytes(state);
}

// The companion's resident memory per open idle tunnel connection: kOpen connections each move
// `each` bytes to the sink and then stay open; their cost is the companion's growth over its size
// just before (with earlier connections closed), divided by their number.
struct PerConnection {
    double rss_kib = 0;   // resident memory
    double heap_kib = 0;  // heap in use
};
PerConnection memory_per_connection(World& w, std::size_t each) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = rss_kib(w.companion.pid());
    const long long idle_heap = w.companion.heap_bytes();
    w.sink.hold(kOpen);
    std::vector<Fd> clients;
    for (int i = 0; i < kOpen; ++i) {
        clients.push_back(testing::connect_tcp(w.companion.port()));
        if (!clients.back()) throw std::runtime_error("cannot connect to the tunnel");
    }
    std::vector<Fd> arrived = w.sink.held();
    if (each > 0) {
        const std::string chunk(each, 'm');
        std::thread writer([&] {
            for (auto& c : clients) testing::write_all(c.get(), chunk);
        });
        at_once(kOpen, [&](int i) {
            std::vector<char> buf(each);
            if (!testing::read_exact(arrived[i].get(), buf.data(), buf.size()))
                throw std::runtime_error("bytes lost");
        });
        writer.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the companion settle
    const long open = rss_kib(w.companion.pid());
    const long long open_heap = w.companion.heap_bytes();
    clients.clear();
    arrived.clear();
    return {static_cast<double>(open - idle) / kOpen,
            static_cast<double>(open_heap - idle_heap) / 1024.0 / kOpen};
}

void print_memory(World& w, const char* when) {
    // A first burst of as many connections brings the allocator and the companion's kept read
    // blocks to their working size, so that what follows is the connections' own cost.
    (void)memory_per_connection(w, kPerOpen);
    const PerConnection none = memory_per_connection(w, 0);
    const PerConnection moved = memory_per_connection(w, kPerOpen);
    std::printf("companion's side alone, %s, per open idle connection (%d of them): after it "
                "carried nothing %.1f KiB resident, %.1f KiB heap in use; after it carried %zu MiB "
                "%.1f KiB resident, %.1f KiB heap in use (%ld KiB resident in all now)\n",
                when, kOpen, none.rss_kib, none.heap_kib, kPerOpen >> 20, moved.rss_kib, moved.heap_kib,
                rss_kib(w.companion.pid()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--companion") == 0) return companion_main(argv[2], argv[3]);
    World w(argv[0]);
    world = &w;
    // Memory first, on a companion that has moved no bulk data yet.
    push(w.companion.port(), w.sink, 1);  // warm-up: code, the first handshake, the allocator
    push(w.alone.port(), w.null_platform, 1);
    print_memory(w, "before the rounds");
    const long warm_kib = rss_kib(w.companion.pid());

    bench::Rounds rounds(4, {.unit = benchmark::kMillisecond, .iterations = 1});
    rounds.group({{"direct", [](benchmark::State& s) { direct(s, 1); }},
                  {"socat_64k", [](benchmark::State& s) { socat(s, 1); }},
                  {"relay_hop", [](benchmark::State& s) { relay_hop(s, 1); }},
                  {"tunnel", [](benchmark::State& s) { tunnel_side(s, 1); }},
                  {"companion_hop", [](benchmark::State& s) { companion_hop(s, 1); }}});
    rounds.group({{"direct_x100", [](benchmark::State& s) { direct(s, kMany); }},
                  {"socat_64k_x100", [](benchmark::State& s) { socat(s, kMany); }},
                  {"relay_hop_x100", [](benchmark::State& s) { relay_hop(s, kMany); }},
                  {"tunnel_x100", [](benchmark::State& s) { tunnel_side(s, kMany); }},
                  {"companion_hop_x100", [](benchmark::State& s) { companion_hop(s, kMany); }}});
    rounds.ratio("tunnel", "direct", "the limit");
    rounds.ratio("tunnel", "socat_64k");
    rounds.ratio("tunnel", "relay_hop", "the relay's own hop");
    rounds.ratio("relay_hop", "socat_64k");
    rounds.ratio("companion_hop", "socat_64k", "one hop each");
    rounds.ratio("tunnel_x100", "direct_x100", "the limit");
    rounds.ratio("tunnel_x100", "socat_64k_x100");
    rounds.ratio("tunnel_x100", "relay_hop_x100", "the relay's own hop");
    rounds.ratio("relay_hop_x100", "socat_64k_x100");
    rounds.ratio("companion_hop_x100", "socat_64k_x100", "one hop each");
    rounds.run(argc, argv);

    for (const char* group : {"", "_x100"}) {
        std::printf("\nthroughput%s (medians, 1 GiB per round): ", group);
        for (std::string side : {"direct", "socat_64k", "relay_hop", "tunnel", "companion_hop"}) {
            const double ms = rounds.median(side + group);
            if (ms > 0) std::printf("%s %.0f MiB/s  ", side.c_str(), 1024.0 / (ms / 1000));
        }
    }
    std::printf("\n\nCPU seconds per GiB over all rounds (lower is better):\n");
    for (const auto& [who, cost] : costs)
        if (cost.gib > 0) std::printf("  %-28s %.3f s\n", who.c_str(), cost.seconds / cost.gib);
    for (const char* group : {" x1", " x100", " (hop alone) x1", " (hop alone) x100"}) {
        const auto ours = costs.find(std::string("companion") + group);
        const auto base = costs.find(std::string("socat") + std::strrchr(group, ' '));
        if (ours != costs.end() && base != costs.end() && ours->second.gib > 0 && base->second.gib > 0 &&
            base->second.seconds > 0)
            std::printf("  companion / socat%s = %.3f\n", group,
                        (ours->second.seconds / ours->second.gib) / (base->second.seconds / base->second.gib));
    }
    std::printf("\n");
    print_memory(w, "after the rounds");
    std::printf("companion's side alone: %ld KiB after a 1 GiB warm-up, peak %ld KiB during the "
                "tunnel's rounds\n",
                warm_kib, peak_kib);
    return 0;
}
