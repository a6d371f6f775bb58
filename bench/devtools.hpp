#pragma once
// A headless Chromium kept running and driven over its DevTools protocol, the way a program that
// takes many page screenshots uses a browser: started once, then a new page per shot. Only what
// the page-capture benchmark needs: calls answered by id, events waited for by name and session.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace korvo::bench {

class DevTools {
public:
    // Starts `chromium` with `flags` and --remote-debugging-port=0, reads the browser's address
    // from the line "DevTools listening on ws://..." on its standard error and connects to it.
    explicit DevTools(std::vector<std::string> flags, std::chrono::seconds limit = std::chrono::seconds(30))
        : limit_(limit), ws_(io_) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args{"chromium", "--remote-debugging-port=0"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.emplace_back("about:blank");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::fflush(stdout);
        const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        if (spawned != 0) {
            ::close(err[0]);
            throw std::runtime_error("cannot start chromium");
        }
        const std::string address = listening_address(err[0]);
        // The rest of its standard error is kept (for a failure's message) so that the browser
        // never blocks on a full pipe.
        // The browser's helper processes share the pipe and may outlive it for a moment: the
        // reader stops when told, not only at the pipe's end.
        drain_ = std::thread([this, fd = err[0]] {
            char buf[4096];
            while (!stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
                if (output_.size() > 65536) output_.erase(0, output_.size() - 65536);
            }
            ::close(fd);
        });
        if (address.empty()) {
            stop();
            throw std::runtime_error("chromium did not say where DevTools listen: " + output());
        }
        auto url = boost::urls::parse_uri(address);
        if (!url) {
            stop();
            throw std::runtime_error("unreadable DevTools address " + address);
        }
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint at(asio::ip::make_address(url->host()), url->port_number());
        boost::beast::get_lowest_layer(ws_).connect(at);
        ws_.handshake(url->authority().buffer(), url->path());
    }

    ~DevTools() {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        stop();
    }

    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;

    // Calls a method (of the browser, or of an attached page's session) and answers its result;
    // throws the protocol's error. Events that arrive meanwhile are kept for wait_event.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        const std::string& session = {}) {
        const int id = next_id_++;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        ws_.write(boost::asio::buffer(message.dump()));
        for (;;) {
            nlohmann::json in = read();
            if (!in.contains("id")) {
                events_.push_back(std::move(in));
                continue;
            }
            if (in["id"] != id) continue;
            if (in.contains("error")) throw std::runtime_error(method + ": " + in["error"].dump());
            return in.value("result", nlohmann::json::object());
        }
    }

    // Waits for an event of a session and answers its parameters.
    nlohmann::json wait_event(const std::string& method, const std::string& session) {
        auto matches = [&](const nlohmann::json& e) {
            return e.value("method", "") == method && e.value("sessionId", "") == session;
        };
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (matches(*it)) {
                nlohmann::json params = (*it)["params"];
                events_.erase(events_.begin(), it + 1);
                return params;
            }
        }
        events_.clear();
        for (;;) {
            nlohmann::json in = read();
            if (matches(in)) return in["params"];
        }
    }

    // Forgets the events kept so far.
    void forget_events() { events_.clear(); }

    // The browser's standard error after its address line (the last 64 KiB).
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    // Reads lines from the browser's standard error until the address line or the time limit.
    std::string listening_address(int fd) {
        constexpr std::string_view kSays = "DevTools listening on ";
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        std::string text;
        for (;;) {
            if (const std::size_t at = text.find(kSays); at != std::string::npos) {
                const std::size_t end = text.find('\n', at);
                if (end != std::string::npos) return text.substr(at + kSays.size(), end - at - kSays.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                      std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        output_ = text;
        return {};
    }

    // One message, within the time limit.
    nlohmann::json read() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(ws_).expires_after(limit_);
        ws_.async_read(buffer, [&](boost::beast::error_code e, std::size_t) { ec = e; });
        io_.restart();
        io_.run();
        if (ec) throw std::runtime_error("DevTools connection: " + ec.message() + "; chromium said: " + output());
        return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        stopping_ = true;
        if (drain_.joinable()) drain_.join();
    }

    const std::chrono::seconds limit_;
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    pid_t pid_ = 0;
    int next_id_ = 1;
    std::deque<nlohmann::json> events_;
    std::atomic<bool> stopping_{false};
    std::thread drain_;
    mutable std::mutex mutex_;
    std::string output_;  // guarded by mutex_
};

}  // namespace korvo::bench
