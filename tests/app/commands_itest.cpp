#include "app/commands.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "link/device.hpp"
#include "link/rpc.hpp"
#include "preview/tunnel.hpp"
#include "serve/router.hpp"
#include "support/platform.hpp"
#include "support/recorder.hpp"
#include "support/tempdir.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;

class FailingStore : public credentials::CredentialStore {
public:
    std::optional<std::string> load(std::string_view) override { return std::nullopt; }
    Result<void> save(std::string_view, std::string_view) override {
        return fail("Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
    void forget(std::string_view) override {}
};

class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() {
        fs::create_directories(root_);
        TempDir::write_file(root_ / "app/notes.txt", "kept");
        EXPECT_TRUE(settings_->set_workspace_root(root_.string()).has_value());
        app_.state = std::make_shared<ws::AppState>();
        app_.settings = settings_;
        app_.host = host_;
        app_.stop_daemons = [this] {
            ++daemon_stops_;
            if (during_move_) during_move_();
        };
        app_.device_name = [] { return std::string("test-box"); };
        app_.link = ws::Deps{
            .executor = runtime_.executor(),
            .api_origin = platform_.origin(),
            .workspace_root = [s = settings_] { return fs::path(s->get().workspace_root); },
            .hub = hub_,
            .events = events_,
            .credentials = creds_,
            .tunnels = tunnels_,
            .handle = rpc::dispatcher(host_, nullptr),
            .reap_orphans = [this](const fs::path& root) {
                std::lock_guard lock(mutex_);
                starts_.push_back(root);
            },
            .timing = {},
            .sleep = {},
        };
    }
    ~CommandsTest() override { device_disconnect(app_); }

    template <class A>
    Reply run(A awaitable) {
        return boost::asio::co_spawn(runtime_.executor(), std::move(awaitable), boost::asio::use_future).get();
    }
    std::size_t starts() {
        std::lock_guard lock(mutex_);
        return starts_.size();
    }
    std::string account(std::uint64_t user) { return device::account(platform_.origin() + "/", user); }

    TempDir dir_;
    fs::path root_ = dir_ / "ws";
    fs::path data_ = dir_ / "data";
    testing::Platform platform_;
    async::Runtime runtime_;
    std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
    std::shared_ptr<settings::Store> settings_ = std::make_shared<settings::Store>(data_ / "settings.json");
    std::shared_ptr<state::Hub> hub_ = std::make_shared<state::Hub>(
        events_, json::object(), root_, [](const fs::path&) { return json::object(); });
    std::shared_ptr<host::Host> host_ =
        std::make_shared<host::Host>(runtime::Runtime(dir_ / "runtime"), dir_ / "bin");
    std::shared_ptr<credentials::CredentialStore> creds_ = std::make_shared<testing::MemoryCredentials>();
    std::shared_ptr<tunnel::Tunnels> tunnels_ =
        std::make_shared<tunnel::Tunnels>(data_ / "tunnels.json", runtime_.executor());
    Shared app_;
    int daemon_stops_ = 0;
    std::function<void()> during_move_;
    std::mutex mutex_;
    std::vector<fs::path> starts_;  // guarded by mutex_
};

TEST_F(CommandsTest, AFreshMachineIsAskedToRegister) {
    auto r = run(device_resume(42, app_));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(korvo::json::dump(*r), R"({"device_name":"test-box","platform":"linux"})");
    EXPECT_EQ(device::serialise(device::Registration{"test-box", "linux"}),
              R"({"device_name":"test-box","platform":"linux"})");
    EXPECT_EQ(starts(), 0u);
    EXPECT_FALSE(app_.state->linked());
}

TEST_F(CommandsTest, ConnectStoresAndLinksAndResumeKeepsTheRunningConnection) {
    auto r = run(device_connect(42, "d42", "t42", app_));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(account(42), platform_.origin() + "#42");
    EXPECT_EQ(creds_->load(account(42)), R"({"device_id":"d42","device_token":"t42"})");
    EXPECT_EQ(app_.state->linked(), (ws::Link{"d42", "t42", 42}));
    ASSERT_TRUE(platform_.wait_dials(1));
    EXPECT_EQ(platform_.handshakes()[0].headers["authorization"], "Bearer t42");
    EXPECT_EQ(starts(), 1u);

    auto resumed = run(device_resume(42, app_));
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(korvo::json::dump(*resumed), R"({"device_id":"d42"})");
    EXPECT_EQ(starts(), 1u) << "resume restarted a connection that already used the credential";

    // Connecting always restarts, also with the same credential.
    ASSERT_TRUE(run(device_connect(42, "d42", "t42", app_)).has_value());
    EXPECT_EQ(starts(), 2u);
}

TEST_F(CommandsTest, ResumeForAnotherUserRestartsWithThatUsersCredential) {
    ASSERT_TRUE(device::save(*creds_, platform_.origin(), 7, {"d7", "t7"}).has_value());
    ASSERT_TRUE(run(device_connect(42, "d42", "t42", app_)).has_value());
    auto r = run(device_resume(7, app_));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (json{{"device_id", "d7"}}));
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(app_.state->linked(), (ws::Link{"d7", "t7", 7}));
    ASSERT_TRUE(platform_.wait_dials(2));
    // The stopped loop's dial may still land after the new one: look for the new credential
    // among the dials rather than at a fixed place.
    auto dials = platform_.handshakes();
    EXPECT_TRUE(std::any_of(dials.begin(), dials.end(), [](auto& h) {
        return h.headers["authorization"] == "Bearer t7";
    }));
    // Two users keep two entries.
    EXPECT_TRUE(creds_->load(account(42)));
    EXPECT_TRUE(creds_->load(account(7)));
}

TEST_F(CommandsTest, AStoredTextThatIsNoCredentialAsksToRegister) {
    for (const char* stored : {R"({"device_id":"x"})", R"({"device_id":"x","device_token":5})", "nope"}) {
        ASSERT_TRUE(creds_->save(account(42), stored).has_value());
        auto r = run(device_resume(42, app_));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->contains("device_name")) << stored;
    }
    EXPECT_EQ(starts(), 0u);
}

TEST_F(CommandsTest, DisconnectKeepsTheCredentialSoResumeLinksAgain) {
    ASSERT_TRUE(run(device_connect(42, "d42", "t42", app_)).has_value());
    auto off = device_disconnect(app_);
    ASSERT_TRUE(off.has_value());
    EXPECT_TRUE(off->is_null());
    EXPECT_FALSE(app_.state->linked());
    EXPECT_TRUE(creds_->load(account(42)));
    auto r = run(device_resume(42, app_));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (json{{"device_id", "d42"}}));
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(app_.state->linked(), (ws::Link{"d42", "t42", 42}));
}

TEST_F(CommandsTest, AFailedSaveConnectsNothing) {
    app_.link.credentials = std::make_shared<FailingStore>();
    auto r = run(device_connect(42, "d42", "t42", app_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_EQ(starts(), 0u);
    EXPECT_FALSE(app_.state->linked());
}

TEST_F(CommandsTest, AWorkspaceRootThatCannotBeMadeFailsTheLinkButKeepsTheCredential) {
    TempDir::write_file(dir_ / "plain-file", "x");
    ASSERT_TRUE(settings_->set_workspace_root((dir_ / "plain-file/ws").string()).has_value());
    auto r = run(device_connect(42, "d42", "t42", app_));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(creds_->load(account(42)));
    EXPECT_FALSE(app_.state->linked());
    EXPECT_EQ(starts(), 0u);
}

TEST_F(CommandsTest, AMoveStoresTheRootAndRestartsTheLinkOnIt) {
    ASSERT_TRUE(run(device_connect(42, "d42", "t42", app_)).has_value());
    auto first = platform_.accept();
    ASSERT_TRUE(first);
    const fs::path to = dir_ / "elsewhere/ws";

    auto r = run(workspace_move(to.string(), app_));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(read_file(to / "app/notes.txt"), "kept");
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_EQ(settings::Store(data_ / "settings.json").get().workspace_root, to.string());
    EXPECT_EQ(hub_->root(), to);
    EXPECT_EQ(daemon_stops_, 1);
    EXPECT_FALSE(host_->gate->closed());
    ASSERT_EQ(starts(), 2u);
    EXPECT_EQ(starts_[1], to);

    auto second = platform_.accept();
    ASSERT_TRUE(second);
    second->send(R"({"t":"rpc","id":3,"method":"info"})");
    auto reply = second->next();
    ASSERT_TRUE(reply);
    auto frame = json::parse(*reply);
    EXPECT_EQ(frame["ok"], true);
    EXPECT_EQ(frame["result"]["workspace_root"], to.string());
}

TEST_F(CommandsTest, RequestsDuringAMoveAreRefusedWithWorkspaceMoving) {
    ASSERT_TRUE(run(device_connect(42, "d42", "t42", app_)).has_value());
    auto peer = platform_.accept();
    ASSERT_TRUE(peer);
    std::optional<std::string> during;
    during_move_ = [&] {
        peer->send(R"({"t":"rpc","id":1,"method":"info"})");
        during = peer->next();
    };
    ASSERT_TRUE(run(workspace_move((dir_ / "next").string(), app_)).has_value());
    EXPECT_EQ(during, R"({"error":"WORKSPACE_MOVING","id":1,"ok":false,"result":null,"t":"reply"})");
    EXPECT_EQ(host_->gate->passes(), 0u);
    EXPECT_FALSE(host_->gate->closed());
}

TEST_F(CommandsTest, AMoveIsRefusedWhileARequestIsInsideOrAJobIsLive) {
    {
        auto pass = host_->gate->enter();
        ASSERT_TRUE(pass.has_value());
        auto r = run(workspace_move((dir_ / "a").string(), app_));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "WORKSPACE_BUSY");
    }
    const fs::path workspace = root_ / "app/ws";
    fs::create_directories(workspace);
    json job{{"workspace", workspace.string()}, {"job_id", "long"}, {"command", "sleep 30"}};
    ASSERT_TRUE(host_->jobs->start(job).has_value());
    auto r = run(workspace_move((dir_ / "b").string(), app_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "WORKSPACE_BUSY");
    EXPECT_EQ(daemon_stops_, 0) << "a refused move stopped the daemons";
    EXPECT_TRUE(fs::exists(root_ / "app/notes.txt"));
    EXPECT_EQ(settings_->get().workspace_root, root_.string());
    EXPECT_FALSE(host_->gate->closed());
    ASSERT_TRUE(host_->jobs->kill({{"workspace", workspace.string()}, {"job_id", "long"}}).has_value());
}

TEST_F(CommandsTest, AFailedMoveReopensTheGateAndKeepsTheRoot) {
    TempDir::write_file(dir_ / "full/.hidden", "");
    struct Row {
        fs::path to;
        const char* error;
    };
    const Row rows[] = {{root_ / "app/inner", "TARGET_INSIDE_WORKSPACE"},
                        {dir_ / "full", "TARGET_NOT_EMPTY"}};
    for (const auto& row : rows) {
        auto r = run(workspace_move(row.to.string(), app_));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.error);
        EXPECT_FALSE(host_->gate->closed());
        EXPECT_EQ(settings_->get().workspace_root, root_.string());
    }
    EXPECT_EQ(daemon_stops_, 2);
    EXPECT_EQ(starts(), 0u);
}

// A relative target would land under whatever folder the program runs in, and be stored as a
// root that a later start resolves somewhere else; the file system's root is no workspace.
TEST_F(CommandsTest, AMoveToAPathThatIsNotAnAbsoluteFolderIsRefusedBeforeAnythingStops) {
    // The test's own folder as the working folder, so that a relative move stays inside it.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    for (const char* to : {"relative-ws", "./ws2", "", "/"}) {
        auto r = run(workspace_move(to, app_));
        ASSERT_FALSE(r.has_value()) << to;
        EXPECT_NE(r.error().find("工作区"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(to), std::string::npos) << r.error();
        EXPECT_EQ(read_file(root_ / "app/notes.txt"), "kept");
        EXPECT_EQ(settings_->get().workspace_root, root_.string());
        EXPECT_FALSE(host_->gate->closed());
    }
    fs::current_path(cwd);
    EXPECT_EQ(daemon_stops_, 0) << "a refused move stopped the daemons";
    EXPECT_FALSE(fs::exists(dir_ / "relative-ws"));
    EXPECT_FALSE(fs::exists(dir_ / "ws2"));
    EXPECT_EQ(starts(), 0u);
}

TEST_F(CommandsTest, AMoveWhoseRootCannotBeStoredFailsAfterMovingTheFolder) {
    // The data directory becomes a plain file: the settings cannot be written any more.
    fs::rename(data_, dir_ / "data-away");
    TempDir::write_file(data_, "x");
    const fs::path to = dir_ / "moved";
    auto r = run(workspace_move(to.string(), app_));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(read_file(to / "app/notes.txt"), "kept");
    EXPECT_EQ(settings_->get().workspace_root, root_.string());
    EXPECT_FALSE(host_->gate->closed());
}

TEST_F(CommandsTest, AMoveWhoseOldFolderCannotBeRemovedCompletelySwitchesAndSaysWhatIsLeft) {
    // The target on another file system forces a copy; a mount point inside the workspace
    // cannot be removed afterwards.
    const auto volume = dir_ / "volume";
    const auto inner = root_ / "app" / "cache";
    fs::create_directories(volume);
    fs::create_directories(inner);
    if (::mount("korvo-test", volume.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_EQ(::mount("korvo-test", inner.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const auto to = volume / "ws";

    auto r = run(workspace_move(to.string(), app_));
    ::umount2(inner.c_str(), MNT_DETACH);
    const auto stored = settings::Store(data_ / "settings.json").get().workspace_root;
    const auto activity = hub_->recent_activity();
    const bool notes_copied = fs::exists(to / "app/notes.txt");
    ::umount2(volume.c_str(), MNT_DETACH);

    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(notes_copied);
    EXPECT_EQ(stored, to.string()) << "the settings still name the half-removed folder";
    EXPECT_EQ(settings_->get().workspace_root, to.string());
    EXPECT_EQ(hub_->root(), to);
    EXPECT_FALSE(host_->gate->closed());
    std::vector<json> warnings;
    for (const auto& entry : activity)
        if (entry["method"] == "workspace_move") warnings.push_back(entry);
    ASSERT_EQ(warnings.size(), 1u) << activity;
    EXPECT_EQ(warnings[0]["level"], "warn");
    EXPECT_EQ(warnings[0]["detail"], "旧工作区没有删干净(Device or resource busy): " + root_.string());
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// Every file below a directory, concatenated.
std::string all_files(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_regular_file()) out += read_file(it->path());
    }
    return out;
}

TEST_F(CommandsTest, TheTokenAndTheStoredSecretStayOutOfFilesActivityAndStderr) {
    const std::string token = "tok-V3ry-s3cret-9f2c";
    const std::string secret = R"({"device_id":"d42","device_token":")" + token + R"("})";
    ::testing::internal::CaptureStderr();
    // A refused first dial writes a "ws_error" entry; the next one is accepted.
    platform_.answer_next(testing::Platform::kConnect, testing::Refuse{500, "no"});
    ASSERT_TRUE(run(device_connect(42, "d42", token, app_)).has_value());
    ASSERT_TRUE(platform_.wait_dials(2, testing::Platform::kConnect, std::chrono::seconds(15)));
    auto peer = platform_.accept();
    ASSERT_TRUE(peer);
    peer->send(R"({"t":"rpc","id":1,"method":"tunnel.open","params":{"target":"db:80"}})");
    peer->send(R"({"t":"rpc","id":2,"method":"no.such"})");
    ASSERT_TRUE(peer->next());
    ASSERT_TRUE(peer->next());
    ASSERT_TRUE(settings_->update(settings::Patch{.autostart = true}).has_value());
    ASSERT_TRUE(run(workspace_move((dir_ / "moved").string(), app_)).has_value());
    ASSERT_TRUE(run(device_resume(42, app_)).has_value());
    device_disconnect(app_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(creds_->load(account(42)), secret) << "the secret was not stored at all";
    const std::string files = all_files(data_) + all_files(dir_ / "moved");
    EXPECT_NE(files.find("db:80"), std::string::npos) << "tunnels.json was not written";
    EXPECT_EQ(files.find(token), std::string::npos);
    const std::string log = hub_->recent_activity().dump();
    EXPECT_NE(log.find("ws_error"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    for (const auto& e : events_->all()) EXPECT_EQ(e.payload.dump().find(token), std::string::npos) << e.name;
}

}  // namespace
}  // namespace korvo
