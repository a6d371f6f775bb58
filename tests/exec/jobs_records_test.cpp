#include "exec/jobs.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace korvo::jobs {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::read_file;

json base() { return {{"workspace", "/w/app/ws"}, {"job_id", "j1"}, {"command", "echo hi"}}; }

json with(json params, const std::string& key, json value) {
    if (value.is_discarded())
        params.erase(key);
    else
        params[key] = std::move(value);
    return params;
}

TEST(JobSpec, ParsesAWholeRequest) {
    auto params = base();
    params["cwd"] = "/w/app/ws/sub";
    params["service"] = "web";
    params["port"] = 3000;
    params["env"] = {{"A", "1"}};
    params["callback"] = {{"base_url", "http://x/cb"}, {"token", "t"}, {"extra", 1}};
    auto spec = Spec::parse(params);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->app, "/w/app");
    EXPECT_EQ(spec->id, "j1");
    EXPECT_EQ(spec->command, "echo hi");
    EXPECT_EQ(spec->cwd, "/w/app/ws/sub");
    EXPECT_EQ(spec->service, "web");
    EXPECT_EQ(spec->port, 3000);
    EXPECT_EQ(spec->env, (json{{"A", "1"}}));
    EXPECT_EQ(spec->callback, (Callback{"http://x/cb", "t"}));
}

TEST(JobSpec, DefaultsWhenOptionalKeysAreMissingOrOdd) {
    struct Row {
        const char* key;
        json value;
    };
    // Each of these leaves the job request without service, port or callback, and cwd at the workspace.
    for (const auto& row : {Row{"cwd", nullptr}, Row{"cwd", 5}, Row{"service", ""}, Row{"service", 7},
                            Row{"port", 70000}, Row{"callback", nullptr}}) {
        auto spec = Spec::parse(with(base(), row.key, row.value));
        ASSERT_TRUE(spec.has_value()) << row.key << ": " << spec.error();
        EXPECT_EQ(spec->cwd, "/w/app/ws") << row.key;
        EXPECT_FALSE(spec->service) << row.key;
        EXPECT_FALSE(spec->port) << row.key;
        EXPECT_FALSE(spec->callback) << row.key;
        EXPECT_TRUE(spec->env.is_null());
    }
    auto empty = Spec::parse(with(base(), "command", ""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->command, "");
}

TEST(JobSpec, PortCountsOnlyAsAWholeNumberWithAService) {
    auto svc = with(base(), "service", "web");
    struct Row {
        json port;
        std::optional<std::uint16_t> want;
    };
    for (const auto& row : {Row{8080, 8080}, Row{0, 0}, Row{65535, 65535}, Row{-1, std::nullopt},
                            Row{80.5, std::nullopt}, Row{"80", std::nullopt}, Row{80.0, std::nullopt}}) {
        auto spec = Spec::parse(with(svc, "port", row.port));
        ASSERT_TRUE(spec.has_value()) << row.port.dump();
        EXPECT_EQ(spec->port, row.want) << row.port.dump();
    }
    auto big = Spec::parse(with(svc, "port", 70000));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), "invalid port 70000");
}

TEST(JobSpec, RefusesBadRequestsWithTheirTexts) {
    struct Row {
        json params;
        std::string error;
    };
    std::vector<Row> rows = {
        {with(base(), "workspace", json::value_t::discarded), "missing workspace"},
        {with(base(), "workspace", 3), "missing workspace"},
        {with(base(), "workspace", "/"), "workspace / has no parent"},
        {with(base(), "workspace", ""), "workspace  has no parent"},
        {with(base(), "job_id", 12), "missing job_id"},
        {with(base(), "job_id", json::value_t::discarded), "missing job_id"},
        {with(base(), "job_id", "a.b"), "invalid job_id \"a.b\""},
        {with(base(), "command", nullptr), "missing command"},
        {with(base(), "callback", "http://x"),
         "bad callback: invalid type: string \"http://x\", expected struct Callback"},
        {with(base(), "callback", json{{"base_url", "http://x"}}), "bad callback: missing field `token`"},
        {with(base(), "callback", json{{"base_url", 1}, {"token", "t"}}),
         "bad callback: invalid type: integer `1`, expected a string"},
    };
    for (const auto& row : rows) {
        auto spec = Spec::parse(row.params);
        ASSERT_FALSE(spec.has_value()) << row.params.dump();
        EXPECT_EQ(spec.error(), row.error) << row.params.dump();
    }
}

TEST(JobSpec, TheApplicationFolderIsTheWorkspaceParent) {
    struct Row {
        const char* workspace;
        const char* app;
    };
    for (const auto& row : {Row{"/w/app/ws", "/w/app"}, Row{"/w/app/ws/", "/w/app"}, Row{"/ws", "/"},
                            Row{"ws", ""}, Row{"a/ws", "a"}}) {
        auto app = app_dir(json{{"workspace", row.workspace}});
        ASSERT_TRUE(app.has_value()) << row.workspace;
        EXPECT_EQ(app->native(), row.app) << row.workspace;
    }
}

TEST(JobIds, FollowTheIdRules) {
    for (std::string ok : {std::string(64, 'a'), std::string("aZ09-_"), std::string("x")})
        EXPECT_TRUE(check_id(ok).has_value()) << ok;
    struct Row {
        std::string id;
        std::string error;
    };
    std::vector<Row> bad = {
        {std::string(65, 'a'), "invalid job_id \"" + std::string(65, 'a') + "\""},
        {"", "invalid job_id \"\""},
        {"a.b", "invalid job_id \"a.b\""},
        {"a/b", "invalid job_id \"a/b\""},
        {"a b", "invalid job_id \"a b\""},
        {"caf\xC3\xA9", "invalid job_id \"caf\xC3\xA9\""},
        {"q\"b\\", "invalid job_id \"q\\\"b\\\\\""},
        {"l\n\t\x01", "invalid job_id \"l\\n\\t\\u{1}\""},
    };
    for (const auto& row : bad) {
        auto r = check_id(row.id);
        ASSERT_FALSE(r.has_value()) << row.id;
        EXPECT_EQ(r.error(), row.error);
    }
}

TEST(JobIds, GeneratedIdsAreSixteenHexDigitsAndValid) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = new_job_id();
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->size(), 16u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
        EXPECT_TRUE(check_id(*id).has_value());
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(JobRecords, ExitRecordsRoundTripAndDamagedOnesReadAsNone) {
    TempDir dir;
    for (int code : {0, 3, 137, -1, 2147483647}) {
        write_exit(dir.path(), code);
        EXPECT_EQ(read_exit(dir.path()), code);
        EXPECT_EQ(read_file(dir / "exit"), std::to_string(code)) << "no line end added";
        EXPECT_FALSE(std::filesystem::exists(dir / "exit.tmp"));
    }
    struct Row {
        const char* content;
        std::optional<std::int32_t> want;
    };
    for (const auto& row : {Row{"7\n", 7}, Row{"  +12 ", 12}, Row{"-4", -4}, Row{"text", std::nullopt},
                            Row{"", std::nullopt}, Row{"2147483648", std::nullopt}, Row{"1 2", std::nullopt},
                            Row{"+-1", std::nullopt}, Row{"\xFF", std::nullopt}}) {
        dir.write("exit", row.content);
        EXPECT_EQ(read_exit(dir.path()), row.want) << row.content;
    }
    EXPECT_FALSE(read_exit(dir / "missing").has_value());
}

TEST(JobRecords, AppendCreatesAndAddsWithoutTruncating) {
    TempDir dir;
    append(dir / "log", "one\n");
    append(dir / "log", "two\n");
    EXPECT_EQ(read_file(dir / "log"), "one\ntwo\n");
    append(dir / "no" / "such" / "log", "x");  // errors are ignored
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(JobRecords, DirectoriesAndMarkersAreFoundWhereTheyBelong) {
    TempDir root;
    EXPECT_EQ(job_dir("/a", "j"), "/a/.korvo/jobs/j");
    root.write("app1/.korvo/jobs/a/group", "1 2");
    root.write("app1/.korvo/jobs/b/cmd", "x");  // no marker
    root.write("app2/.korvo/jobs/c/group", "3 4");
    root.write("app2/.korvo/daemons/d/group", "5 6");
    root.write("plainfile", "x");
    auto markers = group_markers(root.path(), "jobs");
    std::set<std::filesystem::path> got(markers.begin(), markers.end());
    EXPECT_EQ(got, (std::set<std::filesystem::path>{root / "app1/.korvo/jobs/a/group",
                                                     root / "app2/.korvo/jobs/c/group"}));
    auto daemons = group_markers(root.path(), "daemons");
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(daemons[0], root / "app2/.korvo/daemons/d/group");
    EXPECT_TRUE(group_markers(root / "missing", "jobs").empty());
}

TEST(JobRequests, DirAndIdComeFromTheParameters) {
    auto d = Jobs::dir(base());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, "/w/app/.korvo/jobs/j1");
    auto bad = Jobs::dir(with(base(), "job_id", "../x"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid job_id \"../x\"");
    auto cb = callback(json{{"x", 1}});
    ASSERT_TRUE(cb.has_value());
    EXPECT_FALSE(cb->has_value());
}

}  // namespace
}  // namespace korvo::jobs
