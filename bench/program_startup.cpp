// Start-up of the companion, from exec to its entry page's load event, against the smallest
// WebKitGTK program opening one window on the same page, in alternating rounds of the same run.
// Each start gets a fresh home folder, and which of the two starts first changes every round.
// Also reported: the time to the offline page's window when the origin cannot be reached.
//
// Run inside scripts/session.sh (it needs a display):
//   scripts/session.sh build/default/bench/bench_program_startup [rounds]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "procs.hpp"
#include "rounds.hpp"
#include "support/desktop.hpp"
#include "support/platform.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvo::testing::Desktop;
using korvo::testing::HttpRequest;
using korvo::testing::HttpResponse;
using korvo::testing::Platform;
using korvo::bench::median;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the load events that the page reports.
struct Loads {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    Clock::time_point last;

    bool wait_for(int n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }
};

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    Platform platform;
    Loads loads;
    platform.route("/", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/html", .body = "ok", .headers = {}};
    });
    platform.route("/__korvo/console.js", [](const HttpRequest&) {
        return HttpResponse{.status = 200, .content_type = "text/javascript", .body = "console.log('c');", .headers = {}};
    });
    platform.route("/chat/code", [](const HttpRequest&) {
        return HttpResponse{.status = 200,
                            .content_type = "text/html; charset=utf-8",
                            .body = "<!DOCTYPE html><html><head><title>平台</title></head><body><h1>平台页面</h1>"
                                    "<script>addEventListener('load', () => fetch('/loaded', {method: 'POST'}));"
                                    "</script></body></html>",
                            .headers = {}};
    });
    platform.route("/loaded", [&](const HttpRequest&) {
        std::lock_guard lock(loads.mutex);
        ++loads.count;
        loads.last = Clock::now();
        loads.changed.notify_all();
        return HttpResponse{.status = 204, .content_type = "text/plain", .body = {}, .headers = {}};
    });
    std::string page = platform.origin() + "/chat/code";

    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool companion = (turn == 0) == (round % 2 == 0);
            int want = loads.count + 1;
            korvo::testing::TempDir home;
            Desktop desktop;
            Clock::time_point start = Clock::now();
            pid_t pid = 0;
            if (companion) {
                desktop.use(platform);
                pid = desktop.start();
            } else {
                pid = korvo::bench::spawn_minimal(KORVO_BENCH_WEBVIEW, page, home.path());
            }
            if (!loads.wait_for(want, 60s)) {
                std::fprintf(stderr, "round %d: the %s never loaded its page; it said:\n%s\n", round,
                             companion ? "companion" : "baseline",
                             companion ? desktop.output().c_str() : korvo::bench::minimal_said(home.path()).c_str());
                if (!companion) end(pid);
                return 1;
            }
            double took = ms(loads.last - start);
            (companion ? ours : theirs).push_back(took);
            if (!companion) end(pid);
        }
        ratios.push_back(ours.back() / theirs.back());
        std::printf("round %d (%s first): companion %.0f ms, minimal WebKitGTK window %.0f ms, ratio %.2f\n", round,
                    round % 2 == 0 ? "companion" : "baseline", ours.back(), theirs.back(), ratios.back());
    }

    // The offline page: the origin refuses connections.
    std::vector<double> offline;
    for (int round = 0; round < std::max(1, rounds / 2); ++round) {
        Desktop desktop;
        desktop.env["KORVO_TEST_WEB_ORIGIN"] = "http://127.0.0.1:1";
        Clock::time_point start = Clock::now();
        pid_t pid = desktop.start();
        if (!korvo::testing::x11::find_window(pid, "Korvo", 60s)) return 1;
        offline.push_back(ms(Clock::now() - start));
    }

    std::printf("\nstart-up to the entry page's load event, median of %d rounds:\n", rounds);
    std::printf("  companion %.0f ms, minimal WebKitGTK window %.0f ms\n", median(ours), median(theirs));
    std::printf("  ratio companion / minimal: median %.2f (min %.2f, max %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("start-up to the offline page's window (origin refuses): median %.0f ms\n", median(offline));
    return 0;
}
