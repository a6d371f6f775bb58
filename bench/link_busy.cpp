// `info` latency while 200 `exec` of `sleep 5` are in flight on the same socket, against the
// same `info` requests on the idle link in the same run.

#include <cstdio>

#include "link_bench.hpp"

int main() {
    using namespace korvo::bench;
    constexpr int kExecs = 200;
    constexpr std::size_t kInfos = 2'000;

    Companion companion;
    auto link = companion.link();
    if (!link) {
        std::fprintf(stderr, "the companion did not link\n");
        return 1;
    }
    (void)drive(*link, "info", 1, 500, 1);  // warm-up

    const Figures idle = drive(*link, "info", 1, kInfos, 100'000);
    print("info, idle link (baseline)", idle);

    for (int i = 0; i < kExecs; ++i) {
        link->send(json{{"t", "rpc"},
                        {"id", "exec-" + std::to_string(i)},
                        {"method", "exec"},
                        {"params", {{"command", "sleep 5"}}}}
                       .dump());
    }
    // The measurement starts once every exec is running inside its handler.
    const auto deadline = Clock::now() + 5s;
    while (companion.host->gate->passes() < static_cast<std::size_t>(kExecs) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const std::size_t running = companion.host->gate->passes();
    const auto started = Clock::now();
    const Figures busy = drive(*link, "info", 1, kInfos, 200'000);
    const bool overlapped = Clock::now() - started < 4500ms;
    std::printf("%zu exec handlers running when the measurement started\n", running);
    print("info, 200 exec of sleep 5 in flight", busy);
    if (!overlapped) std::printf("warning: the measurement outlasted the sleeps\n");
    std::printf("p99 with 200 exec in flight: %.3f ms (bar: < 20 ms); ratio busy/idle p99: %.2fx, "
                "p50: %.2fx\n",
                busy.p99_ms, busy.p99_ms / idle.p99_ms, busy.p50_ms / idle.p50_ms);
    // Lets the sleeps end before the companion goes away.
    std::size_t execs_done = 0;
    while (execs_done < static_cast<std::size_t>(kExecs)) {
        auto frame = link->next(15s);
        if (!frame) break;
        auto reply = json::parse(*frame, nullptr, false);
        if (reply.is_object() && reply["id"].is_string()) ++execs_done;
    }
    std::printf("%zu exec replies received\n", execs_done);
    return 0;
}
