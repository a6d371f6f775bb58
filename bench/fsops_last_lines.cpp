// fsops::last_lines(path, 100) against `tail -n 100 FILE`, on a 1 MiB and a 1 GiB log, in
// alternating rounds. The cost of last_lines must not grow with the log: it reads from the end
// and stops early.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/handle.hpp"
#include "baseline.hpp"
#include "exec/fsops.hpp"

namespace {

using korvo::bench::run_quiet;

// Writes a log of real lines of the given size.
void write_log(const std::filesystem::path& path, std::size_t bytes) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) {
        char line[128];
        int n = std::snprintf(line, sizeof line,
                              "2024-05-01T12:%02d:%02d.%03dZ worker[%d] GET /api/items/%d 200 in %d ms\n",
                              i / 60 % 60, i % 60, i % 1000, i % 16, i, i % 97);
        block.append(line, static_cast<std::size_t>(n));
    }
    block.resize(1u << 20);
    block.back() = '\n';
    korvo::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("cannot create " + path.native());
    for (std::size_t done = 0; done < bytes; done += block.size())
        if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("cannot write " + path.native());
}

}  // namespace

int main(int argc, char** argv) {
    korvo::bench::Scratch scratch("korvo-bench-last-lines");
    auto small = scratch.path() / "small.log";
    auto big = scratch.path() / "big.log";
    write_log(small, std::size_t{1} << 20);
    write_log(big, std::size_t{1} << 30);
    if (korvo::fsops::last_lines(big, 100).size() != 100) throw std::runtime_error("bad log");

    korvo::bench::Rounds rounds(6, {.unit = benchmark::kMicrosecond});
    for (auto [name, path] : {std::pair{"1MiB", small}, std::pair{"1GiB", big}}) {
        const std::string ours = std::string("last_lines/") + name;
        const std::string base = std::string("tail_n_100/") + name;
        rounds.group({{ours,
                       [p = path](benchmark::State& state) {
                           for (auto _ : state)
                               benchmark::DoNotOptimize(korvo::fsops::last_lines(p, 100));
                       }},
                      {base, [p = path](benchmark::State& state) {
                           for (auto _ : state) run_quiet({"tail", "-n", "100", p.native()});
                       }}});
        rounds.ratio(ours, base, {}, "spawn_true");
    }
    rounds.group({korvo::bench::spawn_true()});
    rounds.ratio("last_lines/1GiB", "last_lines/1MiB", "flat: close to 1");
    rounds.run(argc, argv);
}
