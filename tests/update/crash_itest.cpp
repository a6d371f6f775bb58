// Crash safety of the install: the installing process is killed with SIGKILL at 200 points spread
// over the download, the verification, the unpacking and the swap. After every kill the
// installation folder is the old one or the new one, complete (file lists, modes, link targets
// and SHA-256 of every file), and the next start's clean-up leaves nothing beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "exec/proctree.hpp"
#include "support/platform.hpp"
#include "support/tempdir.hpp"
#include "update/kit.hpp"
#include "update/update.hpp"

namespace korvo::update {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::names_in;
using testing::HttpRequest;
using testing::HttpResponse;
using K = testing::Entry::Kind;

constexpr int kKills = 200;

// An installation with `files` incompressible files of `size` bytes besides the usual ones, so
// that the download comes in many pieces and the unpacking in many entries.
std::vector<Entry> bulky(std::string_view version, int files, std::size_t size, unsigned seed) {
    auto entries = testing::installation(version);
    std::mt19937 rng(seed);
    for (int i = 0; i < files; ++i) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        entries.push_back(
            {K::File, fmt::format("lib/korvo-desktop/runtime/part-{:03}", i), bytes, 0644});
    }
    return entries;
}

struct Run {
    int exit_code = -1;
    std::string output;
};

Run run_installer(const std::vector<std::string>& args) {
    proctree::Command cmd;
    cmd.program = KORVO_UPDATE_INSTALLER;
    cmd.args = args;
    auto got = proctree::collect(std::move(cmd),
                                 {.timeout = std::chrono::seconds(120), .merge_stderr = true});
    EXPECT_TRUE(got) << got.error();
    return got ? Run{got->exit_code, got->output} : Run{};
}

std::string field(const std::string& output, std::string_view name) {
    auto at = output.find(std::string(name) + " ");
    if (at == std::string::npos) return {};
    auto start = at + name.size() + 1;
    return output.substr(start, output.find('\n', start) - start);
}

TEST(InstallCrash, KilledAnywhereTheFolderIsOldOrNewAndTheNextStartCleansUp) {
    testing::TempDir root;
    const fs::path prefix = root / "korvo-desktop";
    testing::Signer signer;
    testing::Platform platform;

    const auto old_entries = bulky("0.2.7", 20, 8 << 10, 1);
    const auto new_entries = bulky("0.3.0", 90, 32 << 10, 2);
    const std::string package = testing::tar_gz(new_entries);
    const std::string signature =
        signer.sign(package, testing::trusted_comment("korvo-desktop.tar.gz", "0.3.0"));
    nlohmann::json manifest{
        {"version", "0.3.0"},
        {"platforms",
         {{platform_key(),
           {{"url", platform.origin() + "/k.tar.gz"}, {"signature", base64::encode(signature)}}}}}};
    platform.route("/latest.json", [body = manifest.dump()](const HttpRequest&) {
        return HttpResponse{.status = 200, .body = body};
    });
    platform.route("/k.tar.gz", [&package](const HttpRequest&) {
        return HttpResponse{.status = 200, .body = package};
    });

    testing::TempDir expected;
    testing::lay_out(expected / "old", old_entries);
    testing::lay_out(expected / "new", new_entries);
    const auto old_tree = testing::snapshot(expected / "old");
    const auto new_tree = testing::snapshot(expected / "new");
    auto reset = [&] {
        fs::remove_all(prefix);
        testing::lay_out(prefix, old_entries);
    };
    const std::vector<std::string> args{platform.origin() + "/latest.json", signer.pubkey(),
                                        "0.2.7", prefix.string()};

    // A whole install first: which points it passes, in order ("D:16384", "U:3", "S:1", ...).
    reset();
    auto whole = run_installer(args);
    ASSERT_EQ(whole.exit_code, 0) << whole.output;
    ASSERT_EQ(testing::snapshot(prefix), new_tree);
    // The next start removes the old folder that the install left beside the new one.
    ASSERT_TRUE(clean_leftovers(prefix));
    ASSERT_EQ(names_in(root.path()), std::vector<std::string>{"korvo-desktop"});
    std::vector<std::string> passed;
    {
        std::istringstream in(field(whole.output, "points"));
        for (std::string p; in >> p;) passed.push_back(p);
    }
    for (char stage : std::string("DVUNSW"))
        ASSERT_TRUE(std::ranges::any_of(passed, [&](const std::string& p) {
            return p[0] == stage;
        })) << stage;
    ASSERT_GT(passed.size(), static_cast<std::size_t>(kKills));

    // Every point outside the long runs of pieces and entries, and the rest spread evenly.
    std::vector<std::string> points, runs;
    for (const auto& p : passed) (p[0] == 'D' || p[0] == 'U' ? runs : points).push_back(p);
    const std::size_t need = kKills - points.size();
    for (std::size_t j = 0; j < need; ++j) points.push_back(runs[j * runs.size() / need]);

    std::map<char, int> killed_in;
    int old_after = 0, new_after = 0;
    for (const auto& point : points) {
        SCOPED_TRACE("killed at " + point);
        reset();
        auto args_kill = args;
        args_kill.push_back("--kill-at");
        args_kill.push_back(point);
        auto run = run_installer(args_kill);
        ASSERT_EQ(run.exit_code, 137) << run.output;

        // A swap cut short may leave the updater's mark inside the folder; the next start
        // removes it.
        auto tree = testing::snapshot(prefix);
        tree.erase(".korvo-desktop-update");
        ASSERT_TRUE(tree == old_tree || tree == new_tree);
        // Before the exchange the folder is the old one, from it on the new one.
        bool swapped = point == "W:0" || point == "S:1";
        EXPECT_EQ(tree == new_tree, swapped);
        (tree == old_tree ? old_after : new_after)++;
        killed_in[point[0]]++;

        // The next start.
        ASSERT_TRUE(clean_leftovers(prefix));
        ASSERT_EQ(names_in(root.path()), std::vector<std::string>{"korvo-desktop"});
        ASSERT_EQ(testing::snapshot(prefix), tree);
    }
    EXPECT_EQ(points.size(), static_cast<std::size_t>(kKills));
    EXPECT_GT(old_after, 0);
    EXPECT_GT(new_after, 0);
    std::printf(
        "killed %zu times over %zu points: downloading %d, verified %d, unpacking %d, "
        "unpacked %d, swapping %d, swapped %d; old folder after %d, new after %d\n",
        points.size(), passed.size(), killed_in['D'], killed_in['V'], killed_in['U'],
        killed_in['N'], killed_in['S'], killed_in['W'], old_after, new_after);
}

}  // namespace
}  // namespace korvo::update
