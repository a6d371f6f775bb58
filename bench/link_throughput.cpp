// Throughput and latency of `info` requests over a real platform socket with 64 in flight,
// against the same client driving a minimal WebSocket peer that answers every frame at once.
// Rounds alternate between the two (which goes first changes every round) so that both see the
// same machine load. Every socket on both sides sends without delay (TCP_NODELAY).

#include <cstdio>
#include <cstdlib>

#include "link_bench.hpp"

int main(int argc, char** argv) {
    using namespace korvo::bench;
    const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const std::size_t kInFlight = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const int kRounds = argc > 3 ? std::atoi(argv[3]) : 5;

    Companion companion;
    auto link = companion.link();
    if (!link) {
        std::fprintf(stderr, "the companion did not link\n");
        return 1;
    }
    EchoPeer echo_side(companion.platform.port());
    auto echo = companion.platform.accept();
    if (!echo) {
        std::fprintf(stderr, "the echo peer did not connect\n");
        return 1;
    }

    // Warm-up: threads of the blocking pool, allocator, caches.
    (void)drive(*echo, "info", kInFlight, 2'000, 1);
    (void)drive(*link, "info", kInFlight, 2'000, 1);

    // CPU time of the answering thread of each side over its rounds: on a machine without idle
    // cores, throughput follows it.
    const clockid_t echo_clock = echo_side.clock(), link_clock = companion.runtime_clock();
    double echo_cpu = 0, link_cpu = 0;
    std::vector<Figures> echo_runs, link_runs;
    for (int r = 0; r < kRounds; ++r) {
        const std::int64_t base = 1'000'000 * (r + 1);
        // The two sides take turns; which goes first changes every round.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + r) % 2 == 0) {
                const double before = cpu_seconds(echo_clock);
                echo_runs.push_back(drive(*echo, "info", kInFlight, total, base));
                echo_cpu += cpu_seconds(echo_clock) - before;
                print("echo peer (baseline)", echo_runs.back());
            } else {
                const double before = cpu_seconds(link_clock);
                link_runs.push_back(drive(*link, "info", kInFlight, total, base));
                link_cpu += cpu_seconds(link_clock) - before;
                print("companion info", link_runs.back());
            }
        }
    }
    std::printf("\nmedians of %d alternating rounds, %zu requests each, %zu in flight\n", kRounds,
                total, kInFlight);
    for (auto [name, runs] : {std::pair{"echo peer (baseline)", &echo_runs},
                              std::pair{"companion info", &link_runs}}) {
        std::printf("%-22s %10.0f req/s  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", name,
                    median_of(*runs, &Figures::per_second), median_of(*runs, &Figures::p50_ms),
                    median_of(*runs, &Figures::p99_ms), median_of(*runs, &Figures::max_ms));
    }
    std::printf("ratios companion / echo (median of the per-round ratios): throughput %.3fx "
                "(bar: >= 0.95x), p50 %.2fx, p99 %.2fx (bar: <= 1.2x), max %.2fx\n",
                round_ratio(link_runs, echo_runs, &Figures::per_second),
                round_ratio(link_runs, echo_runs, &Figures::p50_ms),
                round_ratio(link_runs, echo_runs, &Figures::p99_ms),
                round_ratio(link_runs, echo_runs, &Figures::max_ms));
    const double requests = static_cast<double>(total) * kRounds;
    std::printf("CPU time of the answering thread per request: companion %.2f us, echo peer %.2f us "
                "(%.3fx)\n",
                link_cpu / requests * 1e6, echo_cpu / requests * 1e6, echo_cpu > 0 ? link_cpu / echo_cpu : 0.0);
    return 0;
}
