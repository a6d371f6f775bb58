// ports.list over 1,000 listening sockets spread over 50 job processes, against `ss -ltnp` on the
// same sockets; and the port choice of a service launch on a crowded range against one on a free
// port. Each comparison runs in alternating rounds.
//
// Run: build/default/bench/bench_ports. The last lines print the ratios.
// Every socket listens on 127.0.0.1 only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rounds.hpp"

#include "exec/jobs.hpp"
#include "exec/ports.hpp"
#include "exec/services.hpp"
#include "exec/svcports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvo;

constexpr int kProcesses = 50;
constexpr int kPerProcess = 20;

int listen_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What each job process runs: this program with "--listen N" holds N loopback listeners.
[[noreturn]] void serve(int count) {
    for (int i = 0; i < count; ++i)
        if (listen_loopback(0) < 0) std::_Exit(1);
    for (;;) ::pause();
}

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// 50 background jobs of one application folder, 20 listening sockets each, with two of the
// ports declared as host ports of services.
struct Workload {
    fs::path root;
    fs::path app;
    std::shared_ptr<jobs::Jobs> table;
    nlohmann::json params;

    Workload() {
        char tmpl[] = "/tmp/korvo-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        app = root / "app";
        fs::create_directories(app / "ws");
        table = std::make_shared<jobs::Jobs>(root / "bin", std::make_shared<jobs::ServiceFile>());
        params = {{"workspace", (app / "ws").string()}};
        const std::string cmd = "exec '" + self_exe().string() + "' --listen " +
                                std::to_string(kPerProcess);
        for (int i = 0; i < kProcesses; ++i) {
            auto p = params;
            p["job_id"] = "listener" + std::to_string(i);
            p["command"] = cmd;
            if (!table->start(p)) throw std::runtime_error("job.start failed");
        }
        for (int tries = 0;; ++tries) {
            auto r = ports::list(params, *table);
            if (r && r->at("ports").size() >= kProcesses * kPerProcess) {
                auto first = (*r)["ports"][0].get<std::uint16_t>();
                (void)jobs::write_services(
                    app, {jobs::Service{.name = "web", .command = "", .cwd = ".", .port = 3000,
                                        .host_port = first}});
                break;
            }
            if (tries > 500) throw std::runtime_error("listeners did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Workload() {
        table->shutdown();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Workload& workload() {
    static Workload w;
    return w;
}

void BM_ports_list(benchmark::State& state) {
    auto& w = workload();
    std::size_t n = 0;
    for (auto _ : state) {
        auto r = ports::list(w.params, *w.table);
        if (!r) state.SkipWithError(r.error().c_str());
        n = r->at("ports").size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["ports"] = static_cast<double>(n);
}

// Breakdown: the socket tables alone, without mapping sockets to processes.
void BM_socket_tables(benchmark::State& state) {
    workload();
    for (auto _ : state) benchmark::DoNotOptimize(ports::listening_ports());
}

// `ss -ltnp` with its whole output read, as a caller would.
void BM_ss_ltnp(benchmark::State& state) {
    workload();
    std::size_t bytes = 0;
    for (auto _ : state) {
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        char* argv[] = {const_cast<char*>("ss"), const_cast<char*>("-ltnp"), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ss", &fa, nullptr, argv, environ) != 0)
            state.SkipWithError("cannot run ss");
        posix_spawn_file_actions_destroy(&fa);
        ::close(pipefd[1]);
        char buf[65536];
        bytes = 0;
        for (ssize_t r; (r = ::read(pipefd[0], buf, sizeof buf)) > 0;) bytes += r;
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// A service declared on a port that is busy together with the next 150: allocate() tests
// 152 candidates (each with up to two binds) after one listing.
struct Crowd {
    std::uint16_t base = 0;
    std::vector<int> fds;
    Crowd() {
        for (unsigned b = 20000; b < 40000 && fds.empty(); b += 200) {
            std::vector<int> held;
            for (unsigned p = b; p <= b + 151; ++p) {
                int fd = listen_loopback(static_cast<std::uint16_t>(p));
                if (fd < 0) break;
                held.push_back(fd);
            }
            if (held.size() == 152) {
                ::close(held.back());  // b + 151 stays free: the answer
                held.pop_back();
                base = static_cast<std::uint16_t>(b);
                fds = std::move(held);
            } else {
                for (int fd : held) ::close(fd);
            }
        }
        if (fds.empty()) throw std::runtime_error("no free range for the crowd");
    }
};

void BM_allocate_crowded(benchmark::State& state) {
    static Crowd crowd;
    std::uint16_t got = 0;
    for (auto _ : state) {
        got = svcports::allocate(crowd.base, std::nullopt, {});
        benchmark::DoNotOptimize(got);
    }
    if (got != crowd.base + 151) state.SkipWithError("unexpected port");
    state.counters["offset"] = got - crowd.base;
}

// Baseline: the declared port is free, so allocate() lists once and tests one candidate.
void BM_allocate_free(benchmark::State& state) {
    const std::uint16_t base = 41000;
    for (auto _ : state) benchmark::DoNotOptimize(svcports::allocate(base, std::nullopt, {}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) serve(std::atoi(argv[2]));
    workload();  // the listeners come up before any round, outside the measurement
    bench::Rounds rounds(6, {.unit = benchmark::kMicrosecond});
    rounds.group({{"ports_list", BM_ports_list}, {"ss_ltnp", BM_ss_ltnp}, {"socket_tables", BM_socket_tables}});
    rounds.group({{"allocate_free", BM_allocate_free}, {"allocate_crowded", BM_allocate_crowded}});
    rounds.ratio("ports_list", "ss_ltnp");
    rounds.ratio("socket_tables", "ports_list", "the socket tables' share of ports.list");
    rounds.ratio("allocate_crowded", "allocate_free");
    rounds.run(argc, argv);
    return 0;
}
