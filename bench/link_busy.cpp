// `info` latency while many `exec` of `sleep 5` are in flight on the same socket, against the
// same `info` requests on the idle link. A busy round sends the execs and then times one `info`
// after another, one in flight, until every exec has answered: the figures cover the commands'
// start, their run and their end (with more commands than the request lane has threads, the
// later ones start as the first ones end). An idle round times 2,000 `info` requests. For each
// number of commands the two alternate round by round on one socket, their order changing every
// round. The figure that matters is the slowest round trip of each busy round: the runtime's
// thread answers `info` itself, so a stall of that thread shows there whole.
//
// Usage: bench_link_busy [rounds, default 4] [commands in flight ..., default 200 1000]

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link_bench.hpp"

namespace {

using namespace korvo::bench;

constexpr std::size_t kIdleInfos = 2'000;

// Descriptors: each running command holds a pipe and a pidfd in the companion.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit(RLIMIT_NOFILE)");
}

struct Busy {
    Figures figures;
    std::size_t failed = 0;        // exec replies that were not a clean exit
    std::string first_failure;
    std::size_t most_running = 0;  // the most exec handlers seen running at once
};

class Bench {
public:
    Bench(Companion& companion, korvo::testing::Peer& link) : companion_(companion), link_(link) {
        latencies_.reserve(1 << 20);
    }

    Figures idle_round() {
        Figures f = drive(link_, "info", 1, kIdleInfos, next_id_);
        next_id_ += 1'000'000;
        return f;
    }

    // Sends `commands` execs of `sleep 5`, then one `info` after another until every exec has
    // answered.
    Busy busy_round(int commands) {
        Busy out;
        const std::string prefix = "exec-" + std::to_string(next_id_) + "-";
        for (int i = 0; i < commands; ++i) {
            link_.send(json{{"t", "rpc"},
                            {"id", prefix + std::to_string(i)},
                            {"method", "exec"},
                            {"params", {{"command", "sleep 5"}}}}
                           .dump());
        }
        latencies_.clear();
        auto& gate = *companion_.host->gate;
        std::int64_t id = next_id_;
        auto sent = Clock::now();
        auto send_info = [&] {
            sent = Clock::now();
            link_.send(json{{"t", "rpc"}, {"id", id}, {"method", "info"}}.dump());
        };
        const auto start = Clock::now();
        send_info();
        int answered = 0;
        bool info_out = true;
        while (answered < commands || info_out) {
            auto frame = link_.next(30s);
            if (!frame) {
                std::fprintf(stderr, "no frame within 30 s; %d of %d execs answered\n", answered,
                             commands);
                break;
            }
            const auto now = Clock::now();
            auto reply = json::parse(*frame, nullptr, false);
            if (!reply.is_object()) continue;
            const json& rid = reply["id"];
            if (rid.is_number_integer() && rid.get<std::int64_t>() == id && info_out) {
                latencies_.push_back(ms(now - sent));
                ++id;
                out.most_running = std::max(out.most_running, gate.passes());
                info_out = answered < commands;
                if (info_out) send_info();
            } else if (rid.is_string() && rid.get_ref<const std::string&>().starts_with(prefix)) {
                ++answered;
                const bool clean = reply["ok"] == true && reply["result"].is_object() &&
                                   reply["result"]["exit_code"] == 0;
                if (!clean && out.failed++ == 0) out.first_failure = frame->substr(0, 300);
            }
        }
        out.figures = figures(latencies_, Clock::now() - start);
        next_id_ += 1'000'000;
        // The next round starts on an idle link.
        while (gate.passes() > 0) std::this_thread::sleep_for(10ms);
        return out;
    }

private:
    Companion& companion_;
    korvo::testing::Peer& link_;
    std::int64_t next_id_ = 100'000;
    std::vector<double> latencies_;
};

void print_figures(const Figures& f) {
    std::printf("p50 %7.3f  p99 %7.3f  max %8.3f ms", f.p50_ms, f.p99_ms, f.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {200, 1000};
    raise_descriptor_limit();

    Companion companion;
    // Named for perf and /proc: the pool's threads are started elsewhere and keep other names.
    boost::asio::post(companion.runtime.executor(),
                      [] { pthread_setname_np(pthread_self(), "korvo-runtime"); });
    auto link = companion.link();
    if (!link) {
        std::fprintf(stderr, "the companion did not link\n");
        return 1;
    }
    (void)drive(*link, "info", 1, 500, 1);  // warm-up

    Bench bench(companion, *link);
    struct Side {
        std::vector<Figures> idle;
        std::vector<Busy> busy;
    };
    std::vector<Side> sides(counts.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t c = 0; c < counts.size(); ++c) {
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn + r) % 2 == 0) {
                    sides[c].idle.push_back(bench.idle_round());
                    std::printf("round %d  idle link              %6zu info  ", r + 1,
                                sides[c].idle.back().done);
                    print_figures(sides[c].idle.back());
                } else {
                    sides[c].busy.push_back(bench.busy_round(counts[c]));
                    const Busy& b = sides[c].busy.back();
                    std::printf("round %d  %5d exec in flight    %6zu info  ", r + 1, counts[c],
                                b.figures.done);
                    print_figures(b.figures);
                    std::printf("  (%zu handlers at once at most)", b.most_running);
                    if (b.failed > 0)
                        std::printf("\n  warning: %zu execs did not exit cleanly, first: %s", b.failed,
                                    b.first_failure.c_str());
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
    }

    bool met = true;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const auto& idle = sides[c].idle;
        std::vector<Figures> busy;
        for (const auto& b : sides[c].busy) busy.push_back(b.figures);
        std::printf("\n%d exec of sleep 5 in flight, %d alternating rounds (one info in flight):\n",
                    counts[c], rounds);
        std::printf("  round  idle link                                   busy link                "
                    "                   busy / idle: p99   max\n");
        double slowest = 0;
        for (std::size_t i = 0; i < busy.size() && i < idle.size(); ++i) {
            std::printf("  %5zu  ", i + 1);
            print_figures(idle[i]);
            std::printf("   ");
            print_figures(busy[i]);
            std::printf("   %8.2fx %6.2fx\n", busy[i].p99_ms / idle[i].p99_ms,
                        busy[i].max_ms / idle[i].max_ms);
            slowest = std::max(slowest, busy[i].max_ms);
        }
        std::printf("  median ");
        std::printf("p50 %7.3f  p99 %7.3f  max %8.3f ms", median_of(idle, &Figures::p50_ms),
                    median_of(idle, &Figures::p99_ms), median_of(idle, &Figures::max_ms));
        std::printf("   p50 %7.3f  p99 %7.3f  max %8.3f ms", median_of(busy, &Figures::p50_ms),
                    median_of(busy, &Figures::p99_ms), median_of(busy, &Figures::max_ms));
        std::printf("   %8.2fx %6.2fx (median of the per-round ratios)\n",
                    round_ratio(busy, idle, &Figures::p99_ms),
                    round_ratio(busy, idle, &Figures::max_ms));
        std::printf("  slowest busy round trip: %.3f ms (bar: under 20 ms in every busy round)\n",
                    slowest);
        met = met && slowest < 20;
    }
    std::printf("\nbar %s\n", met ? "met" : "NOT met");
    return 0;
}
