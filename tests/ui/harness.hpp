#pragma once
// A window shell under test: the real Application with the built-in configuration, a recording
// opener, a stand-in for the program's command handler that records which command bodies ran,
// a loopback HTTP server for pages of the "web origin", and helpers that pump the main loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/app.hpp"

namespace korvo::testing {

// Serves fixed bodies by path on 127.0.0.1 (also reachable as "localhost", a different origin).
class PageServer {
public:
    PageServer();
    ~PageServer();
    void put(std::string path, std::string body, std::string type = "text/html");
    int port() const { return port_; }
    std::string origin() const;       // http://127.0.0.1:PORT
    std::string other_origin() const; // http://localhost:PORT
    int hits(const std::string& path) const;

private:
    void serve();
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> pages_;  // guarded by mutex_
    std::map<std::string, int> hits_;                                   // guarded by mutex_
    std::thread thread_;
};

class RecordingOpener : public ui::Opener {
public:
    Result<void> open_url(const std::string& url) override {
        urls.push_back(url);
        return {};
    }
    Result<void> reveal(const std::string& path) override {
        revealed.push_back(path);
        return {};
    }
    std::vector<std::string> urls, revealed;
};

// The program's 19 window commands (the permission manifest also names workspace_titles, which
// no handler knows).
std::vector<std::string> program_commands();

class Shell {
public:
    explicit Shell(appconfig::AppContext context = appconfig::make_app_context());
    ~Shell();

    ui::Application& app() { return *app_; }
    RecordingOpener& opener() { return *opener_; }
    PageServer& server() { return server_; }

    // Adds the capability of the web origin's pages in "main", as start-up does.
    void grant_web_origin();

    // Opens an offscreen window on a page and waits until it finished loading.
    ui::Window* open(const std::string& label, const std::string& url, ui::WindowOptions opts = {});

    // Runs a function body in a page (it may await) and waits for its value.
    Result<nlohmann::json> run(ui::Window* w, const std::string& body);

    // Pumps the main loop until pred() holds; false after `limit`.
    static bool pump_until(const std::function<bool()>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Pumps the main loop for a while (to let things that should not happen have their chance).
    static void pump_for(std::chrono::milliseconds d);

    // Command bodies that ran, in order.
    std::vector<std::string> ran;
    // Replaces the stand-in body of a command.
    std::map<std::string, std::function<void(ui::Invoke&)>> bodies;
    // Commands the stand-in handler pretends not to know.
    std::vector<std::string> unknown;

private:
    PageServer server_;
    RecordingOpener* opener_ = nullptr;
    std::unique_ptr<ui::Application> app_;
};

}  // namespace korvo::testing
