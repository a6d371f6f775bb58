// window.capture of a 1280 x 800 window against ImageMagick's `import -window <id> png:-` of the
// same window, in alternating rounds of one run; prints both medians and their ratio (goal: at
// most 1.0).
//
// Needs a display and ImageMagick (Debian package "imagemagick", not installed by the project's
// setup): scripts/session.sh build/default/bench/bench_capture_window

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "baseline.hpp"
#include "preview/wincapture.hpp"
#include "tests/preview/xserver.hpp"

namespace {

using namespace korvo;

void BM_WindowCaptureAgainstImport(benchmark::State& state) {
    bench::Scratch scratch("korvo-bench-window");
    // A copy of the X program at a path of this run's own, so that only its window counts.
    const auto exe = scratch.path() / "xwindow";
    std::filesystem::copy_file(KORVO_XWINDOW, exe);
    testing::Child window({exe.string(), "1280:800:3366cc:bench window"});
    const std::string ready = window.line();
    if (!ready.starts_with("ready ")) throw std::runtime_error("the X program did not get ready");
    const std::string id = ready.substr(6);
    const nlohmann::json params = {{"path", exe.string()}};

    auto ours = [&] {
        auto r = wincapture::capture(params);
        if (!r || (*r)["captured"] != true) throw std::runtime_error("capture failed: " + (r ? r->dump() : r.error()));
    };
    auto theirs = [&] { bench::run_quiet({"import", "-window", id, "png:-"}); };
    bench::alternate(state, "window.capture", "import", ours, theirs);
}
BENCHMARK(BM_WindowCaptureAgainstImport)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
