// Installing updates from the test platform into an installation folder in a temporary folder,
// with packages signed by throw-away minisign keys.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::kManifest;
using testing::names_in;
using K = testing::Entry::Kind;

constexpr std::string_view kPackage = "/download/korvo-desktop-0.3.0.tar.gz";

// Runs a program the way the restart does (same environment) and waits for it.
std::string run_program(const fs::path& program, const fs::path& ran) {
    ::setenv("KORVO_TEST_RAN", ran.c_str(), 1);
    proctree::Command cmd;
    cmd.program = program;
    auto got = proctree::collect(std::move(cmd), {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(got && got->exit_code == 0);
    return testing::read_file(ran);
}

// What one install is given: the manifest's version, the package's bytes, its signature text
// and how the platform serves the package.
struct Release {
    std::string version = "0.3.0";
    std::string package;
    std::string signature;
    HttpResponse response;  // the package's response; its body is `package` unless set
};

class Install : public ::testing::Test {
  protected:
    testing::TempDir root;
    fs::path prefix = root / "korvo-desktop";
    testing::Signer signer;
    testing::Platform platform;
    std::map<std::string, std::string> installed;
    std::vector<fs::path> restarts;

    void SetUp() override {
        testing::lay_out(prefix, testing::installation("0.2.7"));
        installed = testing::snapshot(prefix);
    }

    std::string package(std::string_view version = "0.3.0") {
        return testing::tar_gz(testing::installation(version));
    }
    std::string sign(std::string_view bytes, std::string_view version = "0.3.0",
                     bool legacy = false) {
        return signer.sign(bytes, testing::trusted_comment("korvo-desktop-0.3.0.tar.gz", version),
                           legacy);
    }
    Release release() {
        Release r;
        r.package = package();
        r.signature = sign(r.package);
        return r;
    }
    void publish(const Release& r) {
        nlohmann::json m{{"version", r.version},
                         {"notes", "- 新版本"},
                         {"platforms",
                          {{platform_key(),
                            {{"url", platform.origin() + std::string(kPackage)},
                             {"signature", base64::encode(r.signature)}}}}}};
        platform.route(std::string(kManifest), [body = m.dump()](const HttpRequest&) {
            return HttpResponse{.status = 200, .content_type = "application/json", .body = body};
        });
        HttpResponse response = r.response;
        if (response.body.empty() && response.status == 200) response.body = r.package;
        platform.route(std::string(kPackage), [response](const HttpRequest&) { return response; });
    }
    Config config() const {
        return {.manifest_url = platform.origin() + std::string(kManifest),
                .pubkey = signer.pubkey(),
                .version = "0.2.7",
                .platform = platform_key(),
                .require_signed_version = true};
    }
    InstallOptions options(std::uint64_t max_bytes = std::uint64_t{1} << 30) {
        return {.prefix = prefix,
                .restart = [this](const fs::path& p) { restarts.push_back(p); },
                .max_bytes = max_bytes,
                .checkpoint = {}};
    }
    // The installed program is exactly as it was, and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(testing::snapshot(prefix), installed);
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"korvo-desktop"});
        EXPECT_TRUE(restarts.empty());
    }
};

TEST_F(Install, InstallsAGoodPackageAndRestartsIntoTheNewInstallation) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "plain signature" : "pre-hashed signature");
        fs::remove_all(prefix);
        testing::lay_out(prefix, testing::installation("0.2.7"));
        restarts.clear();
        Release r = release();
        r.signature = sign(r.package, "0.3.0", legacy);
        publish(r);

        auto result = install(config(), options());
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_EQ(restarts[0], prefix / "bin/korvo-desktop");
        // The program the restart starts is the package's.
        EXPECT_EQ(run_program(restarts[0], root / "ran"), "korvo-desktop 0.3.0\n");
        fs::remove(root / "ran");

        testing::TempDir expected;
        testing::lay_out(expected.path(), testing::installation("0.3.0"));
        EXPECT_EQ(testing::snapshot(prefix), testing::snapshot(expected.path()));
        // The old folder stays beside it, with the updater's mark, until the next start.
        auto left = testing::snapshot(root / "korvo-desktop.old");
        EXPECT_EQ(left.erase(".korvo-desktop-update"), 1u);
        EXPECT_EQ(left, installed);
        ASSERT_TRUE(clean_leftovers(prefix));
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"korvo-desktop"});
        EXPECT_EQ(testing::snapshot(prefix), testing::snapshot(expected.path()));
    }
}

TEST_F(Install, AnswersAlreadyNewestWithoutDownloading) {
    for (const char* version : {"0.2.7", "0.2.6", "0.2.7+rebuild.1"}) {
        SCOPED_TRACE(version);
        Release r = release();
        r.version = version;
        publish(r);
        auto result = install(config(), options());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "已是最新版本");
        EXPECT_TRUE(platform.http_requests(kPackage).empty());
        expect_untouched();
    }
}

TEST_F(Install, RefusesBadPackagesAndLeavesTheInstallationAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        const char* error;
        bool downloads;  // whether the package was fetched before the refusal
    };
    auto signed_entries = [this](std::vector<Entry> extra) {
        return [this, extra](Release& r) {
            auto entries = testing::installation("0.3.0");
            entries.insert(entries.end(), extra.begin(), extra.end());
            r.package = testing::tar_gz(entries);
            r.signature = sign(r.package);
        };
    };
    const std::string escape = (root / "escaped").string();
    const std::vector<Case> cases = {
        {"signed by another key",
         [](Release& r) {
             testing::Signer other;
             r.signature = other.sign(r.package, testing::trusted_comment("k", "0.3.0"));
         },
         "不符", false},
        {"a byte of the package altered",
         [](Release& r) { r.package[r.package.size() / 2] ^= 0x20; }, "签名未通过验证", true},
        {"a byte of a plainly signed package altered",
         [this](Release& r) {
             r.signature = sign(r.package, "0.3.0", true);
             r.package[r.package.size() / 3] ^= 0x01;
         },
         "签名未通过验证", true},
        {"the trusted comment altered",
         [](Release& r) {
             auto at = r.signature.find("version:0.3.0");
             r.signature.replace(at, 13, "version:0.3.1");
         },
         "可信注释", false},
        {"signed for another version",
         [this](Release& r) { r.signature = sign(r.package, "0.2.9"); }, "0.2.9", false},
        {"signed without a version",
         [this](Release& r) { r.signature = signer.sign(r.package, "timestamp:1\tfile:k.tar.gz"); },
         "没有写明版本", false},
        {"a signature that is not one", [](Release& r) { r.signature = "hello"; }, "签名无法读取",
         false},
        {"the download cut short",
         [](Release& r) {
             r.response.body = r.package;
             r.response.cut = r.package.size() / 2;
         },
         "下载失败", true},
        {"the package missing", [](Release& r) { r.response.status = 404; }, "HTTP 404", true},
        {"an entry with \"..\"", signed_entries({{K::File, "../escaped", "evil"}}), "\"..\"", true},
        {"an absolute name", signed_entries({{K::File, escape, "evil"}}), "绝对路径", true},
        {"a link out of the folder", signed_entries({{K::Symlink, "lib/out", "../../../escaped"}}),
         "之外", true},
        {"a device", signed_entries({{K::CharDevice, "lib/null"}}), "设备", true},
        {"not a whole installation",
         [this](Release& r) {
             auto entries = testing::installation("0.3.0");
             std::erase_if(entries,
                           [](const Entry& e) { return e.name.ends_with("self-contained"); });
             r.package = testing::tar_gz(entries);
             r.signature = sign(r.package);
         },
         "不是完整的安装", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release r = release();
        c.change(r);
        publish(r);
        auto before = platform.http_requests(kPackage).size();
        auto result = install(config(), options());
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(c.error));
        EXPECT_EQ(platform.http_requests(kPackage).size(), before + (c.downloads ? 1 : 0));
        expect_untouched();
    }
}

TEST_F(Install, CapsThePackagesSize) {
    Release r = release();
    r.package = testing::tar_gz({{K::File, "bin/korvo-desktop", std::string(300'000, 'x'), 0755},
                                 {K::File, "lib/korvo-desktop/self-contained", ""}});
    r.signature = sign(r.package);
    publish(r);
    // Small enough to download (the data compresses well), too large once unpacked.
    ASSERT_LT(r.package.size(), 100'000u);
    auto unpacked = install(config(), options(100'000));
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error(), HasSubstr("上限"));
    expect_untouched();
    // Too large to download at all.
    auto downloaded = install(config(), options(r.package.size() - 1));
    ASSERT_FALSE(downloaded);
    EXPECT_THAT(downloaded.error(), HasSubstr("上限"));
    expect_untouched();
}

TEST_F(Install, OnlyAFolderOfItsOwnIsSwapped) {
    publish(release());
    fs::remove(prefix / "lib/korvo-desktop/self-contained");
    installed = testing::snapshot(prefix);
    auto result = install(config(), options());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("请用安装它的方式更新"));
    EXPECT_TRUE(platform.http_requests(kPackage).empty());
    expect_untouched();
}

TEST_F(Install, AFolderTheUserCannotWriteFailsWithAClearText) {
    publish(release());
    std::vector<std::string> args{config().manifest_url, config().pubkey, "0.2.7", prefix.string()};
    if (::geteuid() == 0) {
        // Root may write anywhere: the install runs as "nobody", who may read the folder only.
        fs::permissions(root.path(), fs::perms(0755));
        args.push_back("--as-nobody");
    } else {
        fs::permissions(root.path(), fs::perms(0555));
    }
    proctree::Command cmd;
    cmd.program = KORVO_UPDATE_INSTALLER;
    cmd.args = args;
    auto got = proctree::collect(std::move(cmd),
                                 {.timeout = std::chrono::seconds(60), .merge_stderr = true});
    fs::permissions(root.path(), fs::perms(0700));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 1) << got->output;
    EXPECT_THAT(got->output, HasSubstr("不可写"));
    EXPECT_THAT(got->output, HasSubstr("软件包管理器"));
    EXPECT_THAT(got->output, HasSubstr(root.path().string()));
    EXPECT_TRUE(platform.http_requests(kPackage).empty());
    expect_untouched();
}

TEST_F(Install, OneInstallAtATime) {
    publish(release());
    std::promise<void> entered;
    std::promise<void> release_first;
    auto first_options = options();
    bool signalled = false;
    first_options.checkpoint = [&](Stage, std::uint64_t) {
        if (signalled) return;
        signalled = true;
        entered.set_value();
        release_first.get_future().wait();
    };
    auto first = std::async(std::launch::async, [&] { return install(config(), first_options); });
    entered.get_future().wait();
    auto second = install(config(), options());
    release_first.set_value();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "更新正在安装");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(Install, NeverMovesOrRemovesWhatIsNotTheProgramsOwn) {
    struct Case {
        const char* name;
        std::vector<Entry> theirs;  // laid out below the temporary folder
        const char* error;
        bool downloads;
    };
    const std::vector<Case> cases = {
        // The package unpacked into a folder that other programs use too, such as ~/.local.
        {"a stranger's files in the installation folder",
         {{K::File, "korvo-desktop/share/keyrings/login.keyring", "secrets"},
          {K::File, "korvo-desktop/bin/pip", "#!/bin/sh\n", 0755}},
         "手动解压", true},
        {"a stranger's file beside the program's in its own folder",
         {{K::File, "korvo-desktop/lib/korvo-desktop/notes.txt", "mine"}}, "notes.txt", true},
        {"the user's own <folder>.old", {{K::File, "korvo-desktop.old/keep", "backup"}},
         "不是更新留下的", false},
        {"the user's own <folder>.new", {{K::File, "korvo-desktop.new/keep", "draft"}},
         "不是更新留下的", false},
        {"a link of the user's at <folder>.new", {{K::Symlink, "korvo-desktop.new", "elsewhere"}},
         "不是更新留下的", false},
    };
    publish(release());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path());
        testing::lay_out(prefix, testing::installation("0.2.7"));
        testing::lay_out(root.path(), c.theirs);
        const auto before = testing::snapshot(root.path());
        auto downloads = platform.http_requests(kPackage).size();
        auto result = install(config(), options());
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(c.error));
        EXPECT_EQ(platform.http_requests(kPackage).size(), downloads + (c.downloads ? 1 : 0));
        // Nothing moved or vanished, and nothing was left behind.
        EXPECT_EQ(testing::snapshot(root.path()), before);
        EXPECT_TRUE(restarts.empty());
        // Nor does the next start touch any of it.
        ASSERT_TRUE(clean_leftovers(prefix));
        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
}

TEST_F(Install, SwapsAFolderHoldingWhatTheProgramWroteAndWhatTheOldPackageShipped) {
    // The runtime's links that the program made when it started, and a file that the installed
    // package listed but the new one no longer ships.
    auto old = testing::installation("0.2.7");
    old[4].content += "lib/korvo-desktop/dropped\n";
    old.push_back({K::File, "lib/korvo-desktop/dropped", "gone in 0.3.0"});
    old.push_back({K::Symlink, "lib/korvo-desktop/runtime/python/bin/python3", "/usr/bin/python3"});
    fs::remove_all(prefix);
    testing::lay_out(prefix, old);
    installed = testing::snapshot(prefix);
    publish(release());
    auto opts = options();
    opts.own_entries = {"lib/korvo-desktop/runtime/python/bin/python3"};
    auto result = install(config(), opts);
    ASSERT_TRUE(result) << result.error();
    testing::TempDir expected;
    testing::lay_out(expected.path(), testing::installation("0.3.0"));
    EXPECT_EQ(testing::snapshot(prefix), testing::snapshot(expected.path()));
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(Install, ASecondInstallBeforeTheRestartInstallsNothing) {
    publish(release());
    ASSERT_TRUE(install(config(), options()));
    testing::TempDir expected;
    testing::lay_out(expected.path(), testing::installation("0.3.0"));
    const auto swapped = testing::snapshot(root.path());
    // The running program is still the old version and the manifest still announces the new one.
    auto again = install(config(), options());
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error(), HasSubstr("重新启动"));
    EXPECT_EQ(platform.http_requests(kPackage).size(), 1u);
    EXPECT_EQ(testing::snapshot(root.path()), swapped);
    EXPECT_EQ(testing::snapshot(prefix), testing::snapshot(expected.path()));
    EXPECT_EQ(restarts.size(), 1u);
    // After the restart's clean-up the next version installs as usual.
    ASSERT_TRUE(clean_leftovers(prefix));
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"korvo-desktop"});
}

TEST_F(Install, TheNextStartRemovesLeftovers) {
    // What installs left: folders with the updater's mark, and a mark left inside the
    // installation by a swap cut short.
    testing::lay_out(root / "korvo-desktop.new", testing::installation("0.3.0"));
    root.write("korvo-desktop.new/.korvo-desktop-update", "");
    testing::lay_out(root / "korvo-desktop.old",
                     {{K::Dir, "ro", "", 0500}, {K::File, "bin/x", "x", 0400},
                      {K::File, ".korvo-desktop-update", ""}});
    root.write("korvo-desktop/.korvo-desktop-update", "");
    // What the user keeps beside it.
    root.write("korvo-desktop.part", "the user's");
    root.write("korvo-desktop.other/keep", "not ours");
    // Given with a trailing separator, as a prefix may be written.
    ASSERT_TRUE(clean_leftovers(prefix.string() + "/"));
    EXPECT_EQ(names_in(root.path()),
              (std::vector<std::string>{"korvo-desktop", "korvo-desktop.other",
                                        "korvo-desktop.part"}));
    EXPECT_EQ(testing::snapshot(prefix), installed);

    // A folder that is not the program's own is never cleaned beside: it may be /usr.
    fs::remove(prefix / "lib/korvo-desktop/self-contained");
    root.write("korvo-desktop.new/.korvo-desktop-update", "");
    ASSERT_TRUE(clean_leftovers(prefix));
    EXPECT_TRUE(fs::exists(root / "korvo-desktop.new"));
}

TEST(Prefix, IsTheFolderAboveTheProgramsFolder) {
    testing::TempDir dir;
    testing::lay_out(dir / "opt/korvo-desktop", testing::installation("0.2.7"));
    fs::create_directories(dir / "bin");
    fs::create_symlink(dir / "opt/korvo-desktop/bin/korvo-desktop", dir / "bin/korvo-desktop");
    EXPECT_EQ(prefix_of(dir / "opt/korvo-desktop/bin/korvo-desktop"), dir / "opt/korvo-desktop");
    // A link to the program leads to the folder it lives in.
    EXPECT_EQ(prefix_of(dir / "bin/korvo-desktop"), dir / "opt/korvo-desktop");
    EXPECT_TRUE(self_contained(dir / "opt/korvo-desktop"));
    EXPECT_FALSE(self_contained(dir.path()));
}

}  // namespace
}  // namespace korvo::update
