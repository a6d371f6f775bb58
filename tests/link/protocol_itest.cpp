// The socket protocol on the bytes the test platform receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_fixture.hpp"
#include "exec/paths.hpp"
#include "link/machine.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

struct Protocol : LinkTest {
    std::shared_ptr<Peer> open() {
        start(timing());
        auto peer = platform.accept();
        EXPECT_TRUE(peer);
        return peer;
    }
    // Sends one frame and returns the next frame the platform receives.
    std::string ask(Peer& peer, const std::string& frame) {
        peer.send(frame);
        auto reply = peer.next();
        EXPECT_TRUE(reply) << frame;
        return reply.value_or("");
    }
};

TEST_F(Protocol, AnswersWithExactReplyFramesThatEchoTheId) {
    auto peer = open();
    ASSERT_TRUE(peer);
    const std::string root = json(paths::slash(dir / "ws")).dump();
    const std::string info = std::string(R"({"arch":")") + std::string(machine::kArch) +
                             R"(","os":"linux","workspace_root":)" + root + "}";
    struct Row {
        std::string request;
        std::string reply;
    } rows[] = {
        {R"({"t":"rpc","id":1,"method":"info"})",
         R"({"error":null,"id":1,"ok":true,"result":)" + info + R"(,"t":"reply"})"},
        {R"({"t":"rpc","id":"abc","method":"info","extra":[1]})",
         R"({"error":null,"id":"abc","ok":true,"result":)" + info + R"(,"t":"reply"})"},
        {R"({"t":"rpc","method":"info"})",
         R"({"error":null,"id":null,"ok":true,"result":)" + info + R"(,"t":"reply"})"},
        {R"({"t":"rpc","id":{"z":[1.5,true],"a":null},"method":"nope"})",
         R"({"error":"unknown method nope","id":{"a":null,"z":[1.5,true]},"ok":false,"result":null,"t":"reply"})"},
        {R"({"t":"rpc","id":7,"method":5})",
         R"({"error":"unknown method ","id":7,"ok":false,"result":null,"t":"reply"})"},
        {R"({"t":"rpc","id":8,"method":"tunnel.open"})",
         R"({"error":"missing target","id":8,"ok":false,"result":null,"t":"reply"})"},
        {R"({"t":"rpc","id":9,"method":"tunnel.open","params":{"target":5}})",
         R"({"error":"missing target","id":9,"ok":false,"result":null,"t":"reply"})"},
        {R"({"t":"rpc","id":10,"method":"tunnel.open","params":{"target":"db:5432"}})",
         R"({"error":null,"id":10,"ok":true,"result":{"port":40000},"t":"reply"})"},
        {R"({"t":"rpc","id":11,"method":"fs.stat"})",
         R"({"error":"missing path","id":11,"ok":false,"result":null,"t":"reply"})"},
        {R"({"t":"rpc","id":12,"method":"os.open","params":{"path":"/"}})",
         R"({"error":"os.open is not available","id":12,"ok":false,"result":null,"t":"reply"})"},
    };
    for (const auto& r : rows) EXPECT_EQ(ask(*peer, r.request), r.reply);

    // The hub logged each request and each failure under the method's name.
    auto nope = entries("nope");
    ASSERT_EQ(nope.size(), 2u);
    EXPECT_EQ(nope[0]["level"], "info");
    EXPECT_EQ(nope[1]["level"], "error");
    EXPECT_EQ(nope[1]["detail"], "unknown method nope");
    EXPECT_EQ(entries("tunnel.open").back()["detail"], "db:5432");
}

TEST_F(Protocol, IgnoresFramesThatAreNotRequestsButCountsThemAsHeard) {
    auto peer = open();
    ASSERT_TRUE(peer);
    hub->set_replaced(true);
    peer->send("not json {");
    ASSERT_TRUE(eventually([&] { return hub->snapshot()["status"] == "idle"; }));
    hub->set_replaced(true);
    for (const char* f : {R"({"t":"ping"})", R"([1,2])", R"("rpc")", R"({"t":"RPC","id":1})",
                          R"({"id":1,"method":"info"})"}) {
        peer->send(f);
    }
    peer->send_binary(R"({"t":"rpc","id":"bin","method":"info"})");
    // The first frame that comes back answers the last request: nothing before it was answered.
    auto reply = ask(*peer, R"({"t":"rpc","id":"last","method":"info"})");
    EXPECT_EQ(json::parse(reply)["id"], "last");
    EXPECT_EQ(hub->snapshot()["status"], "idle");
    EXPECT_EQ(entries("").size(), 0u);
    EXPECT_EQ(entries("info").size(), 1u);
}

TEST_F(Protocol, ClosedGateAnswersWorkspaceMovingButServesTunnels) {
    auto peer = open();
    ASSERT_TRUE(peer);
    auto closed = host->begin_move();
    ASSERT_TRUE(closed);
    EXPECT_EQ(ask(*peer, R"({"t":"rpc","id":1,"method":"info"})"),
              R"({"error":"WORKSPACE_MOVING","id":1,"ok":false,"result":null,"t":"reply"})");
    EXPECT_EQ(ask(*peer, R"({"t":"rpc","id":2,"method":"no.such"})"),
              R"({"error":"WORKSPACE_MOVING","id":2,"ok":false,"result":null,"t":"reply"})");
    EXPECT_EQ(ask(*peer, R"({"t":"rpc","id":3,"method":"tunnel.open","params":{"target":"refuse"}})"),
              R"({"error":"cannot open refuse","id":3,"ok":false,"result":null,"t":"reply"})");
    EXPECT_EQ(host->gate->passes(), 0u);
    closed.reset();
    EXPECT_THAT(ask(*peer, R"({"t":"rpc","id":4,"method":"info"})"), HasSubstr(R"("ok":true)"));
}

TEST_F(Protocol, RepliesLeaveInCompletionOrder) {
    auto peer = open();
    ASSERT_TRUE(peer);
    peer->send(R"({"t":"rpc","id":"slow","method":"exec","params":{"command":"sleep 1"}})");
    ASSERT_TRUE(eventually([&] { return hub->snapshot()["status"] == "busy"; }));
    peer->send(R"({"t":"rpc","id":"fast","method":"info"})");
    auto first = peer->next();
    auto second = peer->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::parse(*first)["id"], "fast");
    auto slow = json::parse(*second);
    EXPECT_EQ(slow["id"], "slow");
    EXPECT_EQ(slow["ok"], true);
    EXPECT_EQ(slow["result"]["exit_code"], 0);
    EXPECT_EQ(hub->snapshot()["status"], "idle");
    EXPECT_EQ(entries("exec").front()["detail"], "sleep 1");
}

TEST_F(Protocol, PingsEveryPeriodWhateverIsInFlight) {
    auto t = timing();
    t.ping = 40ms;
    start(t);
    auto peer = platform.accept();
    ASSERT_TRUE(peer);
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
        auto f = peer->next();
        ASSERT_TRUE(f);
        frames.push_back(*f);
    }
    EXPECT_THAT(frames, ::testing::Each(std::string(R"({"t":"ping"})")));
}

}  // namespace
}  // namespace korvo::testing
