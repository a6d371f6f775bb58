// fsops::tree_bytes over 100,000 files against `du -sb ROOT`, in alternating rounds.

#include <string>

#include "baseline.hpp"
#include "exec/fsops.hpp"
#include "fsops_tree.hpp"

int main(int argc, char** argv) {
    korvo::bench::Scratch scratch("korvo-bench-tree-bytes");
    const std::string root = (scratch.path() / "tree").native();
    korvo::bench::build_tree(root);
    std::printf("tree_bytes: %llu\n",
                static_cast<unsigned long long>(korvo::fsops::tree_bytes(root)));

    korvo::bench::Rounds rounds(6);
    rounds.group({{"tree_bytes",
                   [&](benchmark::State& state) {
                       for (auto _ : state) benchmark::DoNotOptimize(korvo::fsops::tree_bytes(root));
                   }},
                  {"du_sb", [&](benchmark::State& state) {
                       for (auto _ : state) korvo::bench::run_quiet({"du", "-sb", root});
                   }}});
    rounds.group({korvo::bench::spawn_true()});
    rounds.ratio("tree_bytes", "du_sb", {}, "spawn_true");
    rounds.run(argc, argv);
}
