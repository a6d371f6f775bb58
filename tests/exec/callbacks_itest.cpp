#include "exec/callbacks.hpp"

#include <gtest/gtest.h>

#include "support/receiver.hpp"
#include "support/tempdir.hpp"

namespace korvo::jobs {
namespace {

using namespace std::chrono_literals;
using testing::CallbackReceiver;
using testing::TempDir;

TEST(CallbackUrl, JoinsBaseIdAndEventWithTheFormEncodedToken) {
    struct Row {
        Callback cb;
        const char* event;
        std::optional<std::string> want;
    };
    std::vector<Row> rows = {
        {{"http://h:1/cb", "t"}, "started", "http://h:1/cb/j1/started?token=t"},
        {{"http://h:1/cb//", "t"}, "done", "http://h:1/cb/j1/done?token=t"},
        {{"http://h:1/cb?x=1", "t"}, "done", "http://h:1/cb?x=1/j1/done&token=t"},
        {{"http://h/cb", "a b&c=d/é*-._~"}, "started",
         "http://h/cb/j1/started?token=a+b%26c%3Dd%2F%C3%A9*-._%7E"},
        {{"not a url", "t"}, "started", std::nullopt},
        {{"/relative/only", "t"}, "started", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(callback_url(row.cb, "j1", row.event), row.want) << row.cb.base_url;
}

TEST(CallbackForms, StartedSendsTheRecordsThatExist) {
    TempDir dir;
    dir.write("cmd", "npm start\n");
    auto bare = started_form(dir.path());
    EXPECT_EQ(bare, (Form{file_part("cmd", "npm start\n", "cmd")}));
    dir.write("service", "web");
    dir.write("port", "3000");
    EXPECT_EQ(started_form(dir.path()),
              (Form{file_part("cmd", "npm start\n", "cmd"), file_part("service", "web", "service"),
                    file_part("port", "3000", "port")}));
    TempDir empty;
    EXPECT_EQ(started_form(empty.path()), (Form{file_part("cmd", "", "cmd")}));
}

TEST(CallbackForms, DoneSendsTheCodeTheLogTailAndHowTheJobEnded) {
    TempDir dir;
    std::string log;
    for (int i = 0; i < 10000; ++i) log += static_cast<char>('a' + i % 26);
    dir.write("log", log);
    auto ended = done_form(dir.path(), 3, Killed::No);
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0], (Part{"exit_code", std::nullopt, "3"}));
    EXPECT_EQ(ended[1], file_part("log_tail", log.substr(6000), "tail"));
    EXPECT_EQ(ended[2], (Part{"oom_delta", std::nullopt, "0"}));
    TempDir none;
    auto killed = done_form(none.path(), -1, Killed::Yes);
    ASSERT_EQ(killed.size(), 3u);
    EXPECT_EQ(killed[0].bytes, "-1");
    EXPECT_EQ(killed[1], file_part("log_tail", "", "tail"));
    EXPECT_EQ(killed[2], (Part{"killed", std::nullopt, "1"}));
}

TEST(CallbackPosts, ReachTheServerAsMultipartFormsWithTheTokenIntact) {
    CallbackReceiver server;
    TempDir dir;
    dir.write("cmd", "run\nit");
    dir.write("service", "api");
    dir.write("log", "line one\nline two\n");
    Callback cb{server.base_url() + "/hooks/", "s3cret token&x=y"};
    post_started(cb, "job-7", dir.path());
    post_done(cb, "job-7", dir.path(), 137, Killed::Yes);
    ASSERT_TRUE(server.wait_for(2, 10s));
    auto posts = server.posts();
    ASSERT_EQ(posts.size(), 2u);

    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, "/hooks/job-7/started");
    EXPECT_EQ(posts[0].query.at("token"), "s3cret token&x=y");
    ASSERT_EQ(posts[0].parts.size(), 2u);
    EXPECT_EQ(posts[0].parts[0].name, "cmd");
    EXPECT_EQ(posts[0].parts[0].filename, "cmd");
    EXPECT_EQ(posts[0].parts[0].bytes, "run\nit");
    EXPECT_FALSE(posts[0].parts[0].content_type) << "file parts carry no content type of their own";
    EXPECT_EQ(posts[0].parts[1].name, "service");
    EXPECT_EQ(posts[0].parts[1].bytes, "api");

    EXPECT_EQ(posts[1].path, "/hooks/job-7/done");
    EXPECT_EQ(posts[1].query.at("token"), "s3cret token&x=y");
    ASSERT_NE(posts[1].part("exit_code"), nullptr);
    EXPECT_EQ(posts[1].part("exit_code")->bytes, "137");
    EXPECT_FALSE(posts[1].part("exit_code")->filename);
    ASSERT_NE(posts[1].part("log_tail"), nullptr);
    EXPECT_EQ(posts[1].part("log_tail")->filename, "tail");
    EXPECT_EQ(posts[1].part("log_tail")->bytes, "line one\nline two\n");
    ASSERT_NE(posts[1].part("killed"), nullptr);
    EXPECT_EQ(posts[1].part("killed")->bytes, "1");
    EXPECT_EQ(posts[1].part("oom_delta"), nullptr);
}

TEST(CallbackPosts, AnEmptyLogStillSendsTheTailPartWithItsFileName) {
    CallbackReceiver server;
    TempDir dir;
    post_done({server.base_url(), "t"}, "j", dir.path(), 0, Killed::No);
    ASSERT_TRUE(server.wait_for(1, 10s));
    auto post = server.posts().at(0);
    ASSERT_NE(post.part("log_tail"), nullptr);
    EXPECT_EQ(post.part("log_tail")->filename, "tail");
    EXPECT_EQ(post.part("log_tail")->bytes, "");
    EXPECT_EQ(post.part("oom_delta")->bytes, "0");
}

TEST(CallbackPosts, FailuresAreDroppedSilently) {
    // Nobody listens on the port of a server that is gone; nothing is reported or thrown.
    std::uint16_t port;
    {
        CallbackReceiver gone;
        port = gone.port();
    }
    TempDir dir;
    EXPECT_NO_THROW(post_started({"http://127.0.0.1:" + std::to_string(port), "t"}, "j", dir.path()));
    EXPECT_FALSE(http::post("http://127.0.0.1:" + std::to_string(port) + "/x", {}, 2s).has_value());
    EXPECT_NO_THROW(post_done({"::not a url::", "t"}, "j", dir.path(), 1, Killed::No));
}

TEST(CallbackPosts, OnlyHttpAndHttpsAreReached) {
    TempDir dir;
    dir.write("target", "untouched");
    auto url = "file://" + (dir / "target").string();
    EXPECT_FALSE(http::post(url, Form{file_part("cmd", "overwrite", "cmd")}, 2s).has_value());
    EXPECT_EQ(testing::read_file(dir / "target"), "untouched");
}

TEST(CallbackPosts, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    CallbackReceiver silent(CallbackReceiver::Mode::Silent);
    auto status = http::post(silent.base_url() + "/x", Form{file_part("cmd", "x", "cmd")}, 300ms);
    EXPECT_FALSE(status.has_value()) << "no answer means no status";
    EXPECT_TRUE(silent.wait_for(1, 5s)) << "the post itself arrived";
}

}  // namespace
}  // namespace korvo::jobs
