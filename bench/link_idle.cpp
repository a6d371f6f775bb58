// CPU use of the whole process with the platform link open and idle, against the same process
// with the runtime up and no link, each over the same span (getrusage before and after).

#include <cstdio>
#include <cstdlib>

#include "link_bench.hpp"

int main(int argc, char** argv) {
    using namespace korvo::bench;
    const auto span = std::chrono::seconds(argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10);

    Companion companion;
    auto measure = [&] {
        const auto cpu0 = cpu_time();
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(span);
        const double cpu = std::chrono::duration<double>(cpu_time() - cpu0).count();
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        return 100.0 * cpu / wall;
    };

    const double without = measure();
    std::printf("no link (baseline):  %.3f %% of one core over %lld s\n", without,
                static_cast<long long>(span.count()));
    auto link = companion.link();
    if (!link) {
        std::fprintf(stderr, "the companion did not link\n");
        return 1;
    }
    // One request first, so that the socket is known to serve before it idles.
    (void)drive(*link, "info", 1, 1, 1);
    const double with = measure();
    std::printf("link open and idle:  %.3f %% of one core over %lld s (bar: < 1 %%)\n", with,
                static_cast<long long>(span.count()));
    std::printf("difference: %.3f percentage points; pings received by the platform: %zu\n",
                with - without, link->received().size() - 1);
    return 0;
}
