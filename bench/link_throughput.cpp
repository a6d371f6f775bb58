// Throughput and latency of `info` requests over a real platform socket with 64 in flight,
// against the same client driving a minimal WebSocket peer that answers every frame at once.
// Rounds alternate between the two so that both see the same machine load.

#include <cstdio>
#include <cstdlib>

#include "link_bench.hpp"

int main(int argc, char** argv) {
    using namespace korvo::bench;
    const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const std::size_t kInFlight = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    constexpr int kRounds = 3;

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

    std::vector<Figures> echo_runs, link_runs;
    for (int r = 0; r < kRounds; ++r) {
        const std::int64_t base = 1'000'000 * (r + 1);
        echo_runs.push_back(drive(*echo, "info", kInFlight, total, base));
        print("echo peer (baseline)", echo_runs.back());
        link_runs.push_back(drive(*link, "info", kInFlight, total, base));
        print("companion info", link_runs.back());
    }
    // The median round of each side by throughput.
    auto median = [](std::vector<Figures> v) {
        std::sort(v.begin(), v.end(),
                  [](const Figures& a, const Figures& b) { return a.per_second < b.per_second; });
        return v[v.size() / 2];
    };
    const Figures e = median(echo_runs), l = median(link_runs);
    std::printf("\nmedian of %d rounds, %zu requests each, %zu in flight\n", kRounds, total,
                kInFlight);
    print("echo peer (baseline)", e);
    print("companion info", l);
    std::printf("throughput ratio companion/echo: %.3fx (bar: >= 0.5x)\n",
                l.per_second / e.per_second);
    std::printf("p50 ratio companion/echo: %.2fx, p99 ratio: %.2fx\n", l.p50_ms / e.p50_ms,
                l.p99_ms / e.p99_ms);
    return 0;
}
