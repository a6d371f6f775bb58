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
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fdlimit.hpp"
#include "link_bench.hpp"

namespace {

using namespace korvo::bench;

constexpr std::size_t kIdleInfos = 2'000;

// The platform's side of the benchmark (this thread and the test platform's thread) runs on a
// processor of its own, and the companion (its runtime, its pools and so the commands they start)
// on the others. In use the platform is another machine: its side must not wait for processors
// that the commands take, or the figures would show the benchmark's own waits. Where the user may
// (root), the platform's side also runs as a real-time thread, so that other programs on that
// processor do not delay it either. Nothing is pinned when there are too few processors to split.
struct Split {
    cpu_set_t companion;
    bool realtime = false;
};

std::optional<Split> split_processors() {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 3) return std::nullopt;
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    Split split{.companion = all};
    CPU_CLR(first, &split.companion);
    // The pools' starters are started now, on the companion's processors; every pool thread and
    // every command inherits them.
    ::sched_setaffinity(0, sizeof split.companion, &split.companion);
    (void)korvo::async::pool(korvo::async::Lane::Own);
    (void)korvo::async::pool(korvo::async::Lane::Requests);
    // Then this thread, and the platform's thread that the companion's construction starts (it
    // inherits both settings), move to the platform's processor.
    cpu_set_t platform;
    CPU_ZERO(&platform);
    CPU_SET(first, &platform);
    ::sched_setaffinity(0, sizeof platform, &platform);
    sched_param param{.sched_priority = 1};
    split.realtime = ::pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    return split;
}

// The companion's thread that runs the link takes back the companion's processors and the
// ordinary scheduling that the platform's side does not have.
void join_companion(const Split& split) {
    ::sched_setaffinity(0, sizeof split.companion, &split.companion);
    sched_param param{.sched_priority = 0};
    ::pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

struct Busy {
    Figures figures;
    double slowest_at = 0;         // when the slowest round trip began, in seconds into the round
    std::size_t failed = 0;        // exec replies that were not a clean exit
    std::string first_failure;
    std::size_t most_running = 0;  // the most exec handlers seen running at once
    // How long the execs took by their own replies (the sleep, the start and the wait for a turn
    // to start), shortest and longest.
    double fastest_exec_s = 0, slowest_exec_s = 0;
};

class Bench {
public:
    Bench(Companion& companion, korvo::testing::Peer& link) : companion_(companion), link_(link) {
        latencies_.reserve(1 << 20);
    }

    Figures idle_round() {
        double slowest_at = 0;
        return probe([&] { return latencies_.size() >= kIdleInfos; }, [](const json&, const std::string&) {},
                     slowest_at);
    }

    // Sends `commands` execs of `sleep 5`, then times info requests until every exec has answered.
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
        auto& gate = *companion_.host->gate;
        int answered = 0;
        out.figures = probe(
            [&] {
                out.most_running = std::max(out.most_running, gate.passes());
                return answered >= commands;
            },
            [&](const json& reply, const std::string& frame) {
                const json& rid = reply["id"];
                if (!rid.is_string() || !rid.get_ref<const std::string&>().starts_with(prefix)) return;
                ++answered;
                const bool clean = reply["ok"] == true && reply["result"].is_object() &&
                                   reply["result"]["exit_code"] == 0;
                if (!clean && out.failed++ == 0) out.first_failure = frame.substr(0, 300);
                if (!clean) return;
                const double took = reply["result"].value("duration_ms", 0.0) / 1000;
                out.fastest_exec_s = out.slowest_exec_s == 0 ? took : std::min(out.fastest_exec_s, took);
                out.slowest_exec_s = std::max(out.slowest_exec_s, took);
            },
            out.slowest_at);
        // The next round starts on an idle link.
        while (gate.passes() > 0) std::this_thread::sleep_for(10ms);
        return out;
    }

private:
    // Times info round trips, one in flight, the next sent as the last reply arrives, until
    // `done` says so (asked whenever no info is out); every other frame goes to `other`.
    // `slowest_at` is when the slowest round trip began, in seconds into the round.
    template <class Done, class Other>
    Figures probe(Done done, Other other, double& slowest_at) {
        latencies_.clear();
        const auto start = Clock::now();
        std::int64_t id = next_id_;
        next_id_ += 1'000'000;
        bool out = false;
        auto sent = start;
        double slowest = 0;
        for (;;) {
            if (!out) {
                if (done()) break;
                sent = Clock::now();
                link_.send(json{{"t", "rpc"}, {"id", id}, {"method", "info"}}.dump());
                out = true;
            }
            auto frame = link_.next(30s);
            if (!frame) {
                std::fprintf(stderr, "no reply within 30 s\n");
                break;
            }
            const auto now = Clock::now();
            auto reply = json::parse(*frame, nullptr, false);
            if (!reply.is_object()) continue;
            const json& rid = reply["id"];
            if (rid.is_number_integer() && rid.get<std::int64_t>() == id) {
                latencies_.push_back(ms(now - sent));
                if (latencies_.back() >= slowest) {
                    slowest = latencies_.back();
                    slowest_at = std::chrono::duration<double>(sent - start).count();
                }
                ++id;
                out = false;
            } else {
                other(reply, *frame);
            }
        }
        return figures(latencies_, Clock::now() - start);
    }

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
    // Descriptors: each running command holds a pipe and a pidfd in the companion, which raises
    // its limit as the program does.
    korvo::fdlimit::raise();
    const auto split = split_processors();

    // Named for perf and /proc: the platform's thread, started by the companion's construction,
    // takes this thread's name.
    pthread_setname_np(pthread_self(), "korvo-platform");
    Companion companion;
    pthread_setname_np(pthread_self(), "bench-driver");
    boost::asio::post(companion.runtime.executor(), [split] {
        pthread_setname_np(pthread_self(), "korvo-runtime");
        if (split) join_companion(*split);
    });
    if (split)
        std::printf("the platform's side on one processor%s, the companion and its commands on the "
                    "other %d\n",
                    split->realtime ? " as a real-time thread" : "", CPU_COUNT(&split->companion));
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
                    std::printf("  (the slowest sent at %.2f s; %zu handlers at once at most; "
                                "each exec took %.2f to %.2f s)",
                                b.slowest_at, b.most_running, b.fastest_exec_s, b.slowest_exec_s);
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
        std::printf("  round  %-44s%-44s%s\n", "idle link", "busy link", "busy / idle: p99     max");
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
