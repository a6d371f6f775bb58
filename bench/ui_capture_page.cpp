// preview.capture of a small local page (settle_ms 0, the camera warm) against two baselines,
// in alternating rounds of one run (the order rotating round by round):
//   - `chromium --headless --screenshot` of the same page, a cold browser per shot (goal: at
//     most 0.5);
//   - a warm headless Chromium, started once and driven over its DevTools protocol, a new page
//     per shot: sized 1280 x 800, navigated to the same page, taken at its load event (the
//     camera's settle is 0 here too), as PNG (goal: at most 1.0).
// Prints the medians and the ratios against each.
//
// The page comes from the test platform's HTTP server, which serves every connection on its own:
// Chromium opens spare connections ahead of need, and a server that answers one connection at a
// time would stall whichever side comes next behind such an idle one.
//
// Needs a display and Chromium (Debian package "chromium", not installed by the project's
// setup): scripts/session.sh build/default/bench/bench_ui_capture_page

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "baseline.hpp"
#include "devtools.hpp"
#include "preview/png.hpp"
#include "preview/previewshot.hpp"
#include "support/platform.hpp"
#include "tests/ui/harness.hpp"
#include "ui/camera.hpp"

namespace {

using namespace korvo;

// Throws unless a PNG in Base64 has the benchmark's size, so that both sides take the same
// picture.
void check_size(const std::string& png_b64) {
    auto bytes = base64::decode(png_b64);
    if (!bytes) throw std::runtime_error("not Base64: " + bytes.error());
    auto size = png::measure(*bytes);
    if (!size) throw std::runtime_error("not PNG: " + size.error());
    if (size->width != 1280 || size->height != 800)
        throw std::runtime_error(fmt::format("a picture of {} x {}", size->width, size->height));
}

void BM_PageCaptureAgainstChromium(benchmark::State& state) {
    testing::Shell shell;
    testing::Platform site;
    site.route("/", [](const testing::HttpRequest&) {
        return testing::HttpResponse{
            .status = 200,
            .content_type = "text/html",
            .body = "<!DOCTYPE html><html><head><title>bench</title></head>"
                    "<body style=\"background:#3366cc\"><h1>Hello</h1><p>A small page.</p></body></html>"};
    });
    const int port = site.port();
    previewshot::Camera camera;
    camera.attach(ui::camera_shell(shell.app()));
    const nlohmann::json params = {{"port", port}, {"settle_ms", 0}};

    auto ours = [&] {
        auto running = std::async(std::launch::async, [&] { return camera.capture(params); });
        testing::Shell::pump_until(
            [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        auto r = running.get();
        if (!r || (*r)["captured"] != true) throw std::runtime_error("capture failed: " + (r ? r->dump() : r.error()));
        check_size((*r)["png_b64"].get<std::string>());
    };
    // The flags that Chromium needs on these machines; one profile folder per browser, fresh for
    // this run.
    bench::Scratch scratch("korvo-bench-chromium");
    auto flags = [&](const char* profile) {
        return std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--no-first-run",
                                        "--user-data-dir=" + (scratch.path() / profile).string()};
    };
    const std::string url = fmt::format("http://localhost:{}/", port);
    auto cold = [&] {
        std::vector<std::string> args{"chromium"};
        for (auto& f : flags("profile")) args.push_back(std::move(f));
        args.push_back("--screenshot=" + (scratch.path() / "shot.png").string());
        args.push_back("--window-size=1280,800");
        args.push_back(url);
        bench::run_quiet(args);
    };
    // The warm browser: a new page per shot, sized and navigated as the camera's window is,
    // taken at its load event, closed after its picture.
    bench::DevTools browser(flags("warm"));
    auto warm = [&] {
        browser.forget_events();
        const std::string target = browser.call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        const std::string session =
            browser.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        browser.call("Page.enable", nlohmann::json::object(), session);
        browser.call("Emulation.setDeviceMetricsOverride",
                     {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
        auto navigated = browser.call("Page.navigate", {{"url", url}}, session);
        if (navigated.contains("errorText")) throw std::runtime_error("navigation failed: " + navigated.dump());
        browser.wait_event("Page.loadEventFired", session);
        // Its fastest PNG encoding, which Chromium offers for this use.
        auto shot = browser.call("Page.captureScreenshot", {{"format", "png"}, {"optimizeForSpeed", true}}, session);
        browser.call("Target.closeTarget", {{"targetId", target}});
        check_size(shot["data"].get<std::string>());
    };
    bench::alternate(state, "preview.capture", ours, {{"chromium", cold}, {"chromium_devtools_warm", warm}});
}
BENCHMARK(BM_PageCaptureAgainstChromium)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
