// The HTTPS front against stunnel4 relaying the same loopback traffic with the same certificate,
// in interleaved rounds (each round runs both, the order alternating round by round):
//   - 1 GiB from a local server to a TLS client (download) and from the client to the server
//     (upload): throughput of the front, of stunnel, and of plain loopback TCP (the limit), and
//     the processor seconds per GiB of the front's process and of stunnel's (from /proc);
//   - 1,000 sequential new connections, each a full handshake and one small request;
//   - 1,000 round trips of 8 KiB (exactly one relay buffer) over one connection, the shape in
//     which bytes held back for a following send would wait for the kernel's timer;
//   - memory per idle relayed connection with 1,000 open: the growth of the relaying process's
//     resident memory, and for the front its heap split into what OpenSSL holds and the rest.
// The front runs in a child process of its own (this program with --serve-front), as stunnel
// does, so that both are measured alike and the clients' memory is not counted.
//
// Usage: bench_preview_front [rounds (default 5)]

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "baseline.hpp"
#include "preview/previewtls.hpp"
#include "preview/tunnel.hpp"
#include "support/sockets.hpp"
#include "support/tlsclient.hpp"

extern char** environ;

namespace {

using namespace korvo;
using bench::median;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr int kConnections = 1000;

// ---- the front's process ------------------------------------------------------------------

// Bytes that OpenSSL holds right now, counted through its allocation hooks (installed before
// OpenSSL allocates anything).
std::atomic<long> ssl_live{0};
constexpr std::size_t kHeader = 16;  // keeps the caller's pointer 16-byte aligned

void* ssl_malloc(std::size_t n, const char*, int) {
    auto* p = static_cast<char*>(std::malloc(n + kHeader));
    if (!p) return nullptr;
    *reinterpret_cast<std::size_t*>(p) = n;
    ssl_live += static_cast<long>(n);
    return p + kHeader;
}
void ssl_free(void* q, const char*, int) {
    if (!q) return;
    char* p = static_cast<char*>(q) - kHeader;
    ssl_live -= static_cast<long>(*reinterpret_cast<std::size_t*>(p));
    std::free(p);
}
void* ssl_realloc(void* q, std::size_t n, const char* f, int l) {
    if (!q) return ssl_malloc(n, f, l);
    if (n == 0) {
        ssl_free(q, f, l);
        return nullptr;
    }
    char* p = static_cast<char*>(q) - kHeader;
    const std::size_t old = *reinterpret_cast<std::size_t*>(p);
    auto* r = static_cast<char*>(std::realloc(p, n + kHeader));
    if (!r) return nullptr;
    *reinterpret_cast<std::size_t*>(r) = n;
    ssl_live += static_cast<long>(n) - static_cast<long>(old);
    return r + kHeader;
}

// Runs fronts for the target ports with the certificate in `dir`, prints their ports, answers
// "stats" lines with "<heap bytes> <OpenSSL bytes>", and ends when its input ends.
int serve_front(const char* dir, const std::vector<std::uint16_t>& targets) {
    CRYPTO_set_mem_functions(ssl_malloc, ssl_realloc, ssl_free);
    auto issued = previewtls::load_or_issue(dir, std::chrono::system_clock::now());
    if (!issued) return 1;
    auto acceptor = issued->acceptor();
    if (!acceptor) return 1;
    async::Runtime runtime;
    for (auto target : targets) {
        auto listener = tunnel::bind_loopback(runtime.executor(), 0);
        if (!listener) return 1;
        std::printf("%u\n", listener->local_endpoint().port());
        boost::asio::co_spawn(runtime.executor(), previewtls::serve(std::move(*listener), *acceptor, target),
                              boost::asio::detached);
    }
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        std::printf("%zu %ld\n", mallinfo2().uordblks, ssl_live.load());
        std::fflush(stdout);
    }
    return 0;
}

// ---- local servers -----------------------------------------------------------------------

const std::string& megabyte() {
    static const std::string chunk(1 << 20, 'p');
    return chunk;
}

// Accepts for ever on a thread of its own; each connection is handled by `handle` on a new
// thread, or on the accepting thread itself (sequential connections need no thread each).
enum class Handling { Thread, Inline };
class Server {
public:
    Server(std::function<void(Fd)> handle, Handling how)
        : handle_(std::move(handle)), how_(how), thread_([this] { run(); }) {
        thread_.detach();
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    void run() {
        for (;;) {
            Fd fd = listener_.accept();
            if (!fd) continue;
            if (how_ == Handling::Inline) {
                handle_(std::move(fd));
            } else {
                std::thread([this, fd = std::move(fd)]() mutable { handle_(std::move(fd)); }).detach();
            }
        }
    }
    testing::TcpListener listener_;
    std::function<void(Fd)> handle_;
    Handling how_;
    std::thread thread_;
};

std::string read_head(int fd) {
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

constexpr std::string_view kSmall = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr std::string_view kKeep = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Holds every connection open after answering its first request: one thread, poll over all.
class IdleServer {
public:
    IdleServer() : thread_([this] { run(); }) { thread_.detach(); }
    std::uint16_t port() const { return listener_.port(); }

private:
    void run() {
        std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
        std::vector<Fd> held;
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buf[512];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) testing::write_all(fds[i].fd, kKeep);
                if (n <= 0) fds[i].events = 0;  // ended: kept, never looked at again
            }
            if (fds[0].revents & POLLIN) {
                Fd fd = listener_.accept();
                if (fd) {
                    fds.push_back({fd.get(), POLLIN, 0});
                    held.push_back(std::move(fd));
                }
            }
        }
    }
    testing::TcpListener listener_;
    std::thread thread_;
};

// ---- the relays under test ---------------------------------------------------------------

struct Child {
    pid_t pid = 0;
    FILE* in = nullptr;   // its standard input
    FILE* out = nullptr;  // its standard output
};

Child spawn(std::vector<std::string> args, bool pipes) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to[2], from[2];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    }
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        ::close(to[0]);
        ::close(from[1]);
        c.in = ::fdopen(to[1], "w");
        c.out = ::fdopen(from[0], "r");
    }
    return c;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The processor time a process has used so far (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void wait_listening(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (testing::connect_tcp(port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nothing listens on " + std::to_string(port));
}

// ---- clients -------------------------------------------------------------------------------

using Connect = std::function<Result<testing::TlsClient>()>;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double download_tls(const Connect& connect) {
    auto start = Clock::now();
    auto c = connect();
    if (!c) throw std::runtime_error("connect: " + c.error());
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    for (;;) {
        auto n = c->read_some(buf.data(), buf.size());
        if (!n) throw std::runtime_error("read failed");
        if (*n == 0) break;
        got += *n;
    }
    if (got != kTotal) throw std::runtime_error("bytes lost");
    return seconds_since(start);
}

double upload_tls(const Connect& connect) {
    auto start = Clock::now();
    auto c = connect();
    if (!c) throw std::runtime_error("connect: " + c.error());
    for (std::size_t sent = 0; sent < kTotal; sent += megabyte().size())
        if (!c->write_all(megabyte())) throw std::runtime_error("write failed");
    c->shutdown_send();
    auto answer = c->read_to_end();
    if (!answer || *answer != std::to_string(kTotal)) throw std::runtime_error("upload lost bytes");
    return seconds_since(start);
}

double download_plain(std::uint16_t port) {
    auto start = Clock::now();
    Fd fd = testing::connect_tcp(port);
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    ssize_t n;
    while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
    if (got != kTotal) throw std::runtime_error("bytes lost");
    return seconds_since(start);
}

double upload_plain(std::uint16_t port) {
    auto start = Clock::now();
    Fd fd = testing::connect_tcp(port);
    for (std::size_t sent = 0; sent < kTotal; sent += megabyte().size())
        if (!testing::write_all(fd.get(), megabyte())) throw std::runtime_error("write failed");
    ::shutdown(fd.get(), SHUT_WR);
    auto answer = testing::read_to_end(fd.get());
    if (!answer || *answer != std::to_string(kTotal)) throw std::runtime_error("upload lost bytes");
    return seconds_since(start);
}

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

double sequential_tls(const Connect& connect) {
    auto start = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
        auto c = connect();
        if (!c) throw std::runtime_error("connect: " + c.error());
        if (!c->write_all(kRequest)) throw std::runtime_error("write failed");
        auto answer = c->read_to_end();
        if (!answer || *answer != kSmall) throw std::runtime_error("bad answer");
    }
    return seconds_since(start);
}

double sequential_plain(std::uint16_t port) {
    auto start = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
        Fd fd = testing::connect_tcp(port);
        if (!fd || !testing::write_all(fd.get(), kRequest)) throw std::runtime_error("write failed");
        auto answer = testing::read_to_end(fd.get());
        if (!answer || *answer != kSmall) throw std::runtime_error("bad answer");
    }
    return seconds_since(start);
}

constexpr int kTrips = 1000;

// Sends 8 KiB and reads it back, kTrips times, over one connection to an echoing server.
template <class Write, class Read>
double round_trips(Write write, Read read) {
    static const std::string block(8192, 'e');
    std::string back(block.size(), '\0');
    auto start = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
        if (!write(block)) throw std::runtime_error("write failed");
        for (std::size_t have = 0; have < back.size();) {
            const std::size_t n = read(back.data() + have, back.size() - have);
            if (n == 0) throw std::runtime_error("echo ended");
            have += n;
        }
    }
    return seconds_since(start);
}

double echo_tls(const Connect& connect) {
    auto c = connect();
    if (!c) throw std::runtime_error("connect: " + c.error());
    return round_trips([&](std::string_view b) { return c->write_all(b); },
                       [&](char* out, std::size_t n) { return c->read_some(out, n).value_or(0); });
}

double echo_plain(std::uint16_t port) {
    Fd fd = testing::connect_tcp(port);
    return round_trips([&](std::string_view b) { return testing::write_all(fd.get(), b); },
                       [&](char* out, std::size_t n) {
                           const ssize_t r = ::read(fd.get(), out, n);
                           return r > 0 ? static_cast<std::size_t>(r) : std::size_t{0};
                       });
}

void raise_descriptor_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

// Opens n connections through the relay, one request each, and keeps them open; answers the
// relay's resident memory growth in KiB over those connections.
struct Opened {
    std::vector<testing::TlsClient> clients;
};
void open_idle(const Connect& connect, Opened& opened, int n) {
    for (int i = 0; i < n; ++i) {
        auto c = connect();
        if (!c) throw std::runtime_error("connect: " + c.error());
        if (!c->write_all(kRequest)) throw std::runtime_error("write failed");
        char buf[64];
        std::size_t got = 0;
        while (got < kKeep.size()) {
            auto r = c->read_some(buf, sizeof buf);
            if (!r || *r == 0) throw std::runtime_error("no answer");
            got += *r;
        }
        opened.clients.push_back(std::move(*c));
    }
}

std::pair<std::size_t, long> front_stats(Child& front) {
    std::fputs("stats\n", front.in);
    std::fflush(front.in);
    std::size_t heap = 0;
    long ssl = 0;
    if (std::fscanf(front.out, "%zu %ld", &heap, &ssl) != 2) throw std::runtime_error("no stats");
    return {heap, ssl};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--serve-front") {
        std::vector<std::uint16_t> targets;
        for (int i = 3; i < argc; ++i) targets.push_back(static_cast<std::uint16_t>(std::stoi(argv[i])));
        return serve_front(argv[2], targets);
    }
    const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    bench::Scratch scratch("korvo-bench-front");
    auto issued = previewtls::load_or_issue(scratch.path(), std::chrono::system_clock::now());
    if (!issued) throw std::runtime_error(issued.error());
    const std::string cert = (scratch.path() / "cert.pem").string(), key = (scratch.path() / "key.pem").string();

    Server down([](Fd fd) {
        for (std::size_t sent = 0; sent < kTotal; sent += megabyte().size())
            if (!testing::write_all(fd.get(), megabyte())) return;
    }, Handling::Thread);
    Server up([](Fd fd) {
        std::vector<char> buf(1 << 16);
        std::size_t got = 0;
        ssize_t n;
        while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
        testing::write_all(fd.get(), std::to_string(got));
    }, Handling::Thread);
    Server small([](Fd fd) {
        read_head(fd.get());
        testing::write_all(fd.get(), kSmall);
    }, Handling::Inline);
    IdleServer idle;
    Server echo([](Fd fd) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
            if (!testing::write_all(fd.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }, Handling::Thread);
    const std::vector<std::uint16_t> targets{down.port(), up.port(), small.port(), idle.port(), echo.port()};

    // The front, in a process of its own.
    std::vector<std::string> args{"/proc/self/exe", "--serve-front", scratch.path().string()};
    for (auto t : targets) args.push_back(std::to_string(t));
    Child front = spawn(args, true);
    std::vector<std::uint16_t> front_ports;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        unsigned p = 0;
        if (std::fscanf(front.out, "%u", &p) != 1) throw std::runtime_error("the front did not start");
        front_ports.push_back(static_cast<std::uint16_t>(p));
    }

    // stunnel with the same certificate and key, at its quietest.
    std::vector<std::uint16_t> stunnel_ports;
    std::string conf = "foreground = yes\npid =\ndebug = 0\noutput = /dev/null\n";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::uint16_t p = testing::unused_port();
        stunnel_ports.push_back(p);
        conf += "[s" + std::to_string(i) + "]\naccept = 127.0.0.1:" + std::to_string(p) + "\nconnect = 127.0.0.1:" +
                std::to_string(targets[i]) + "\ncert = " + cert + "\nkey = " + key +
                "\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    }
    const std::string conf_path = (scratch.path() / "stunnel.conf").string();
    std::ofstream(conf_path) << conf;
    Child stunnel = spawn({"/usr/bin/stunnel4", conf_path}, false);
    for (auto p : stunnel_ports) wait_listening(p);

    testing::TlsConfig client_config(issued->cert_pem);
    auto via = [&](std::uint16_t port) -> Connect {
        return [&client_config, port] { return testing::TlsClient::connect(client_config, port); };
    };
    {
        auto a = via(front_ports[2])(), b = via(stunnel_ports[2])();
        if (!a || !b) throw std::runtime_error("a relay refuses the handshake");
        std::printf("negotiated: front %s %s, stunnel %s %s\n", a->version().c_str(), a->cipher().c_str(),
                    b->version().c_str(), b->cipher().c_str());
    }

    // Wall time of each run, and the processor time the relaying process spent on it.
    struct Series {
        std::vector<double> front, stunnel, plain, front_cpu, stunnel_cpu;
    } dl, ul, seq, trips;
    auto timed = [](pid_t relay, std::vector<double>& wall, std::vector<double>& cpu, auto run) {
        const double before = cpu_seconds(relay);
        wall.push_back(run());
        cpu.push_back(cpu_seconds(relay) - before);
    };
    for (int r = 0; r < rounds; ++r) {
        // Both sides in every round; which goes first alternates.
        const bool front_first = r % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool is_front = (side == 0) == front_first;
            const pid_t pid = is_front ? front.pid : stunnel.pid;
            const auto& ports = is_front ? front_ports : stunnel_ports;
            auto pick = [&](Series& s) -> std::pair<std::vector<double>&, std::vector<double>&> {
                if (is_front) return {s.front, s.front_cpu};
                return {s.stunnel, s.stunnel_cpu};
            };
            auto [dw, dc] = pick(dl);
            timed(pid, dw, dc, [&] { return download_tls(via(ports[0])); });
            auto [uw, uc] = pick(ul);
            timed(pid, uw, uc, [&] { return upload_tls(via(ports[1])); });
            auto [sw, sc] = pick(seq);
            timed(pid, sw, sc, [&] { return sequential_tls(via(ports[2])); });
            auto [tw, tc] = pick(trips);
            timed(pid, tw, tc, [&] { return echo_tls(via(ports[4])); });
        }
        dl.plain.push_back(download_plain(down.port()));
        ul.plain.push_back(upload_plain(up.port()));
        seq.plain.push_back(sequential_plain(small.port()));
        trips.plain.push_back(echo_plain(echo.port()));
        std::printf("round %d: download front %.3f s, stunnel %.3f s, plain %.3f s; upload front %.3f s, stunnel %.3f s, "
                    "plain %.3f s; %d connections front %.3f s, stunnel %.3f s, plain %.3f s; %d round trips "
                    "front %.3f s, stunnel %.3f s, plain %.3f s\n",
                    r + 1, dl.front.back(), dl.stunnel.back(), dl.plain.back(), ul.front.back(), ul.stunnel.back(),
                    ul.plain.back(), kConnections, seq.front.back(), seq.stunnel.back(), seq.plain.back(), kTrips,
                    trips.front.back(), trips.stunnel.back(), trips.plain.back());
        std::fflush(stdout);
    }

    auto mibs = [](double s) { return 1024.0 / s; };
    std::printf("\nmedians of %d rounds (relay processor time in parentheses):\n", rounds);
    for (auto [name, s] : {std::pair{"download", &dl}, std::pair{"upload", &ul}}) {
        const double f = median(s->front), t = median(s->stunnel), p = median(s->plain);
        std::printf("  1 GiB %s: front %.0f MiB/s (%.2f s), stunnel %.0f MiB/s (%.2f s), plain loopback %.0f MiB/s "
                    "(the limit); front throughput / stunnel throughput = %.3f\n",
                    name, mibs(f), median(s->front_cpu), mibs(t), median(s->stunnel_cpu), mibs(p), t / f);
    }
    // kTotal is 1 GiB: the relay's processor time per run is its time per GiB.
    std::printf("relay processor seconds per GiB (front / stunnel4, goal: at most 1.0):\n");
    bench::print_ratio("  download: front", dl.front_cpu, "stunnel4", dl.stunnel_cpu, "s");
    bench::print_ratio("  upload: front", ul.front_cpu, "stunnel4", ul.stunnel_cpu, "s");
    {
        const double f = median(seq.front), t = median(seq.stunnel), p = median(seq.plain);
        std::printf("  %d sequential connections: front %.3f s (%.2f s), stunnel %.3f s (%.2f s), plain loopback %.3f s "
                    "(the limit); front time / stunnel time = %.3f\n",
                    kConnections, f, median(seq.front_cpu), t, median(seq.stunnel_cpu), p, f / t);
    }

    {
        const double f = median(trips.front), t = median(trips.stunnel), p = median(trips.plain);
        std::printf("  %d round trips of 8 KiB: front %.3f s (%.2f s), stunnel %.3f s (%.2f s), plain loopback %.3f s "
                    "(the limit); front time / stunnel time = %.3f\n",
                    kTrips, f, median(trips.front_cpu), t, median(trips.stunnel_cpu), p, f / t);
    }

    // Memory per idle relayed connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long front_before = rss_kib(front.pid), stunnel_before = rss_kib(stunnel.pid);
    const auto [heap_before, ssl_before] = front_stats(front);
    Opened through_front, through_stunnel;
    open_idle(via(front_ports[3]), through_front, kConnections);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long front_after = rss_kib(front.pid);
    const auto [heap_after, ssl_after] = front_stats(front);
    open_idle(via(stunnel_ports[3]), through_stunnel, kConnections);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long stunnel_after = rss_kib(stunnel.pid);
    const double heap_per = static_cast<double>(heap_after - heap_before) / kConnections;
    const double ssl_per = static_cast<double>(ssl_after - ssl_before) / kConnections;
    std::printf("\n%d idle relayed connections (one request each, then held open):\n", kConnections);
    std::printf("  front: resident memory %ld -> %ld KiB, %.1f KiB per connection; heap %.1f KiB per connection, "
                "of it OpenSSL %.1f KiB (TLS state) and the relay's own %.1f KiB; the bar, two 8 KiB buffers plus "
                "the TLS state: %.1f KiB\n",
                front_before, front_after, static_cast<double>(front_after - front_before) / kConnections,
                heap_per / 1024, ssl_per / 1024, (heap_per - ssl_per) / 1024, 16 + ssl_per / 1024);
    std::printf("  stunnel: resident memory %ld -> %ld KiB, %.1f KiB per connection\n", stunnel_before, stunnel_after,
                static_cast<double>(stunnel_after - stunnel_before) / kConnections);

    through_front.clients.clear();
    through_stunnel.clients.clear();
    std::fclose(front.in);
    ::waitpid(front.pid, nullptr, 0);
    ::kill(stunnel.pid, SIGTERM);
    ::waitpid(stunnel.pid, nullptr, 0);
    std::fflush(stdout);
    // The local servers' threads run until the end; the process ends without destroying them.
    std::error_code ignored;
    std::filesystem::remove_all(scratch.path(), ignored);
    std::_Exit(0);
}
