// The real program, started as a user starts it, against the test platform that serves its web
// origin, console script and WebSocket endpoints.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop.hpp"
#include "tests/app/buspeer.hpp"
#include "tests/update/kit.hpp"
#include "update/update.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "link/hub.hpp"
#include "support/sockets.hpp"
#include "support/tlsclient.hpp"

namespace korvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTitle = "Korvo";

// One platform request over the link and its reply frame.
json request(Peer& peer, int id, const std::string& method, json params = json::object()) {
    peer.send(json{{"id", id}, {"method", method}, {"params", std::move(params)}, {"t", "rpc"}}.dump());
    for (int i = 0; i < 50; ++i) {
        auto frame = peer.next(30s);
        if (!frame) break;
        auto v = json::parse(*frame);
        if (v.value("t", "") == "reply" && v["id"] == id) return v;
    }
    return nullptr;
}

class Program : public ::testing::Test {
protected:
    Program() { desktop_.use(platform_); }

    // Starts the program and waits for the platform's page to ask for work.
    void start_on_web_page() {
        desktop_.start();
        ASSERT_TRUE(agent_.wait_loaded()) << "the web page never loaded; the program wrote:\n" << desktop_.output();
        main_ = x11::find_window(desktop_.pid(), kTitle);
        ASSERT_NE(main_, 0u);
    }

    std::shared_ptr<Peer> link(std::uint64_t user = 7) {
        auto done = agent_.invoke("device_connect",
                                  {{"userId", user}, {"deviceId", "dev-1"}, {"deviceToken", "token-Zq8w-secret"}});
        EXPECT_TRUE(done) << done.error();
        auto peer = platform_.accept();
        EXPECT_TRUE(peer) << "the program never dialled the platform";
        return peer;
    }

    Platform platform_;
    PageAgent agent_{platform_};
    Desktop desktop_;
    unsigned long main_ = 0;
};

TEST_F(Program, OpensTheWebPageWhenTheOriginAnswersAndTheOfflinePageWhenItDoesNot) {
    struct Row {
        int status;
        bool web_page;
    };
    for (Row row : {Row{200, true}, Row{302, true}, Row{404, false}}) {
        SCOPED_TRACE(row.status);
        Platform platform;
        PageAgent agent(platform, row.status);
        Desktop desktop;
        desktop.use(platform);
        desktop.start();
        unsigned long main = x11::find_window(desktop.pid(), kTitle);
        ASSERT_NE(main, 0u);
        ASSERT_TRUE(x11::wait_viewable(main, true));
        EXPECT_EQ(agent.wait_loaded(1, row.web_page ? 30s : 3s), row.web_page);
        // The console script is asked for only when the origin answered.
        EXPECT_EQ(platform.http_requests("/__korvo/console.js").size(), row.web_page ? 1u : 0u);
        if (row.web_page) {
            auto activity = agent.invoke("desktop_activity");
            ASSERT_TRUE(activity) << activity.error();
            // The script is missing (404): that is the one warning of this start.
            ASSERT_EQ(activity->size(), 1u) << activity->dump();
            EXPECT_EQ((*activity)[0]["method"], "console_script");
            EXPECT_EQ((*activity)[0]["detail"],
                      state::clip_detail("收报错的脚本取不到 (" + platform.origin() +
                                         "/__korvo/console.js): HTTP status 404"));
        }
    }
}

TEST_F(Program, AnOriginThatNeverAnswersGivesTheOfflinePageAfterFiveSeconds) {
    TcpListener silent;  // accepts connections (the kernel does) and never answers
    desktop_.env["KORVO_TEST_WEB_ORIGIN"] = "http://127.0.0.1:" + std::to_string(silent.port());
    auto started = std::chrono::steady_clock::now();
    desktop_.start();
    unsigned long main = x11::find_window(desktop_.pid(), kTitle, 20s);
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(x11::wait_viewable(main, true));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
}


// Every group marker the program keeps under the workspace root.
std::vector<fs::path> markers(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "group") out.push_back(it->path());
    return out;
}

TEST_F(Program, TheOfflinePagesRetryOpensTheWebPageOnceTheOriginAnswers) {
    agent_.set_root_status(404);
    desktop_.start();
    unsigned long main = x11::find_window(desktop_.pid(), kTitle);
    ASSERT_NE(main, 0u);
    EXPECT_FALSE(agent_.wait_loaded(1, 1s));
    // The retry button is the one spot of the page's primary colour.
    std::optional<std::pair<int, int>> button;
    for (int i = 0; i < 100 && !button; ++i, std::this_thread::sleep_for(100ms))
        button = x11::find_colour(main, 0xc8, 0x49, 0x2b, 16);
    ASSERT_TRUE(button) << "no retry button on the offline page";
    ASSERT_TRUE(x11::click(main, button->first, button->second));  // while the origin still fails
    EXPECT_FALSE(agent_.wait_loaded(1, 2s));
    agent_.set_root_status(200);
    ASSERT_TRUE(x11::click(main, button->first, button->second));
    ASSERT_TRUE(agent_.wait_loaded(1, 10s)) << "retry did not open the web page";
    // The start found the origin unreachable: no script was fetched, none is fetched now, and
    // nothing was logged.
    EXPECT_TRUE(platform_.http_requests("/__korvo/console.js").empty());
    auto activity = agent_.invoke("desktop_activity");
    ASSERT_TRUE(activity) << activity.error();
    EXPECT_EQ(*activity, json::array());
    // The web origin's pages may not call the offline page's command.
    auto refused = agent_.invoke("retry_connect");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command retry_connect not allowed by ACL");
}

TEST_F(Program, TheConsoleScriptRunsOnlyInLocalSubFrames) {
    Platform dev;                   // a development server on 127.0.0.1
    Platform other("127.0.0.2");    // a page on a host that is not this computer's name for itself
    for (Platform* p : {&dev, &other})
        p->route("/frame", [](const HttpRequest&) {
            return HttpResponse{.status = 200, .content_type = "text/html", .body = "<p>frame</p>", .headers = {}};
        });
    platform_.route("/__korvo/console.js", [](const HttpRequest&) {
        return HttpResponse{.status = 200,
                            .content_type = "text/javascript",
                            .body = "window.parent.postMessage({ consoleRan: location.href }, \"*\");",
                            .headers = {}};
    });
    std::string dev_port = std::to_string(dev.port());
    std::vector<std::string> frames = {"http://localhost:" + dev_port + "/frame", "http://127.0.0.1:" + dev_port + "/frame",
                                       other.origin() + "/frame"};
    std::string body = "<script>window.__ran = []; window.addEventListener(\"message\", (e) => "
                       "{ if (e.data && e.data.consoleRan) window.__ran.push(e.data.consoleRan); });</script>";
    for (const auto& f : frames) body += "<iframe src=\"" + f + "\"></iframe>";
    agent_.set_body(body);
    start_on_web_page();

    auto ran = agent_.run(R"JS(
        for (let i = 0; i < 200 && window.__ran.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
        await new Promise((r) => setTimeout(r, 500));
        return window.__ran.slice().sort();)JS");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, json::array({frames[1], frames[0]}));
    EXPECT_EQ(platform_.http_requests("/__korvo/console.js").size(), 1u);
}

TEST_F(Program, LinksFromThePageAnswersTheRequestsOfThePlatformAndUnlinks) {
    start_on_web_page();
    auto peer = link();
    ASSERT_TRUE(peer);
    json reply = request(*peer, 1, "info");
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    auto handshake = peer->handshake();
    EXPECT_EQ(handshake.headers["user-agent"],
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "KorvoDesktop/0.2.7");
    // The managed runtime's tools come with the program.
    json python = request(*peer, 2, "run", {{"argv", {"python3", "-c", "print(6 * 7)"}}});
    EXPECT_EQ(python["result"]["stdout"], "42\n") << python.dump();
    json git = request(*peer, 3, "run", {{"argv", {"git", "init", "-q", (desktop_.home() / "repo").string()}}});
    EXPECT_EQ(git["result"]["exit_code"], 0) << git.dump();
    EXPECT_TRUE(fs::is_directory(desktop_.home() / "repo" / ".git" / "hooks"));
    // Shell commands find the command-line helper through the launcher the start-up installed.
    json helper = request(*peer, 4, "exec", {{"command", "korvo version && korvo tools"}});
    EXPECT_EQ(helper["result"]["exit_code"], 0) << helper.dump();
    EXPECT_TRUE(helper["result"]["stdout"].get<std::string>().starts_with("korvo 0.2.7\npython3 ")) << helper.dump();

    auto state = agent_.invoke("desktop_state");
    ASSERT_TRUE(state) << state.error();
    // Linked, nothing in progress.
    EXPECT_EQ((*state)["status"], "idle") << state->dump();
    // The reply's text as the page receives it names the members in the record's own order.
    auto text = agent_.run(R"JS(
        const r = await fetch("ipc://localhost/desktop_state", { method: "POST", body: "{}" });
        return await r.text();)JS");
    ASSERT_TRUE(text) << text.error();
    auto record = korvo::json::parse_unique_record(text->get<std::string>());
    ASSERT_TRUE(record) << record.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "device", "home", "workspace_root",
                                              "jobs_running", "workspaces"}))
        << *text;

    auto done = agent_.invoke("device_disconnect");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nullptr);
}

TEST_F(Program, ClosingTheMainWindowHidesItAndASecondLaunchShowsItAgain) {
    start_on_web_page();
    ASSERT_TRUE(x11::wait_viewable(main_, true));
    x11::request_close(main_);
    ASSERT_TRUE(x11::wait_viewable(main_, false)) << "the main window is still shown";
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 1s)) << "closing the window ended the program";

    pid_t second = desktop_.start();
    EXPECT_EQ(desktop_.wait(second), 0);
    EXPECT_TRUE(x11::wait_viewable(main_, true)) << "the second launch did not show the main window";
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 100ms));
    EXPECT_EQ(agent_.loads(), 1u);
}

// A launch from ssh, su or cron may lack the runtime directory: it still finds the program that
// holds the data folder, shows its window and ends, instead of becoming a second program on the
// same records.
TEST_F(Program, ALaunchWithoutARuntimeDirectoryShowsTheWindowOfTheRunningProgram) {
    start_on_web_page();
    ASSERT_TRUE(x11::wait_viewable(main_, true));
    x11::request_close(main_);
    ASSERT_TRUE(x11::wait_viewable(main_, false)) << "the main window is still shown";

    desktop_.unset = {"XDG_RUNTIME_DIR"};
    pid_t second = desktop_.start();
    EXPECT_EQ(desktop_.wait(second), 0) << desktop_.output();
    EXPECT_TRUE(x11::wait_viewable(main_, true))
        << "the second launch did not show the main window";
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 100ms));
    EXPECT_EQ(agent_.loads(), 1u);
}

// The program's exit stops its jobs, daemons and captured commands, and leaves no group marker.
class ProgramExit : public Program, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramExit, StopsJobsDaemonsAndCommandsFirst) {
    start_on_web_page();
    auto set = agent_.invoke("settings_set", {{"patch", {{"keep_tray_on_close", false}}}});
    ASSERT_TRUE(set) << set.error();
    auto peer = link();
    ASSERT_TRUE(peer);
    std::string mark = "korvo-exit-test-" + std::to_string(::getpid()) + "-" + GetParam();
    fs::path ws = desktop_.workspace() / "app" / "main";
    fs::create_directories(ws);
    json started = request(*peer, 1, "job.start",
                           {{"workspace", ws.string()}, {"job_id", "j1"}, {"command", "sleep 300 # " + mark}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    json daemon = request(*peer, 2, "daemon.ensure",
                          {{"workspace", ws.string()},
                           {"name", "d1"},
                           {"argv", {"sh", "-c", "sleep 300 # " + mark}},
                           {"log_path", (ws / "d1.log").string()},
                           {"fingerprint", "f1"}});
    ASSERT_EQ(daemon["ok"], true) << daemon.dump();
    peer->send(json{{"id", 3}, {"method", "exec"}, {"params", {{"command", "sleep 300 # " + mark}}}, {"t", "rpc"}}.dump());
    for (int i = 0; i < 100 && processes_with(mark).size() < 3; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(processes_with(mark).size(), 3u);
    EXPECT_FALSE(markers(desktop_.workspace()).empty());

    if (GetParam() == "close") {
        x11::request_close(main_);
    } else {
        ::kill(desktop_.pid(), GetParam() == "term" ? SIGTERM : SIGHUP);
    }
    EXPECT_EQ(desktop_.wait(desktop_.pid()), 0);
    for (int i = 0; i < 50 && !processes_with(mark).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(processes_with(mark), std::vector<pid_t>{});
    EXPECT_EQ(markers(desktop_.workspace()), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramExit, ::testing::Values("close", "term", "hup"));

TEST_F(Program, ADamagedSettingsFileIsReportedFirstAndKept) {
    fs::create_directories(desktop_.data_dir());
    std::ofstream(desktop_.data_dir() / "settings.json") << "{\"autostart\": tru";
    start_on_web_page();
    auto activity = agent_.invoke("desktop_activity");
    ASSERT_TRUE(activity) << activity.error();
    ASSERT_FALSE(activity->empty());
    EXPECT_EQ((*activity)[0]["level"], "warn");
    EXPECT_EQ((*activity)[0]["method"], "settings");
    EXPECT_TRUE((*activity)[0]["detail"].get<std::string>().starts_with("设置文件读不出来, 已按缺省: ")) << activity->dump();
    auto settings = agent_.invoke("settings_get");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["keep_tray_on_close"], true);
    EXPECT_EQ(read_file(desktop_.data_dir() / "settings.json"), "{\"autostart\": tru");
}

TEST_F(Program, OpenWorkspaceRefusesAnythingButAnApplicationFolder) {
    start_on_web_page();
    fs::create_directories(desktop_.workspace());
    std::ofstream(desktop_.workspace() / "notes.txt") << "x";
    struct Row {
        std::string subdir, error;
    };
    std::string root = desktop_.workspace().string();
    for (const Row& row : {Row{"a/b", "不是工作区下的应用目录: a/b"}, Row{"/etc", "不是工作区下的应用目录: /etc"},
                           Row{"..", "不是工作区下的应用目录: .."}, Row{".", "不是工作区下的应用目录: ."},
                           Row{"", "不是工作区下的应用目录: "},
                           Row{"notes.txt", "这个应用在本机的目录不在了: " + root + "/notes.txt"},
                           Row{"gone", "这个应用在本机的目录不在了: " + root + "/gone"}}) {
        auto r = agent_.invoke("open_workspace", {{"subdir", row.subdir}});
        ASSERT_FALSE(r) << row.subdir;
        EXPECT_EQ(r.error(), row.error);
    }
}

TEST_F(Program, AboutNamesTheVersionTheEnvironmentAndTheOrigin) {
    struct Row {
        std::string production, staging;
        json environment;
    };
    for (const Row& row : {Row{"same", "https://staging.korvo.example", nullptr},
                           Row{"https://app.korvo.example", "same/with/a/path", "测试服"},
                           Row{"https://app.korvo.example", "https://staging.korvo.example", "开发环境"}}) {
        Platform platform;
        PageAgent agent(platform);
        Desktop desktop;
        desktop.use(platform);
        auto fill = [&](const std::string& v) { return v.starts_with("same") ? platform.origin() + v.substr(4) : v; };
        desktop.env["KORVO_TEST_PRODUCTION_WEB_ORIGIN"] = fill(row.production);
        desktop.env["KORVO_TEST_STAGING_WEB_ORIGIN"] = fill(row.staging);
        desktop.start();
        ASSERT_TRUE(agent.wait_loaded()) << desktop.output();
        auto about = agent.run("return JSON.stringify(await window.__KORVO__.invoke(\"app_about\", {}));");
        ASSERT_TRUE(about) << about.error();
        EXPECT_EQ(about->get<std::string>(), nlohmann::ordered_json({{"version", "0.2.7"},
                                                                     {"environment", row.environment},
                                                                     {"origin", platform.origin()}}).dump());
    }
}

TEST_F(Program, RestartKeepsRunningJobsUntilTheNextLinkCleansThemUp) {
    start_on_web_page();
    auto peer = link();
    ASSERT_TRUE(peer);
    std::string mark = "korvo-restart-test-" + std::to_string(::getpid());
    fs::path ws = desktop_.workspace() / "app" / "main";
    fs::create_directories(ws);
    json started = request(*peer, 1, "job.start",
                           {{"workspace", ws.string()}, {"job_id", "j1"}, {"command", "sleep 300 # " + mark}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The job's login shell reads the profile first, whose subshells carry the same command line
    // for a moment: wait until one process is left with it.
    std::vector<pid_t> job;
    for (int i = 0; i < 200 && (job = processes_with(mark)).size() != 1; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(job.size(), 1u);

    agent_.invoke_later("app_restart");
    ASSERT_TRUE(agent_.wait_loaded(2)) << "the restarted program did not open the web page";
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 100ms)) << "the process ended instead of restarting";
    EXPECT_EQ(processes_with(mark), job) << "the restart stopped the job";

    auto resumed = agent_.invoke("device_resume", {{"userId", 7}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, (json{{"device_id", "dev-1"}}));
    for (int i = 0; i < 100 && !processes_with(mark).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(processes_with(mark), std::vector<pid_t>{}) << "the next link start left the job running";
}


TEST_F(Program, TheDeviceTokenIsKeptOnlyInTheKeyring) {
    start_on_web_page();
    auto peer = link();
    ASSERT_TRUE(peer);
    ASSERT_EQ(request(*peer, 1, "info")["ok"], true);
    ASSERT_TRUE(agent_.invoke("device_disconnect"));
    auto resumed = agent_.invoke("device_resume", {{"userId", 7}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, (json{{"device_id", "dev-1"}}));
    auto again = platform_.accept();
    ASSERT_TRUE(again) << "the stored credential did not link again";
    EXPECT_EQ(again->handshake().headers.at("authorization"), "Bearer token-Zq8w-secret");

    const std::string token = "token-Zq8w-secret";
    auto activity = agent_.invoke("desktop_activity");
    ASSERT_TRUE(activity) << activity.error();
    EXPECT_EQ(activity->dump().find(token), std::string::npos) << activity->dump();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(desktop_.home())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(read_file(e.path()).find(token), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 0u);
    EXPECT_EQ(desktop_.output().find(token), std::string::npos);
}


// The dbusmenu entries of the program's tray, as a panel reads them: label to id.
std::map<std::string, int> tray_entries(BusPeer& peer, const BusPeer::Item& item, const std::string& menu) {
    const char* none[] = {nullptr};
    auto reply = settle(peer.call(item.bus, menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none)));
    std::map<std::string, int> out;
    if (!reply) return out;
    g_autoptr(GVariant) r = *reply;
    g_autoptr(GVariant) root = g_variant_get_child_value(r, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) entry = g_variant_get_variant(boxed);
        int id = 0;
        g_variant_get_child(entry, 0, "i", &id);
        g_autoptr(GVariant) props = g_variant_get_child_value(entry, 1);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) out[label] = id;
    }
    return out;
}

TEST_F(Program, TheTrayMenuShowsTheWindowStartsASessionOpensTheWorkspaceAndQuits) {
    BusPeer peer;
    peer.serve_watcher();
    start_on_web_page();
    ASSERT_TRUE(agent_.listen("desktop://new-session"));
    for (int i = 0; i < 300 && peer.items().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(peer.items().empty()) << "the tray never reached the panel";
    BusPeer::Item item = peer.items().front();
    auto menu_prop = settle(peer.property(item.bus, item.path, "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_TRUE(menu_prop) << menu_prop.error();
    g_autoptr(GVariant) boxed = g_variant_get_child_value(*menu_prop, 0);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    std::string menu = g_variant_get_string(value, nullptr);
    g_variant_unref(*menu_prop);
    auto ids = tray_entries(peer, item, menu);
    ASSERT_EQ(ids.size(), 4u);
    // `ending`: the item ends the program, which may be gone before its answer leaves.
    auto click = [&](const std::string& label, bool ending = false) {
        auto done = settle(peer.call(item.bus, menu, "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_int32(0), 0u)));
        if (!done && ending && done.error().find("NoReply") != std::string::npos) return;
        ASSERT_TRUE(done) << label << ": " << done.error();
        g_variant_unref(*done);
    };

    x11::request_close(main_);
    ASSERT_TRUE(x11::wait_viewable(main_, false));
    click("打开主窗口");
    EXPECT_TRUE(x11::wait_viewable(main_, true));

    x11::request_close(main_);
    ASSERT_TRUE(x11::wait_viewable(main_, false));
    click("新会话");
    EXPECT_TRUE(x11::wait_viewable(main_, true));
    std::vector<json> sessions;
    for (int i = 0; i < 100 && sessions.empty(); ++i, std::this_thread::sleep_for(50ms)) sessions = agent_.received("desktop://new-session");
    EXPECT_EQ(sessions, std::vector<json>{nullptr});

    ASSERT_FALSE(fs::exists(desktop_.workspace()));
    click("打开工作区");
    for (int i = 0; i < 100 && !fs::is_directory(desktop_.workspace()); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_directory(desktop_.workspace()));

    click("退出", true);
    EXPECT_EQ(desktop_.wait(desktop_.pid()), 0);
}

TEST_F(Program, SuperZeroShowsTheHiddenMainWindow) {
    start_on_web_page();
    auto activity = agent_.invoke("desktop_activity");
    ASSERT_TRUE(activity) << activity.error();
    EXPECT_EQ(activity->dump().find("global_shortcut"), std::string::npos) << activity->dump();
    // The first key the program gets from a keyboard it has not seen is a keymap change to the
    // shortcut library, which then drops its grab and takes it again; xdotool's <Super> and 0
    // come 12 ms apart, and a 0 that arrived between the two was lost (a loaded sanitizer run
    // lost it one time in ten). A key of no meaning shows the program the keyboard first; the
    // program handles it before the close request below, so the grab is back before <Super>0.
    ASSERT_EQ(std::system("xdotool key shift"), 0);
    x11::request_close(main_);
    ASSERT_TRUE(x11::wait_viewable(main_, false));
    ASSERT_EQ(std::system("xdotool key super+0"), 0);
    EXPECT_TRUE(x11::wait_viewable(main_, true)) << "<Super>0 did not show the main window";
}

TEST_F(Program, TheAutostartSettingWritesAndRemovesTheLoginEntry) {
    start_on_web_page();
    fs::path entry = desktop_.config_dir() / "autostart" / "korvo-desktop.desktop";
    ASSERT_FALSE(fs::exists(entry));
    auto on = agent_.invoke("settings_set", {{"patch", {{"autostart", true}}}});
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["autostart"], true);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(read_file(entry).find("Exec=" + Desktop::program()), std::string::npos) << read_file(entry);
    auto unchanged = agent_.invoke("settings_set", {{"patch", {{"autostart", nullptr}}}});
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_TRUE(fs::exists(entry));
    auto off = agent_.invoke("settings_set", {{"patch", {{"autostart", false}}}});
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(fs::exists(entry));
    auto wrong = agent_.invoke("settings_set", {{"patch", {{"autostart", "yes"}}}});
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(fs::exists(entry));
    auto settings = agent_.invoke("settings_get");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["autostart"], false);
    auto activity = agent_.invoke("desktop_activity");
    ASSERT_TRUE(activity) << activity.error();
    EXPECT_EQ(activity->dump().find("autostart"), std::string::npos) << activity->dump();
}

TEST_F(Program, ANotificationIsAnsweredBeforeTheServiceShowsIt) {
    BusPeer peer;
    peer.serve_notifications(true);
    start_on_web_page();
    auto done = agent_.invoke("desktop_notify", {{"title", "任务完成"}, {"body", "构建好了"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nullptr);
    // The page had its answer; the service holds the call it got meanwhile.
    for (int i = 0; i < 200 && peer.held() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.held(), 1u);
    ASSERT_EQ(peer.notes().size(), 1u);
    EXPECT_EQ(peer.notes()[0].summary, "任务完成");
    EXPECT_EQ(peer.notes()[0].body, "构建好了");
    EXPECT_EQ(peer.notes()[0].app_name, "cn.orvelstrand.korvo.desktop");
    peer.release();
    // The page goes on calling while the service is slow.
    EXPECT_TRUE(agent_.invoke("desktop_state"));
}


// The program installed in a folder of its own, as its update package lays it out.
fs::path install_self_contained(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "korvo-desktop");
    fs::copy_file(Desktop::program(), prefix / "bin" / "korvo-desktop");
    std::ofstream(prefix / "lib" / "korvo-desktop" / "self-contained") << "";
    return prefix / "bin" / "korvo-desktop";
}

// Announces version 9.9.9 on the platform, its package signed by `signer`, and points the
// program's updater at it.
void publish_update(Platform& platform, Desktop& desktop, const Signer& signer) {
    std::string package = tar_gz(installation("9.9.9"));
    std::string signature = signer.sign(package, trusted_comment("korvo-desktop.tar.gz", "9.9.9"));
    std::string origin = platform.origin();
    json manifest{{"version", "9.9.9"},
                  {"notes", "  修好了启动\r\n\r\n 更快的隧道 \n"},
                  {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms", {{update::platform_key(), {{"url", origin + "/korvo-desktop.tar.gz"},
                                                           {"signature", base64::encode(signature)}}}}}};
    platform.route("/desktop/latest.json", [body = manifest.dump()](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "application/json", .body = body, .headers = {}};
    });
    platform.route("/korvo-desktop.tar.gz", [package](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "application/gzip", .body = package, .headers = {}};
    });
    desktop.env["KORVO_TEST_UPDATE_MANIFEST_URL"] = origin + "/desktop/latest.json";
    desktop.env["KORVO_TEST_UPDATER_PUBKEY"] = signer.pubkey();
}

TEST_F(Program, AnUpdateIsAnnouncedInstalledAndRunAfterTheOrderlyExit) {
    TempDir dir;
    fs::path prefix = dir / "opt" / "korvo-desktop";
    desktop_.executable = install_self_contained(prefix).string();
    Signer signer;
    publish_update(platform_, desktop_, signer);
    fs::path ran = dir / "ran";
    desktop_.env["KORVO_TEST_RAN"] = ran.string();
    start_on_web_page();
    ASSERT_TRUE(agent_.listen("desktop://update"));
    // An installation from the package has no links to the system's tools until it first starts.
    EXPECT_EQ(fs::read_symlink(prefix / "lib/korvo-desktop/runtime/python/bin/python3"), "/usr/bin/python3");
    EXPECT_EQ(fs::read_symlink(prefix / "lib/korvo-desktop/runtime/git/libexec/git-core"), "/usr/lib/git-core");

    auto found = agent_.run("return JSON.stringify(await window.__KORVO__.invoke(\"update_check\", {}));");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, R"({"version":"9.9.9","notes":["修好了启动","更快的隧道"]})");
    std::vector<json> events;
    for (int i = 0; i < 100 && events.empty(); ++i, std::this_thread::sleep_for(50ms)) events = agent_.received("desktop://update");
    EXPECT_EQ(events, std::vector<json>{json({{"notes", {"修好了启动", "更快的隧道"}}, {"version", "9.9.9"}})});

    // A running job is stopped by the orderly exit before the new version starts.
    auto peer = link();
    ASSERT_TRUE(peer);
    std::string mark = "korvo-update-test-" + std::to_string(::getpid());
    fs::path ws = desktop_.workspace() / "app" / "main";
    fs::create_directories(ws);
    ASSERT_EQ(request(*peer, 1, "job.start", {{"workspace", ws.string()}, {"job_id", "j1"}, {"command", "sleep 300 # " + mark}})["ok"], true);
    for (int i = 0; i < 100 && processes_with(mark).empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(processes_with(mark).empty());

    agent_.invoke_later("update_install");
    EXPECT_EQ(desktop_.wait(desktop_.pid(), 60s), 0) << desktop_.output();
    EXPECT_EQ(read_file(ran), "korvo-desktop 9.9.9\n");
    EXPECT_EQ(read_file(prefix / "lib" / "korvo-desktop" / "VERSION"), "9.9.9\n");
    EXPECT_EQ(processes_with(mark), std::vector<pid_t>{});
    // The previous installation waits beside it until the next start removes it.
    EXPECT_TRUE(fs::exists(prefix.string() + ".old/bin/korvo-desktop"));
}

TEST_F(Program, AnUpdateNeverMovesOrRemovesWhatIsNotTheProgramsOwn) {
    // The package unpacked into a folder that other programs use too, as ~/.local is, and a
    // backup of the user's own that is named like the updater's leftovers.
    TempDir dir;
    fs::path prefix = dir / ".local";
    desktop_.executable = install_self_contained(prefix).string();
    dir.write(".local/share/keyrings/login.keyring", "the user's secrets");
    dir.write(".local.old/notes.txt", "the user's backup");
    Signer signer;
    publish_update(platform_, desktop_, signer);
    start_on_web_page();
    const auto before = snapshot(dir.path());

    auto refused = agent_.invoke("update_install");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr(".local.old"));
    EXPECT_EQ(snapshot(dir.path()), before);

    // With the backup moved aside, the stranger's file still keeps the folder from being swapped.
    fs::rename(dir / ".local.old", dir / "backup");
    auto again = agent_.invoke("update_install");
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error(), ::testing::HasSubstr("share/keyrings"));
    EXPECT_THAT(again.error(), ::testing::HasSubstr("手动解压"));
    fs::rename(dir / "backup", dir / ".local.old");
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 500ms)) << "a refused update ended the program";

    // The next start leaves the user's folder beside the installation alone.
    ::kill(desktop_.pid(), SIGTERM);
    ASSERT_EQ(desktop_.wait(desktop_.pid(), 30s), 0) << desktop_.output();
    desktop_.start();
    ASSERT_TRUE(agent_.wait_loaded(2)) << desktop_.output();
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(Program, AnInstallationInASharedPrefixIsNotUpdatedByTheProgram) {
    Signer signer;
    platform_.route("/desktop/latest.json", [&](const HttpRequest&) {
        json manifest{{"version", "9.9.9"}, {"notes", ""}, {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{update::platform_key(), {{"url", platform_.origin() + "/p.tar.gz"}, {"signature", ""}}}}}};
        return HttpResponse{.status = 200, .content_type = "application/json", .body = manifest.dump(), .headers = {}};
    });
    desktop_.env["KORVO_TEST_UPDATE_MANIFEST_URL"] = platform_.origin() + "/desktop/latest.json";
    desktop_.env["KORVO_TEST_UPDATER_PUBKEY"] = signer.pubkey();
    start_on_web_page();
    auto refused = agent_.invoke("update_install");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_FALSE(desktop_.wait(desktop_.pid(), 500ms)) << "a refused update ended the program";
    EXPECT_TRUE(agent_.invoke("desktop_state"));
}


TEST_F(Program, PreviewsOpenInTheirWindowAndEmbedOverTrustedHttps) {
    Platform dev;  // the user's development server
    dev.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/html; charset=utf-8",
                            .body = "<!DOCTYPE html><title>dev</title><p>预览页</p>", .headers = {}};
    });
    start_on_web_page();
    std::string local = "http://localhost:" + std::to_string(dev.port()) + "/";

    auto opened = agent_.invoke("preview_open", {{"url", local}});
    ASSERT_TRUE(opened) << opened.error();
    unsigned long preview = x11::find_window(desktop_.pid(), "预览");
    ASSERT_NE(preview, 0u) << "no preview window";
    ASSERT_TRUE(agent_.invoke("preview_open", {{"url", local + "?again"}}));
    EXPECT_EQ(x11::find_window(desktop_.pid(), "预览"), preview) << "a second preview window";
    auto refused = agent_.invoke("preview_open", {{"url", "https://example.com/"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "预览只开本机地址: https://example.com/");

    // The first embed asks the user; "信任(_T)" consents.
    agent_.invoke_later("preview_embed", {{"url", "http://127.0.0.1:" + std::to_string(dev.port())}, {"ask", true}});
    unsigned long dialog = x11::find_window(desktop_.pid(), "信任本机预览证书");
    ASSERT_NE(dialog, 0u) << "no consent dialog";
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(dialog) + " key alt+t").c_str()), 0);
    json call;
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(50ms)) {
        auto got = agent_.run("return window.__calls[\"preview_embed\"] || null;");
        if (got && !got->is_null()) {
            call = *got;
            break;
        }
    }
    ASSERT_EQ(call["ok"], true) << call.dump();
    std::string https = call["value"];
    EXPECT_TRUE(https.starts_with("https://localhost:") && https.ends_with("/")) << https;
    // Asked again without asking, the same front answers; the page's engine trusts it.
    auto again = agent_.invoke("preview_embed", {{"url", local}, {"ask", false}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, https);
    auto fetched = agent_.run("const r = await fetch(" + json(https).dump() + ", {mode: \"no-cors\"}); return r.type;");
    EXPECT_TRUE(fetched) << "the page's engine refused the front: " << (fetched ? "" : fetched.error());
}

// A desktop's usual descriptor limit: the program raises its own soft limit to the hard one and
// starts its children with the original, and a flood of connections to one of its fronts, more
// than the limit, waits in the front's listen queue while the program goes on answering.
TEST_F(Program, RaisesItsDescriptorLimitKeepsItFromItsChildrenAndOutlastsAFloodOfAFront) {
    constexpr int kFlood = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kFlood + 200)) << "the test cannot hold its flood";
    const rlimit room{.rlim_cur = own.rlim_max, .rlim_max = own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &room), 0);
    Platform dev;
    dev.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/plain", .body = "dev", .headers = {}};
    });
    desktop_.descriptors = {256, 1024};
    start_on_web_page();

    std::ifstream limits("/proc/" + std::to_string(desktop_.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "1024 1024") << line;
    auto peer = link();
    ASSERT_TRUE(peer);
    json child = request(*peer, 1, "exec", {{"command", "ulimit -n"}});
    EXPECT_EQ(child["result"]["stdout"], "256\n") << child.dump();

    // The front, trusted through the consent dialog.
    agent_.invoke_later("preview_embed", {{"url", "http://127.0.0.1:" + std::to_string(dev.port())}, {"ask", true}});
    unsigned long dialog = x11::find_window(desktop_.pid(), "信任本机预览证书");
    ASSERT_NE(dialog, 0u) << "no consent dialog";
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(dialog) + " key alt+t").c_str()), 0);
    json call;
    for (int i = 0; i < 200 && call.is_null(); ++i, std::this_thread::sleep_for(50ms)) {
        auto got = agent_.run("return window.__calls[\"preview_embed\"] || null;");
        if (got && !got->is_null()) call = *got;
    }
    ASSERT_EQ(call["ok"], true) << call.dump();
    const std::string https = call["value"];
    const auto front = static_cast<std::uint16_t>(std::stoi(https.substr(https.rfind(':') + 1)));

    // Silent connections, more than the program's whole limit; the front keeps each for as long
    // as a handshake may take.
    std::vector<Fd> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(connect_tcp(front));
        ASSERT_TRUE(flood.back()) << i;
    }
    std::this_thread::sleep_for(1s);  // the front takes what it will
    fs::path ws = desktop_.workspace() / "app" / "main";
    fs::create_directories(ws);
    json stat = request(*peer, 2, "fs.stat", {{"path", ws.string()}});
    EXPECT_EQ(stat["ok"], true) << stat.dump();
    json size = request(*peer, 3, "fs.dir_size", {{"path", ws.string()}});
    EXPECT_EQ(size["ok"], true) << size.dump();
    json job = request(*peer, 4, "job.start", {{"workspace", ws.string()}, {"job_id", "j1"}, {"command", "true"}});
    EXPECT_EQ(job["ok"], true) << job.dump();
    json echo = request(*peer, 5, "exec", {{"command", "echo alive"}});
    EXPECT_EQ(echo["result"]["stdout"], "alive\n") << echo.dump();

    // Once the flood ends, a fresh request through the front is answered.
    flood.clear();
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    std::thread([answer, front, pem = read_file(desktop_.data_dir() / "preview-tls" / "cert.pem")] {
        auto client = TlsClient::connect(TlsConfig(pem), front);
        if (!client) return answer->set_value(client.error());
        client->write_all("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        answer->set_value(client->read_to_end().value_or("no answer"));
    }).detach();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready) << "the front never answered";
    std::string got = answered.get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("dev")) << got;
}

TEST_F(Program, ThePlatformCapturesLocalPagesAndTheProgramsWindows) {
    Platform dev;
    dev.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/html",
                            .body = "<!DOCTYPE html><body style=\"background:#0f0\"><script>console.log('hi')</script>",
                            .headers = {}};
    });
    start_on_web_page();
    auto peer = link();
    ASSERT_TRUE(peer);
    json page = request(*peer, 1, "preview.capture", {{"port", dev.port()}, {"width", 640}, {"height", 360}, {"settle_ms", 0}});
    ASSERT_EQ(page["ok"], true) << page.dump();
    EXPECT_EQ(page["result"]["captured"], true) << page.dump().substr(0, 300);
    EXPECT_EQ(page["result"]["width"], 640);
    EXPECT_EQ(page["result"]["height"], 360);

    json window = request(*peer, 2, "window.capture", {{"path", Desktop::program()}});
    ASSERT_EQ(window["ok"], true) << window.dump();
    EXPECT_EQ(window["result"]["captured"], true) << window.dump().substr(0, 300);
    EXPECT_EQ(window["result"]["title"], kTitle);
}

}  // namespace
}  // namespace korvo::testing
