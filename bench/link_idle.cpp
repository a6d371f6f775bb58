// CPU use of the whole process with the platform link open and idle, against the same process
// with the runtime up and no link, each over the same window (getrusage before and after). The
// window spans several ping periods (by default four of the product's 15 s), and the test
// platform answers every ping as the real platform keeps a link talking, so the link stays up
// through the window and what is measured is the steady idle link: pings out, answers in.
// The two sides alternate round by round, their order changing every round.
//
// Usage: bench_link_idle [window seconds, default 60] [rounds, default 2]

#include <cstdio>
#include <cstdlib>

#include "link_bench.hpp"

int main(int argc, char** argv) {
    using namespace korvo::bench;
    const auto window = std::chrono::seconds(argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const auto ping = korvo::ws::Timing{}.ping;

    Companion companion;
    companion.platform.answer_pings(true);
    auto measure = [&] {
        const auto cpu0 = cpu_time();
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(window);
        const double cpu = std::chrono::duration<double>(cpu_time() - cpu0).count();
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        return 100.0 * cpu / wall;
    };
    auto is_ping = [](const std::string& frame) { return frame == korvo::rpc::ping_frame(); };

    std::printf("window %lld s = %.1f ping periods of %lld s; %d rounds\n",
                static_cast<long long>(window.count()),
                std::chrono::duration<double>(window) / std::chrono::duration<double>(ping),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ping).count()),
                rounds);
    std::vector<double> without, with;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool linked = (turn + r) % 2 == 1;
            if (!linked) {
                without.push_back(measure());
                std::printf("round %d  no link (baseline):  %.3f %% of one core\n", r, without.back());
                continue;
            }
            const auto dials = companion.platform.dials();
            auto link = companion.link();
            if (!link) {
                std::fprintf(stderr, "the companion did not link\n");
                return 1;
            }
            // One request first, so that the socket is known to serve before it idles.
            (void)drive(*link, "info", 1, 1, 1);
            const auto before = link->received();
            with.push_back(measure());
            const auto after = link->received();
            const auto pings = std::count_if(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                             after.end(), is_ping);
            const auto redials = companion.platform.dials() - dials - 1;
            std::printf("round %d  link open and idle:  %.3f %% of one core; %ld pings answered, "
                        "%zu redials, socket %s\n",
                        r, with.back(), static_cast<long>(pings), redials,
                        link->closed() ? "ended" : "open");
            companion.state->connection.end();
            (void)link->wait_closed();
        }
    }
    const double w = median(with), wo = median(without);
    std::printf("\nmedian of %d rounds: link open and idle %.3f %% of one core (bar: < 1 %%), "
                "no link (baseline) %.3f %%\n",
                rounds, w, wo);
    std::printf("difference: %.3f percentage points; ratio link / no link: %.2fx\n", w - wo,
                wo > 0 ? w / wo : 0.0);
    return 0;
}
