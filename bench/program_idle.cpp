// The companion at rest: linked to the test platform, its main window hidden, for a window of
// time covering several ping periods: CPU used by its whole process tree (the program and its
// WebKit processes) and resident memory, against the smallest WebKitGTK program showing the same
// page, in alternating rounds. Then the resident memory of the companion after 1,000 and after
// 10,000 window-command calls from its page.
//
// Run inside scripts/session.sh:
//   scripts/session.sh build/default/bench/bench_program_idle [seconds] [rounds]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "procs.hpp"
#include "support/desktop.hpp"
#include "support/platform.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvo::bench::Stat;
using korvo::testing::Desktop;
using korvo::testing::HttpRequest;
using korvo::testing::HttpResponse;
using korvo::testing::Platform;

namespace {

// The page links the computer and hides the window; the baseline, which has no bridge, only
// reports that it loaded.
constexpr const char* kIdlePage = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>平台</title></head>
<body><h1>平台页面</h1><script>
addEventListener("load", async () => {
  try {
    await window.__KORVO__.invoke("device_connect", { userId: 7, deviceId: "bench", deviceToken: "bench-token" });
    await window.__KORVO__.invoke("plugin:window|close", {});
  } catch (e) {}
  fetch("/ready", { method: "POST" });
});
</script></body></html>)HTML";

// The page calls a window command 10,000 times and stops twice so that memory can be read.
constexpr const char* kCallsPage = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"><title>平台</title></head>
<body><script>
addEventListener("load", async () => {
  for (let i = 1; i <= 10000; i++) {
    await window.__KORVO__.invoke("desktop_state", {});
    if (i === 1000 || i === 10000) await fetch("/mark?n=" + i, { method: "POST" });
  }
});
</script></body></html>)HTML";

struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void raise() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    bool wait_for(int n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));

    Platform platform;
    Signal ready;
    std::mutex page_mutex;
    std::string page = kIdlePage;
    platform.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/html", .body = "ok", .headers = {}};
    });
    platform.route("/chat/code", [&](const HttpRequest&) {
        std::lock_guard lock(page_mutex);
        return HttpResponse{.status = 200, .content_type = "text/html; charset=utf-8", .body = page, .headers = {}};
    });
    platform.route("/ready", [&](const HttpRequest&) {
        ready.raise();
        return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
    });

    double worst_cpu = 0;
    std::vector<double> mem_ratios;
    for (int round = 0; round < rounds; ++round) {
        Stat sides[2];
        double cpu[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            int want = ready.count + 1;
            korvo::testing::TempDir home;
            Desktop desktop;
            pid_t pid = 0;
            if (side == 0) {
                desktop.use(platform);
                pid = desktop.start();
            } else {
                pid = korvo::bench::spawn_minimal(KORVO_BENCH_WEBVIEW, platform.origin() + "/chat/code", home.path());
            }
            if (!ready.wait_for(want, 60s)) {
                std::fprintf(stderr, "the %s never got ready\n", side == 0 ? "companion" : "baseline");
                return 1;
            }
            if (side == 0 && !platform.accept(Platform::kConnect, 10s)) {
                std::fprintf(stderr, "the companion never linked\n");
                return 1;
            }
            std::this_thread::sleep_for(5s);  // let start-up work settle
            Stat before = korvo::bench::tree(pid);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            Stat after = korvo::bench::tree(pid);
            cpu[side] = 100.0 * static_cast<double>(after.cpu_ticks - before.cpu_ticks) / ticks_per_second / seconds;
            sides[side] = after;
            if (side == 1) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        worst_cpu = std::max(worst_cpu, cpu[0]);
        mem_ratios.push_back(static_cast<double>(sides[0].rss_bytes) / static_cast<double>(sides[1].rss_bytes));
        std::printf("round %d (%d s idle): CPU companion %.2f %% of one core (minimal window %.2f %%); "
                    "resident memory companion %.1f MiB, minimal window %.1f MiB, ratio %.2f\n",
                    round, seconds, cpu[0], cpu[1], mib(sides[0].rss_bytes), mib(sides[1].rss_bytes), mem_ratios.back());
    }

    // Memory across window-command calls.
    {
        std::lock_guard lock(page_mutex);
        page = kCallsPage;
    }
    std::mutex marks_mutex;
    std::vector<std::pair<Stat, Stat>> marks;  // (program, tree)
    Signal marked;
    pid_t program = 0;
    platform.route("/mark", [&](const HttpRequest&) {
        {
            std::lock_guard lock(marks_mutex);
            marks.emplace_back(korvo::bench::one(program), korvo::bench::tree(program));
        }
        marked.raise();
        return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
    });
    Desktop desktop;
    desktop.use(platform);
    program = desktop.start();
    if (!marked.wait_for(2, 600s)) {
        std::fprintf(stderr, "the page did not finish its calls\n");
        return 1;
    }
    std::printf("\nwindow-command calls: resident memory of the program after 1,000 calls %.1f MiB, after 10,000 "
                "%.1f MiB (ratio %.3f); with its WebKit processes %.1f MiB and %.1f MiB (ratio %.3f)\n",
                mib(marks[0].first.rss_bytes), mib(marks[1].first.rss_bytes),
                static_cast<double>(marks[1].first.rss_bytes) / static_cast<double>(marks[0].first.rss_bytes),
                mib(marks[0].second.rss_bytes), mib(marks[1].second.rss_bytes),
                static_cast<double>(marks[1].second.rss_bytes) / static_cast<double>(marks[0].second.rss_bytes));
    std::printf("idle CPU of the companion, worst round: %.2f %% of one core; memory ratio per round:", worst_cpu);
    for (double r : mem_ratios) std::printf(" %.2f", r);
    std::printf("\n");
    return 0;
}
