// find_files over 100,000 files against `find ROOT -name '*PATTERN*'`, for a pattern that
// matches few names and one that matches every name (the reply then holds 100,000 paths), in
// alternating rounds.

#include <string>

#include "baseline.hpp"
#include "exec/fsops.hpp"
#include "fsops_tree.hpp"

int main(int argc, char** argv) {
    korvo::bench::Scratch scratch("korvo-bench-find");
    const std::string root = (scratch.path() / "tree").native();
    korvo::bench::build_tree(root);

    korvo::bench::Rounds rounds(6);
    for (const char* pattern : {"4242", ".txt"}) {
        auto reply = korvo::fsops::find_files({{"abs_root", root}, {"pattern", pattern}});
        if (!reply) throw std::runtime_error(reply.error());
        std::printf("pattern %s: %zu matches\n", pattern, (*reply)["matches"].size());

        std::string ours = std::string("find_files/") + pattern;
        std::string base = std::string("find_name/") + pattern;
        rounds.group({{ours,
                       [=](benchmark::State& state) {
                           nlohmann::json params{{"abs_root", root}, {"pattern", pattern}};
                           for (auto _ : state)
                               benchmark::DoNotOptimize(korvo::fsops::find_files(params));
                       }},
                      {base, [=](benchmark::State& state) {
                           std::string glob = std::string("*") + pattern + "*";
                           for (auto _ : state) korvo::bench::run_quiet({"find", root, "-name", glob});
                       }}});
        rounds.ratio(ours, base, {}, "spawn_true");
    }
    rounds.group({korvo::bench::spawn_true()});
    rounds.run(argc, argv);
}
