// The time to install an update package against doing the same by hand with the usual tools:
// `curl -o` of the package, `minisign -V` of its signature and `tar -xzf` into a folder. Both
// sides fetch the same package from the same loopback server, in rounds that alternate which side
// goes first, so that both see the same machine load and the same page cache. Ours runs in a
// process of its own (this program, started again with --install), so that its peak memory can
// be read when it ends; the ratio of medians is printed (bar: at most 1.2).
//
// Then the peak resident memory of one install of the 50 MiB package and of one ten times as
// large (bar: independent of the package's size).
//
//   bench_update_install [ROUNDS] [--no-large]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "baseline.hpp"
#include "support/platform.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using korvo::bench::Ended;
using korvo::bench::median;
using korvo::bench::run_measured;
using korvo::bench::run_quiet;
using Clock = std::chrono::steady_clock;

// A package of about `package_bytes`: files of bytes drawn from 16 values, which gzip compresses
// to about 57 %, roughly as it does a program's files. Made with tar, signed with minisign.
struct Package {
    fs::path file;
    std::string signature;
};

Package make_package(const fs::path& dir, std::uint64_t package_bytes, const fs::path& seckey) {
    auto tree = dir / "tree";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib/korvo-desktop/data");
    std::ofstream(tree / "bin/korvo-desktop") << "#!/bin/sh\necho new\n";
    fs::permissions(tree / "bin/korvo-desktop", fs::perms(0755));
    std::ofstream(tree / "lib/korvo-desktop/self-contained") << "";
    std::mt19937_64 rng(42);
    const std::uint64_t unpacked = package_bytes * 7 / 4;
    const std::uint64_t file_bytes = 4 << 20;
    std::string buf(file_bytes, '\0');
    for (std::uint64_t done = 0, i = 0; done < unpacked; done += file_bytes, ++i) {
        for (std::size_t k = 0; k < buf.size(); k += 16) {
            std::uint64_t r = rng();
            for (int j = 0; j < 16 && k + j < buf.size(); ++j)
                buf[k + j] = "abcdefghijklmnop"[(r >> (4 * j)) & 15];
        }
        std::ofstream(tree / fmt::format("lib/korvo-desktop/data/part-{:04}", i), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    Package p{dir / "korvo-desktop.tar.gz", {}};
    run_quiet({"tar", "-C", tree.string(), "-czf", p.file.string(), "."});
    fs::remove_all(tree);
    run_quiet({"minisign", "-S", "-s", seckey.string(), "-m", p.file.string(), "-x",
               p.file.string() + ".minisig", "-t",
               "timestamp:1700000000\tfile:korvo-desktop.tar.gz\tversion:1.0.0"});
    std::ifstream in(p.file.string() + ".minisig", std::ios::binary);
    p.signature.assign(std::istreambuf_iterator<char>(in), {});
    return p;
}

// One installation folder of the program's own, then served updates to it.
struct Site {
    korvo::testing::Platform platform;
    fs::path prefix;

    Site(const fs::path& dir, const Package& package) : prefix(dir / "opt/korvo-desktop") {
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "lib/korvo-desktop");
        std::ofstream(prefix / "lib/korvo-desktop/self-contained") << "";
        nlohmann::json manifest{{"version", "1.0.0"},
                                {"platforms",
                                 {{korvo::update::platform_key(),
                                   {{"url", platform.origin() + "/korvo-desktop.tar.gz"},
                                    {"signature", korvo::base64::encode(package.signature)}}}}}};
        platform.route("/latest.json",
                       [body = manifest.dump()](const korvo::testing::HttpRequest&) {
                           korvo::testing::HttpResponse r;
                           r.body = body;
                           return r;
                       });
        platform.route("/korvo-desktop.tar.gz",
                       [file = package.file](const korvo::testing::HttpRequest&) {
                           korvo::testing::HttpResponse r;
                           r.file = file;
                           return r;
                       });
    }
    std::string manifest_url() const { return platform.origin() + "/latest.json"; }
    std::string package_url() const { return platform.origin() + "/korvo-desktop.tar.gz"; }
};

Ended install_once(const std::string& self, const Site& site, const std::string& pubkey) {
    auto e = run_measured({self, "--install", site.manifest_url(), pubkey, site.prefix.string()},
                          korvo::bench::Stderr::Keep);
    // The next start's clean-up, outside the measure.
    (void)korvo::update::clean_leftovers(site.prefix);
    return e;
}

double by_hand(const Site& site, const fs::path& work, const fs::path& pubkey_file,
               const Package& package) {
    fs::remove_all(work);
    fs::create_directories(work / "out");
    auto pkg = (work / "package.tar.gz").string();
    auto start = Clock::now();
    run_quiet({"curl", "-s", "-f", "-o", pkg, site.package_url()});
    run_quiet({"minisign", "-V", "-q", "-p", pubkey_file.string(), "-m", pkg, "-x",
               package.file.string() + ".minisig"});
    run_quiet({"tar", "-xzf", pkg, "-C", (work / "out").string()});
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove_all(work);
    return s;
}

// The child: one install, as the program runs it.
int install_child(char** argv) {
    korvo::update::Config config{.manifest_url = argv[2],
                                 .pubkey = argv[3],
                                 .version = "0.0.1",
                                 .platform = korvo::update::platform_key(),
                                 .require_signed_version = true};
    auto r = korvo::update::install(
        config,
        {.prefix = argv[4], .restart = {}, .max_bytes = std::uint64_t{4} << 30, .checkpoint = {}});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--install") == 0) return install_child(argv);
    int rounds = 7;
    bool large = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-large") == 0)
            large = false;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const std::string self = fs::read_symlink("/proc/self/exe");
    korvo::bench::Scratch scratch("korvo-bench-update");
    const auto keys = scratch.path() / "keys";
    fs::create_directories(keys);
    run_quiet(
        {"minisign", "-G", "-W", "-p", (keys / "k.pub").string(), "-s", (keys / "k.sec").string()});
    std::ifstream pub_in(keys / "k.pub", std::ios::binary);
    const std::string pubkey =
        korvo::base64::encode(std::string(std::istreambuf_iterator<char>(pub_in), {}));

    constexpr std::uint64_t kMiB = 1 << 20;
    fs::create_directories(scratch.path() / "p50");
    auto p50 = make_package(scratch.path() / "p50", 50 * kMiB, keys / "k.sec");
    std::printf("package: %.1f MiB\n", static_cast<double>(fs::file_size(p50.file)) / kMiB);
    Site site(scratch.path() / "site50", p50);

    // Warm-up: the page cache holds the package on both sides.
    install_once(self, site, pubkey);
    by_hand(site, scratch.path() / "hand", keys / "k.pub", p50);

    std::vector<double> ours, hand;
    long rss50 = 0;
    for (int r = 0; r < rounds; ++r) {
        auto one_ours = [&] {
            auto e = install_once(self, site, pubkey);
            ours.push_back(e.seconds);
            rss50 = std::max(rss50, e.max_rss_kib);
        };
        auto one_hand = [&] {
            hand.push_back(by_hand(site, scratch.path() / "hand", keys / "k.pub", p50));
        };
        if (r % 2 == 0) {
            one_ours();
            one_hand();
        } else {
            one_hand();
            one_ours();
        }
        std::printf("round %d: install %.3f s, curl + minisign + tar %.3f s\n", r + 1, ours.back(),
                    hand.back());
    }
    double o = median(ours), h = median(hand);
    std::printf("\nmedian of %d rounds: install %.3f s, curl -o + minisign -V + tar -xzf %.3f s\n",
                rounds, o, h);
    std::printf("ratio install / by hand: %.3f (bar: <= 1.2)\n", o / h);
    std::printf("peak RSS of an install, 50 MiB package: %ld KiB\n", rss50);

    if (large) {
        fs::remove_all(scratch.path() / "site50");
        fs::create_directories(scratch.path() / "p500");
        auto p500 = make_package(scratch.path() / "p500", 500 * kMiB, keys / "k.sec");
        fs::remove_all(scratch.path() / "p50");
        Site big(scratch.path() / "site500", p500);
        auto e = install_once(self, big, pubkey);
        std::printf("package: %.1f MiB\n", static_cast<double>(fs::file_size(p500.file)) / kMiB);
        std::printf(
            "peak RSS of an install, 500 MiB package: %ld KiB (%.2fx the 50 MiB one), %.3f s\n",
            e.max_rss_kib, static_cast<double>(e.max_rss_kib) / static_cast<double>(rss50),
            e.seconds);
    }
    return 0;
}
