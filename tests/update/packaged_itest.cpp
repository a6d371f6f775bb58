// The .tar.gz that CPack makes from this build is the update package: installed as an update
// over an older installation, it puts the built program in place, and that program runs.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/handle.hpp"
#include "exec/proctree.hpp"
#include "support/platform.hpp"
#include "support/tempdir.hpp"
#include "update/kit.hpp"
#include "update/unpack.hpp"
#include "update/update.hpp"

namespace korvo::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;

TEST(Packaged, TheTarballOfThisBuildInstallsAsAnUpdate) {
#ifndef KORVO_TARBALL
    GTEST_SKIP() << "no packages in this build (no program, or a sanitizer build)";
#else
    testing::TempDir dir;
    proctree::Command cpack;
    cpack.program = KORVO_CPACK;
    cpack.args = {"-G", "TGZ", "-B", (dir / "out").string()};
    cpack.cwd = KORVO_BUILD_DIR;
    auto made = proctree::collect(std::move(cpack),
                                  {.timeout = std::chrono::seconds(300), .merge_stderr = true});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->output : made.error());
    const fs::path tarball = dir / "out" / KORVO_TARBALL;
    const std::string package = testing::read_file(tarball);
    ASSERT_FALSE(package.empty());

    // What the package unpacks to, and an older installation made of it with another program.
    auto unpack_to = [&](const fs::path& dest) {
        Fd fd(::open(tarball.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        fs::create_directories(dest);
        auto r = unpack(fd.get(), dest, {.max_bytes = std::uint64_t{1} << 30, .entry_done = {}});
        ASSERT_TRUE(r) << r.error();
    };
    unpack_to(dir / "expected");
    const fs::path prefix = dir / "opt/korvo-desktop";
    fs::create_directories(prefix.parent_path());
    unpack_to(prefix);
    fs::remove(prefix / "bin/korvo-desktop");
    dir.write("opt/korvo-desktop/bin/korvo-desktop", "#!/bin/sh\necho old\n");
    fs::permissions(prefix / "bin/korvo-desktop", fs::perms(0755));
    ASSERT_TRUE(self_contained(prefix));

    testing::Signer signer;
    testing::Platform platform;
    const std::string signature =
        signer.sign(package, testing::trusted_comment(KORVO_TARBALL, KORVO_VERSION));
    nlohmann::json manifest{{"version", KORVO_VERSION},
                            {"platforms",
                             {{platform_key(),
                               {{"url", platform.origin() + "/" KORVO_TARBALL},
                                {"signature", base64::encode(signature)}}}}}};
    platform.route("/latest.json", [body = manifest.dump()](const HttpRequest&) {
        return HttpResponse{.status = 200, .body = body};
    });
    platform.route("/" KORVO_TARBALL, [&package](const HttpRequest&) {
        return HttpResponse{.status = 200, .body = package};
    });

    fs::path restarted;
    auto r = install({.manifest_url = platform.origin() + "/latest.json",
                      .pubkey = signer.pubkey(),
                      .version = "0.0.1",
                      .platform = platform_key(),
                      .require_signed_version = true},
                     {.prefix = prefix,
                      .restart = [&](const fs::path& p) { restarted = p; },
                      .max_bytes = std::uint64_t{1} << 30,
                      .checkpoint = {}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::snapshot(prefix), testing::snapshot(dir / "expected"));
    ASSERT_EQ(restarted, prefix / "bin/korvo-desktop");
    proctree::Command version;
    version.program = restarted;
    version.args = {"--version"};
    auto ran = proctree::collect(std::move(version),
                                 {.timeout = std::chrono::seconds(60), .merge_stderr = true});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "korvo-desktop " KORVO_VERSION "\n");
#endif
}

}  // namespace
}  // namespace korvo::update
