// The dispatch table routes every request method of the execution host to its handler.

#include "serve/router.hpp"

#include <gtest/gtest.h>

#include "exec/proctree.hpp"
#include "link/rpc.hpp"
#include "serve/host.hpp"
#include "support/procscan.hpp"
#include "support/tempdir.hpp"

namespace korvo::rpc {
namespace {

using nlohmann::json;
using testing::TempDir;

struct Dispatch : ::testing::Test {
    TempDir dir;
    host::Host host{runtime::Runtime(dir / "runtime"), dir / "bin"};

    Reply call(const std::string& method, const json& params) {
        return handle(method, params, dir / "ws", host, nullptr);
    }
};

TEST_F(Dispatch, KnowsTheServiceDaemonAndPortMethods) {
    const auto known = methods();
    for (const char* m : {"services.sync", "services.ports", "services.boot", "ports.list",
                          "daemon.ensure", "job.start", "fs.stat", "info", "sys.info",
                          "preview.capture", "window.capture"})
        EXPECT_NE(std::find(known.begin(), known.end(), m), known.end()) << m;
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
    EXPECT_EQ(std::find(known.begin(), known.end(), "tunnel.open"), known.end());
}

TEST_F(Dispatch, ServiceRequestsReachTheJobTable) {
    // A folder whose services.json declares one service: services.ports reads it back.
    dir.write("ws/app/.korvo/services.json", R"({
  "services": [
    {"name": "web", "cwd": "/x", "command": "true", "env": {}, "port": 4100, "hint": null, "callback": null}
  ]
})");
    auto ports = call("services.ports", {{"workspace", (dir / "ws/app/site").string()}});
    ASSERT_TRUE(ports.has_value()) << ports.error();
    EXPECT_TRUE(ports->contains("services")) << ports->dump();

    // Bad parameters come back as the handlers' own errors, never as an unknown method.
    for (const char* m : {"services.sync", "services.boot", "ports.list", "daemon.ensure"}) {
        auto r = call(m, json::array());
        ASSERT_FALSE(r.has_value()) << m;
        EXPECT_EQ(r.error().find("unknown method"), std::string::npos) << m << ": " << r.error();
    }
}

TEST_F(Dispatch, CaptureRequestsReachTheCameraAndTheWindowCapture) {
    // The host's camera has no window shell until start-up attaches one.
    auto page = call("preview.capture", {{"port", 3000}});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), "桌面端还没启动好, 过一会儿再拍");
    std::filesystem::create_directories(dir / "plain");
    auto window = call("window.capture", {{"path", (dir / "plain").string()}});
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_EQ(*window, json({{"captured", false}, {"reason", "not_a_program"}}));
}

TEST_F(Dispatch, ReapingOrphansKillsTheGroupsMarkedByJobsAndDaemons) {
    // Two groups left by "an earlier run": one marked as a job, one as a daemon.
    auto start = [](std::vector<std::string> args) {
        proctree::Command cmd;
        cmd.program = "/bin/sh";
        cmd.args = std::move(args);
        cmd.in = proctree::Stdio::null();
        cmd.out = proctree::Stdio::null();
        cmd.err = proctree::Stdio::null();
        auto tree = proctree::GLOBAL.spawn(std::move(cmd));
        EXPECT_TRUE(tree.has_value());
        return std::move(*tree);
    };
    auto job = start({"-c", "sleep 60"});
    auto daemon = start({"-c", "sleep 60"});
    proctree::write_marker(dir / "ws/app/.korvo/jobs/j1/group", job.group());
    proctree::write_marker(dir / "ws/app/.korvo/daemons/d1/group", daemon.group());
    ASSERT_TRUE(std::filesystem::exists(dir / "ws/app/.korvo/jobs/j1/group"));
    ASSERT_TRUE(std::filesystem::exists(dir / "ws/app/.korvo/daemons/d1/group"));

    host.reap_orphans(dir / "ws");

    EXPECT_TRUE(testing::eventually([&] {
        return testing::live_in_group(job.group()) == 0 &&
               testing::live_in_group(daemon.group()) == 0;
    }));
    EXPECT_FALSE(std::filesystem::exists(dir / "ws/app/.korvo/jobs/j1/group"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ws/app/.korvo/daemons/d1/group"));
}

}  // namespace
}  // namespace korvo::rpc
