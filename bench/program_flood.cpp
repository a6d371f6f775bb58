// A flood of one HTTPS front: what becomes of the companion when a local user opens thousands of
// connections to one of its fronts, under a desktop's usual descriptor limit. A measurement, not
// a speed figure: for each program given (the test build when none is), each descriptor limit
// and each kind of flood, the companion is started afresh, linked, given a front (the consent
// dialog answered through xdotool), flooded with 5,000 loopback connections (silent TCP, or TLS
// connections that finish their handshake and idle), and then asked over the link for fs.stat,
// fs.dir_size, job.start and exec, and through the front for a fresh HTTPS request, while the
// flood is held and again once it has ended. The programs take turns case by case.
//
// Run inside scripts/session.sh (it needs a display and xdotool):
//   scripts/session.sh build/default/bench/bench_program_flood [program ...]

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop.hpp"
#include "support/platform.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using korvo::testing::Desktop;
using korvo::testing::HttpRequest;
using korvo::testing::HttpResponse;
using korvo::testing::PageAgent;
using korvo::testing::Peer;
using korvo::testing::Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlood = 5000;

// One loopback connection driven without blocking: connect, then (for TLS) the handshake.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool connected = false;
    bool shaken = false;
    bool dead = false;
};

int open_nonblocking(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the flood and drives it until every connection is up (TLS: handshaken) or `limit`
// passed; answers how many got there.
int flood(std::vector<Conn>& conns, std::uint16_t port, SSL_CTX* tls, Clock::duration limit) {
    for (int i = 0; i < kFlood; ++i) conns.push_back({.fd = open_nonblocking(port)});
    const auto until = Clock::now() + limit;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Conn*> of;
        int done = 0;
        for (auto& c : conns) {
            if (c.fd < 0 || c.dead) continue;
            if (tls ? c.shaken : c.connected) {
                ++done;
                continue;
            }
            short want = POLLOUT;
            if (c.ssl) want = SSL_want_read(c.ssl) ? POLLIN : POLLOUT;
            fds.push_back({c.fd, want, 0});
            of.push_back(&c);
        }
        if (fds.empty() || Clock::now() >= until) return done;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const int ms = static_cast<int>(left.count());
        if (::poll(fds.data(), fds.size(), std::max(ms, 1)) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Conn& c = *of[i];
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    c.dead = true;
                    continue;
                }
                c.connected = true;
                if (!tls) continue;
                c.ssl = SSL_new(tls);
                SSL_set_fd(c.ssl, c.fd);
            }
            ERR_clear_error();
            const int r = SSL_connect(c.ssl);
            if (r == 1) {
                c.shaken = true;
            } else {
                const int e = SSL_get_error(c.ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c.dead = true;
            }
        }
    }
}

void close_all(std::vector<Conn>& conns) {
    for (auto& c : conns) {
        if (c.ssl) SSL_free(c.ssl);
        if (c.fd >= 0) ::close(c.fd);
    }
    conns.clear();
}

// A fresh HTTPS request through the front: "answered" (with the body), or what went wrong within
// `limit`.
std::string fresh_request(std::uint16_t port, SSL_CTX* tls, Clock::duration limit) {
    std::vector<Conn> one;
    one.push_back({.fd = open_nonblocking(port)});
    const auto until = Clock::now() + limit;
    Conn& c = one[0];
    auto wait = [&](short what) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{c.fd, what, 0};
        return ::poll(&p, 1, static_cast<int>(left)) > 0;
    };
    std::string out = "no connection";
    if (c.fd >= 0 && wait(POLLOUT)) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, c.fd);
        out = "no handshake";
        for (;;) {
            ERR_clear_error();
            const int r = SSL_connect(c.ssl);
            if (r == 1) break;
            const int e = SSL_get_error(c.ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                !wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                close_all(one);
                return out;
            }
        }
        const std::string ask = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(c.ssl, ask.data(), static_cast<int>(ask.size()));
        out = "no answer";
        std::string got;
        char buf[4096];
        for (;;) {
            const int n = SSL_read(c.ssl, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
            break;
        }
        if (got.starts_with("HTTP/1.1 200")) out = "answered";
    }
    close_all(one);
    return out;
}

json request(Peer& peer, int id, const std::string& method, json params) {
    peer.send(json{{"id", id}, {"method", method}, {"params", std::move(params)}, {"t", "rpc"}}.dump());
    for (int i = 0; i < 50; ++i) {
        auto frame = peer.next(20s);
        if (!frame) break;
        auto v = json::parse(*frame);
        if (v.value("t", "") == "reply" && v["id"] == id) return v;
    }
    return nullptr;
}

// "ok", or the error text of the reply (or "no reply").
std::string outcome(const json& reply) {
    if (!reply.is_object()) return "no reply";
    if (reply["ok"] == true) return "ok";
    std::string error = reply.contains("error") ? reply["error"].dump() : reply.dump();
    return error.substr(0, 60);
}

int count_fds(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

struct Case {
    rlim_t soft, hard;
    bool tls;
};

bool run_case(const std::string& program, const Case& c, SSL_CTX* tls) {
    Platform platform;
    PageAgent agent(platform);
    Platform dev;
    dev.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/plain", .body = "dev", .headers = {}};
    });
    Desktop desktop;
    desktop.use(platform);
    desktop.executable = program;
    desktop.descriptors = {c.soft, c.hard};
    desktop.start();
    if (!agent.wait_loaded()) {
        std::fprintf(stderr, "the web page never loaded:\n%s\n", desktop.output().c_str());
        return false;
    }
    auto linked = agent.invoke("device_connect", {{"userId", 7}, {"deviceId", "dev-1"}, {"deviceToken", "token-flood"}});
    auto peer = platform.accept();
    if (!linked || !peer) return false;
    agent.invoke_later("preview_embed", {{"url", "http://127.0.0.1:" + std::to_string(dev.port())}, {"ask", true}});
    unsigned long dialog = korvo::testing::x11::find_window(desktop.pid(), "信任本机预览证书");
    if (!dialog ||
        std::system(("xdotool windowfocus --sync " + std::to_string(dialog) + " key alt+t").c_str()) != 0)
        return false;
    json call;
    for (int i = 0; i < 200 && call.is_null(); ++i, std::this_thread::sleep_for(50ms)) {
        auto got = agent.run("return window.__calls[\"preview_embed\"] || null;");
        if (got && !got->is_null()) call = *got;
    }
    if (!call.is_object() || call["ok"] != true) return false;
    const std::string https = call["value"];
    const auto front = static_cast<std::uint16_t>(std::stoi(https.substr(https.rfind(':') + 1)));
    const int fds_before = count_fds(desktop.pid());

    std::vector<Conn> conns;
    const auto started = Clock::now();
    const int up = flood(conns, front, c.tls ? tls : nullptr, 15s);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(1s);
    const int fds_during = count_fds(desktop.pid());
    fs::path ws = desktop.workspace() / "app" / "main";
    fs::create_directories(ws);
    const std::string stat = outcome(request(*peer, 1, "fs.stat", {{"path", ws.string()}}));
    const std::string size = outcome(request(*peer, 2, "fs.dir_size", {{"path", ws.string()}}));
    const std::string job =
        outcome(request(*peer, 3, "job.start", {{"workspace", ws.string()}, {"job_id", "j1"}, {"command", "true"}}));
    const json echo = request(*peer, 4, "exec", {{"command", "echo alive"}});
    const bool alive = echo.is_object() && echo["result"].is_object() && echo["result"]["stdout"] == "alive\n";
    const std::string exec = alive ? "ok" : outcome(echo);
    const std::string during = fresh_request(front, tls, 5s);

    close_all(conns);
    std::this_thread::sleep_for(2s);
    const std::string after = fresh_request(front, tls, 20s);
    const std::string job_after = outcome(
        request(*peer, 5, "job.start", {{"workspace", ws.string()}, {"job_id", "j2"}, {"command", "true"}}));
    const std::string info = outcome(request(*peer, 6, "info", json::object()));

    std::printf("%-44s limit %5lu:%-5lu %-4s flood: %4d of %d up in %4.1f s | program fds %4d -> %4d | "
                "fs.stat %s, fs.dir_size %s, job.start %s, exec %s | https during %s | after: https %s, "
                "job.start %s, link %s\n",
                program.c_str(), static_cast<unsigned long>(c.soft), static_cast<unsigned long>(c.hard),
                c.tls ? "TLS" : "TCP", up, kFlood, took, fds_before, fds_during, stat.c_str(), size.c_str(),
                job.c_str(), exec.c_str(), during.c_str(), after.c_str(), job_after.c_str(), info.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
    if (programs.empty()) programs.push_back(Desktop::program());
    // The flood needs more descriptors than any limit measured here.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < kFlood + 500) {
        std::fprintf(stderr, "this process may open only %lu descriptors\n", static_cast<unsigned long>(own.rlim_cur));
        return 1;
    }
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);

    const Case cases[] = {{1024, 1024, false}, {1024, 1024, true}, {1024, 4096, false}, {1024, 4096, true}};
    for (const auto& c : cases) {
        for (const auto& program : programs) {
            if (!run_case(program, c, tls)) {
                std::fprintf(stderr, "%s: the case could not be set up\n", program.c_str());
                return 1;
            }
        }
    }
    SSL_CTX_free(tls);
    return 0;
}
