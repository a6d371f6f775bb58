// `info` latency while 200 `exec` of `sleep 5` are in flight on the same socket, against the
// same `info` requests on the idle link. The two alternate round by round on one socket, their
// order changing every round; a busy round waits until every exec has ended before the next round.
//
// Usage: bench_link_busy [rounds, default 4]

#include <cstdio>
#include <cstdlib>

#include "link_bench.hpp"

int main(int argc, char** argv) {
    using namespace korvo::bench;
    constexpr int kExecs = 200;
    constexpr std::size_t kInfos = 2'000;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;

    Companion companion;
    auto link = companion.link();
    if (!link) {
        std::fprintf(stderr, "the companion did not link\n");
        return 1;
    }
    (void)drive(*link, "info", 1, 500, 1);  // warm-up

    auto& gate = *companion.host->gate;
    std::int64_t next_id = 100'000;
    auto idle_round = [&] {
        Figures f = drive(*link, "info", 1, kInfos, next_id);
        next_id += 100'000;
        return f;
    };
    auto busy_round = [&] {
        for (int i = 0; i < kExecs; ++i) {
            link->send(json{{"t", "rpc"},
                            {"id", "exec-" + std::to_string(i)},
                            {"method", "exec"},
                            {"params", {{"command", "sleep 5"}}}}
                           .dump());
        }
        // The measurement starts once every exec is running inside its handler.
        const auto deadline = Clock::now() + 5s;
        while (gate.passes() < static_cast<std::size_t>(kExecs) && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const std::size_t running = gate.passes();
        const auto started = Clock::now();
        Figures f = drive(*link, "info", 1, kInfos, next_id);
        next_id += 100'000;
        if (running < static_cast<std::size_t>(kExecs))
            std::printf("warning: only %zu exec handlers were running\n", running);
        if (Clock::now() - started > 4500ms)
            std::printf("warning: the measurement outlasted the sleeps\n");
        // The next round starts on an idle link: every exec has ended (their replies, which
        // carry text ids, are skipped by the next drive).
        while (gate.passes() > 0) std::this_thread::sleep_for(10ms);
        return f;
    };

    std::vector<Figures> idle, busy;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + r) % 2 == 0) {
                idle.push_back(idle_round());
                print("info, idle link (baseline)", idle.back());
            } else {
                busy.push_back(busy_round());
                print("info, 200 exec of sleep 5 in flight", busy.back());
            }
        }
    }
    std::printf("\nmedians of %d alternating rounds, %zu info requests each, one in flight\n",
                rounds, kInfos);
    std::printf("idle link (baseline):  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                median_of(idle, &Figures::p50_ms), median_of(idle, &Figures::p99_ms),
                median_of(idle, &Figures::max_ms));
    std::printf("200 exec in flight:    p50 %.3f ms  p99 %.3f ms  max %.3f ms (bar: p99 < 20 ms)\n",
                median_of(busy, &Figures::p50_ms), median_of(busy, &Figures::p99_ms),
                median_of(busy, &Figures::max_ms));
    std::printf("ratio busy / idle (median of the per-round ratios): p50 %.2fx, p99 %.2fx\n",
                round_ratio(busy, idle, &Figures::p50_ms), round_ratio(busy, idle, &Figures::p99_ms));
    return 0;
}
