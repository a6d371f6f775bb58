// preview.capture of a small local page (settle_ms 0, the camera warm) against
// `chromium --headless --screenshot` of the same page, in alternating rounds of one run; prints
// both medians and their ratio (goal: at most 0.5).
//
// Needs a display and Chromium (Debian package "chromium", not installed by the project's
// setup): scripts/session.sh build/default/bench/bench_ui_capture_page

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "baseline.hpp"
#include "preview/previewshot.hpp"
#include "tests/ui/harness.hpp"
#include "ui/camera.hpp"

namespace {

using namespace korvo;

void BM_PageCaptureAgainstChromium(benchmark::State& state) {
    testing::Shell shell;
    shell.server().put("/", "<!DOCTYPE html><html><head><title>bench</title></head>"
                            "<body style=\"background:#3366cc\"><h1>Hello</h1><p>A small page.</p></body></html>");
    const int port = shell.server().port();
    previewshot::Camera camera;
    camera.attach(ui::camera_shell(shell.app()));
    const nlohmann::json params = {{"port", port}, {"settle_ms", 0}};

    auto ours = [&] {
        auto running = std::async(std::launch::async, [&] { return camera.capture(params); });
        testing::Shell::pump_until(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        auto r = running.get();
        if (!r || (*r)["captured"] != true) throw std::runtime_error("capture failed: " + (r ? r->dump() : r.error()));
    };
    // The flags that Chromium needs on these machines; one profile folder, fresh for this run.
    bench::Scratch scratch("korvo-bench-chromium");
    const std::string url = fmt::format("http://localhost:{}/", port);
    auto theirs = [&] {
        bench::run_quiet({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--no-first-run",
                          "--user-data-dir=" + (scratch.path() / "profile").string(),
                          "--screenshot=" + (scratch.path() / "shot.png").string(), "--window-size=1280,800", url});
    };
    bench::alternate(state, "preview.capture", "chromium", ours, theirs);
}
BENCHMARK(BM_PageCaptureAgainstChromium)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
