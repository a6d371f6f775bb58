// The connection loop against the test platform, with shortened durations and recorded waits.

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <latch>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/device.hpp"
#include "link/link_fixture.hpp"
#include "support/sockets.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

struct Connection : LinkTest {
    std::vector<std::int64_t> units(std::chrono::milliseconds unit) const {
        std::vector<std::int64_t> out;
        for (auto d : sleeps.seen()) out.push_back(d / unit);
        return out;
    }

    // Starts the connection against a platform played by the test on a bare socket.
    void start_raw(const TcpListener& raw) {
        auto d = deps(timing());
        d.api_origin = "http://127.0.0.1:" + std::to_string(raw.port());
        start(d);
    }
};

void limit_reads(int fd) {
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
}

TEST_F(Connection, BacksOffTwoFourEightSixteenThirtyWhileDialsFail) {
    platform.answer(Platform::kConnect, Refuse{500, "down"});
    auto t = timing();
    t.backoff_unit = 1ms;
    start(t);
    ASSERT_TRUE(sleeps.wait(6));
    state->connection.end();
    auto seen = units(1ms);
    seen.resize(6);
    EXPECT_THAT(seen, ElementsAre(2, 4, 8, 16, 30, 30));
    auto errors = entries("ws_error");
    ASSERT_GE(errors.size(), 6u);
    EXPECT_EQ(errors[0]["level"], "warn");
    EXPECT_THAT(errors[0]["detail"].get<std::string>(), HasSubstr("HTTP 500"));
    EXPECT_EQ(hub->snapshot()["status"], "offline");
}

TEST_F(Connection, ALongAttemptResetsTheBackOffToOneUnit) {
    auto t = timing();
    t.backoff_unit = 1ms;
    t.long_attempt = 50ms;
    start(t);
    auto peer = platform.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return hub->snapshot()["status"] == "idle"; }));
    std::this_thread::sleep_for(80ms);  // outlives long_attempt: the attempt counts as long
    platform.answer(Platform::kConnect, Refuse{502});
    peer->close(1000);
    ASSERT_TRUE(sleeps.wait(2));
    state->connection.end();
    auto seen = units(1ms);
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 2);
    EXPECT_TRUE(entries("ws_error").size() >= 1);
}

TEST_F(Connection, StandsByAfter4409AndDialsWithTheStandbyHeader) {
    start(timing());
    for (int i = 0; i < 3; ++i) {
        auto peer = platform.accept();
        ASSERT_TRUE(peer) << i;
        peer->close(4409, "replaced");
        ASSERT_TRUE(sleeps.wait(i + 1));
    }
    auto peer = platform.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(entries("ws_replaced").size(), 1u);
    EXPECT_EQ(hub->snapshot()["status"], "replaced");
    auto hs = platform.handshakes();
    ASSERT_EQ(hs.size(), 4u);
    EXPECT_EQ(hs[0].headers.count("x-korvo-standby"), 0u);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(hs[i].headers["x-korvo-standby"], "1");
    for (const auto& h : hs) {
        EXPECT_EQ(h.headers.at("authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(h.headers.at("user-agent"), ws::kUserAgent);
        EXPECT_EQ(h.target, Platform::kConnect);
    }
    EXPECT_THAT(sleeps.seen(), ::testing::Each(std::chrono::milliseconds(30s)));
    // The platform talks on the standby socket: the hub leaves "replaced" and requests are served.
    peer->send(R"({"t":"rpc","id":1,"method":"info"})");
    auto reply = peer->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["ok"], true);
    EXPECT_EQ(hub->snapshot()["status"], "idle");
}

TEST_F(Connection, RefusedTokenForgetsTheSameCredentialAndUnlinks) {
    struct Row {
        int status;
        bool same_credential;
    } rows[] = {{403, true}, {401, false}};
    for (const auto& r : rows) {
        Platform refusing;
        refusing.answer(Platform::kConnect, Refuse{r.status});
        auto d = deps(timing());
        d.api_origin = refusing.origin();
        device::DeviceCredential stored{"dev-1", r.same_credential ? kToken : "newer-token"};
        ASSERT_TRUE(device::save(*creds, d.api_origin, 42, stored).has_value());
        auto ev = std::make_shared<RecordingEvents>();
        d.events = ev;
        start(d);
        ASSERT_TRUE(ev->wait_for([](const Event& e) { return e.name == "desktop://unlinked"; }));
        EXPECT_EQ(ev->named("desktop://unlinked")[0].payload, nullptr);
        EXPECT_FALSE(state->linked().has_value());
        EXPECT_EQ(device::load(*creds, d.api_origin, 42).has_value(), !r.same_credential)
            << r.status;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(refusing.dials(), 1u) << "no dial after an unlink";
        EXPECT_TRUE(sleeps.seen().empty());
    }
    EXPECT_TRUE(entries("ws_error").empty());
}

TEST_F(Connection, SilentUpgradeFailsAfterTheHandshakeBoundAndBacksOff) {
    platform.answer(Platform::kConnect, Silent{});
    auto t = timing();
    t.handshake = 200ms;
    start(t);
    ASSERT_TRUE(sleeps.wait(1));
    state->connection.end();
    auto errors = entries("ws_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0]["detail"], "WebSocket handshake timed out after 200ms");
    EXPECT_EQ(units(1s)[0], 2);
}

// Silence drops the socket with an idle entry; a platform that answers the pings keeps an idle
// socket open well past the silence bound.
TEST_F(Connection, SilenceDropsTheSocketWithAnIdleEntryUnlessThePlatformAnswersPings) {
    // The silent case's loop backs off for a real second, so that it dials no second socket
    // before it is stopped: the answered case must be served by its own loop's socket.
    Sleeps backing_off(1s);
    for (bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "the platform answers pings" : "the platform is silent");
        platform.answer_pings(answers);
        const auto dials = platform.dials();
        auto t = timing();
        t.ping = 100ms;
        t.silence = 2s;
        auto d = deps(t);
        if (!answers) d.sleep = backing_off.fn();
        start(d);
        auto peer = platform.accept();
        ASSERT_TRUE(peer);
        // An answered socket is watched for twice the silence bound.
        EXPECT_EQ(peer->wait_closed(answers ? 4s : 10s), !answers);
        if (!answers) {
            ASSERT_TRUE(backing_off.wait(1));  // the loop has logged and backs off
        }
        state->connection.end();
        auto idle = entries("ws_idle");
        if (answers) {
            EXPECT_GE(peer->received().size(), 10u) << "pings every 100 ms";
            EXPECT_EQ(platform.dials(), dials + 1);
            continue;
        }
        ASSERT_EQ(idle.size(), 1u);
        EXPECT_EQ(idle[0]["detail"], "2 秒没收到平台的消息, 断开重连");
        EXPECT_EQ(idle[0]["level"], "warn");
    }
    EXPECT_EQ(entries("ws_idle").size(), 1u) << "an answered socket went idle";
}

TEST_F(Connection, ANewStartStopsTheOldLoopAtItsNextCheck) {
    platform.answer(Platform::kConnect, Refuse{500});
    auto t = timing();
    t.backoff_unit = 100ms;
    Sleeps slow(200ms);
    auto d = deps(t);
    d.sleep = slow.fn();
    start(d);
    ASSERT_TRUE(slow.wait(1));  // the old loop is sleeping now
    Platform fresh;
    auto d2 = deps(t);
    d2.api_origin = fresh.origin();
    start(d2);
    ASSERT_TRUE(fresh.accept());
    std::this_thread::sleep_for(400ms);  // past the old loop's sleep
    EXPECT_EQ(platform.dials(), 1u);
    EXPECT_EQ(state->linked(), link);
    EXPECT_EQ(tunnels->endpoint.first, fresh.ws_base());
    EXPECT_EQ(tunnels->endpoint.second, kToken);
}

// A stop (device_disconnect, a newer start) ends the open socket at once, while the platform
// keeps it alive with pings, and a request that arrives after the stop never runs.
TEST_F(Connection, AStopClosesTheOpenSocketAtOnceAndRunsNothingThatArrivesAfterIt) {
    struct Row {
        const char* what;
        bool request_after_stop;
    } rows[] = {{"only pings after the stop", false}, {"a request after the stop", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto peer = connected(timing());  // silence of an hour: only the stop can end it
        ASSERT_TRUE(peer);
        peer->send(R"({"t":"rpc","id":1,"method":"info"})");
        ASSERT_TRUE(peer->next());
        const auto dials = platform.dials();
        state->connection.end();
        const auto made = dir / "made-after-the-stop";
        if (r.request_after_stop) {
            peer->send(json{{"t", "rpc"}, {"id", 2}, {"method", "fs.make_dir"},
                            {"params", {{"path", made.string()}}}}.dump());
        }
        peer->send_ping();
        EXPECT_TRUE(peer->wait_closed(5s)) << "the socket stayed open after the stop";
        ASSERT_TRUE(eventually([&] { return hub->snapshot()["status"] == "offline"; }));
        EXPECT_TRUE(entries("fs.make_dir").empty()) << "a request after the stop was taken in";
        EXPECT_FALSE(std::filesystem::exists(made)) << "a request after the stop ran";
        EXPECT_EQ(peer->received().size(), 1u);
        EXPECT_EQ(platform.dials(), dials);
    }
}

TEST_F(Connection, SocketKilledWith100RequestsInFlightDropsTheirReplies) {
    std::latch release(1);
    std::atomic<int> finished{0};
    auto d = deps(timing());
    auto real = d.handle;
    d.handle = [&, real](const std::string& m, const json& p, const std::filesystem::path& r) -> Reply {
        if (m != "exec") return real(m, p, r);
        release.wait();
        ++finished;
        return json{{"exit_code", 0}};
    };
    start(d);
    auto peer = platform.accept();
    ASSERT_TRUE(peer);
    for (int i = 0; i < 100; ++i)
        peer->send(json{{"t", "rpc"}, {"id", i}, {"method", "exec"}, {"params", {{"command", "x"}}}}.dump());
    ASSERT_TRUE(eventually([&] { return entries("exec").size() == 100; }));
    EXPECT_EQ(hub->snapshot()["status"], "busy");
    peer->kill();
    ASSERT_TRUE(sleeps.wait(1));
    // The requests' handlers are still blocked, yet they no longer count: offline during the
    // back-off, idle once the loop (its back-off lasts a millisecond here) has linked again.
    EXPECT_THAT(hub->snapshot()["status"].get<std::string>(), ::testing::AnyOf("offline", "idle"));
    auto next = platform.accept();
    ASSERT_TRUE(next);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return finished == 100; }));
    next->send(R"({"t":"rpc","id":"after","method":"info"})");
    auto reply = next->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["id"], "after");
    EXPECT_EQ(next->received().size(), 1u);
    EXPECT_EQ(hub->snapshot()["status"], "idle");
    // Let the finished tasks drain before the runtime goes.
    std::this_thread::sleep_for(50ms);
}

TEST_F(Connection, ThousandRedialsLeaveNoDescriptorOrThreadBehind) {
    auto d = deps(timing());
    Sleeps quick(0ms);
    d.sleep = quick.fn();
    start(d);
    {
        auto warm = platform.accept();
        ASSERT_TRUE(warm);
        warm->send(R"({"t":"rpc","id":0,"method":"info"})");
        ASSERT_TRUE(warm->next());
        warm->kill();
    }
    auto peer = platform.accept();
    ASSERT_TRUE(peer);
    const auto fds = count_entries("/proc/self/fd");
    const auto threads = count_entries("/proc/self/task");
    for (int i = 0; i < 1000; ++i) {
        peer->kill();
        peer = platform.accept();
        ASSERT_TRUE(peer) << i;
    }
    EXPECT_TRUE(eventually([&] {
        return count_entries("/proc/self/fd") == fds && count_entries("/proc/self/task") == threads;
    })) << "fds " << count_entries("/proc/self/fd") << " vs " << fds << ", threads "
        << count_entries("/proc/self/task") << " vs " << threads;
    peer->send(R"({"t":"rpc","id":"last","method":"info"})");
    ASSERT_TRUE(peer->next());
}

TEST_F(Connection, TheTokenAppearsInNoEntryEventOrErrorOutput) {
    ::testing::internal::CaptureStderr();
    auto t = timing();
    t.backoff_unit = 1ms;
    platform.answer_next(Platform::kConnect, Refuse{500, kToken});
    platform.answer_next(Platform::kConnect, Silent{});
    t.handshake = 100ms;
    ASSERT_TRUE(device::save(*creds, platform.origin(), 42, {"dev-1", kToken}).has_value());
    start(t);
    auto p1 = platform.accept();
    ASSERT_TRUE(p1);
    p1->close(4409);
    auto p2 = platform.accept();
    ASSERT_TRUE(p2);
    platform.answer(Platform::kConnect, Refuse{403});
    p2->close(1001);
    ASSERT_TRUE(events->wait_for([](const Event& e) { return e.name == "desktop://unlinked"; }));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kToken), std::string::npos);
    EXPECT_FALSE(entries("ws_error").empty());
    EXPECT_FALSE(entries("ws_replaced").empty());
    for (const auto& e : events->all()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.name;
    EXPECT_EQ(hub->recent_activity().dump().find(kToken), std::string::npos);
}

// Small frames go out at once: with Nagle's algorithm a reply could wait for the platform's
// delayed acknowledgement of the previous one (tens of milliseconds).
TEST_F(Connection, ThePlatformSocketSendsWithoutDelay) {
    auto peer = connected(timing());
    ASSERT_TRUE(peer);
    auto flags = testing::nodelay_to(platform.port());
    ASSERT_EQ(flags.size(), 1u) << "one socket to the platform";
    EXPECT_TRUE(flags[0]);
}

// Frames that come in the same write as the answer to the upgrade are requests like any other; a
// request may come in fragments with a ping between them, or split across writes; binary
// messages are dropped; replies leave in the order the requests were answered; pings are
// answered.
TEST_F(Connection, FramesThatComeWithTheUpgradesAnswerAreTakenInAndPingsAnswered) {
    TcpListener raw;
    start_raw(raw);
    Fd peer = raw.accept();
    ASSERT_TRUE(peer);
    limit_reads(peer.get());
    ASSERT_TRUE(accept_upgrade(peer.get(),
                               server_frame(1, R"({"t":"rpc","id":7,)", false) +  // text, not final
                                   server_frame(9, "pp") +               // ping between
                                   server_frame(0, R"("method":"info"})") +
                                   server_frame(2, "binary, dropped") +
                                   server_frame(1, R"({"t":"rpc","id":8,"method":"info"})")));
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < 3; ++i) got.push_back(read_client_frame(peer.get()));
    std::vector<json> ids;
    bool ponged = false;
    for (const auto& [first, payload] : got) {
        if (first == 0x8a && payload == "pp") {
            ponged = true;
        } else if (first == 0x81) {
            auto reply = json::parse(payload);
            EXPECT_EQ(reply["ok"], true) << payload;
            ids.push_back(reply["id"]);
        } else {
            ADD_FAILURE() << "unexpected frame " << first;
        }
    }
    EXPECT_TRUE(ponged);
    EXPECT_EQ(ids, (std::vector<json>{7, 8}));

    const std::string later = server_frame(1, R"({"t":"rpc","id":9,"method":"info"})");
    ASSERT_TRUE(write_all(peer.get(), later.substr(0, 5)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(write_all(peer.get(), later.substr(5)));
    auto [first, payload] = read_client_frame(peer.get());
    EXPECT_EQ(first, 0x81);
    EXPECT_EQ(json::parse(payload)["id"], 9);

    // Of pings that arrive together only the latest is answered, so that a platform that keeps
    // pinging without reading cannot make answers pile up.
    ASSERT_TRUE(write_all(peer.get(), server_frame(9, "a") + server_frame(9, "b") + server_frame(9, "c") +
                                          server_frame(1, R"({"t":"rpc","id":10,"method":"info"})")));
    EXPECT_EQ(read_client_frame(peer.get()), (std::pair<int, std::string>{0x8a, "c"}));
    auto [next, reply] = read_client_frame(peer.get());
    EXPECT_EQ(next, 0x81);
    EXPECT_EQ(json::parse(reply)["id"], 10);
}

// Every close is answered and the loop dials again: a stream the protocol forbids with the
// matching code, the platform's own close with its payload (once the pongs before it are out,
// only the latest of many), a close the protocol does not allow as a protocol error.
TEST_F(Connection, EveryCloseIsAnsweredWithItsCodeAndTheLoopDialsAgain) {
    using Frame = std::pair<int, std::string>;
    const std::string close4000("\x88\x02\x0f\xa0", 4);
    std::string pings;
    for (int i = 0; i < 40; ++i) pings += server_frame(9, std::to_string(i));
    struct Row {
        const char* what;
        std::string frames;
        std::vector<Frame> answer;
    };
    const Frame protocol_error{0x88, "\x03\xea"};
    const Row rows[] = {
        {"text that is not UTF-8", server_frame(1, "{\"t\":\"\xff\"}"), {{0x88, "\x03\xef"}}},
        {"a masked frame", std::string("\x81\x82kkkk", 6) + "ab", {protocol_error}},
        {"a reserved bit", std::string("\xc1\x00", 2), {protocol_error}},
        {"a continuation outside a message", server_frame(0, "x"), {protocol_error}},
        {"the platform's close", close4000, {{0x88, "\x0f\xa0"}}},
        {"an empty close", std::string("\x88\x00", 2), {{0x88, ""}}},
        {"forty pings, then a close", pings + close4000, {{0x8a, "39"}, {0x88, "\x0f\xa0"}}},
        {"a close of one byte", std::string("\x88\x01\x03", 3), {protocol_error}},
        {"a close with a reserved code", std::string("\x88\x02\x03\xed", 4), {protocol_error}},
        {"a close whose reason is not UTF-8", std::string("\x88\x03\x0f\xa0\xff", 5), {protocol_error}},
    };
    TcpListener raw;
    start_raw(raw);
    for (const auto& r : rows) {
        Fd peer = raw.accept();
        ASSERT_TRUE(peer) << r.what;
        limit_reads(peer.get());
        ASSERT_TRUE(accept_upgrade(peer.get(), r.frames)) << r.what;
        for (const auto& frame : r.answer) EXPECT_EQ(read_client_frame(peer.get()), frame) << r.what;
        EXPECT_EQ(read_to_end(peer.get()), "") << r.what;
    }
}

// The platform speaks TLS in production. Over it, frames that come with the upgrade's answer and
// a burst of requests are answered in order (the replies leave in batches), and the platform's
// close is answered with its code.
TEST_F(Connection, OverTlsABurstOfRequestsIsAnsweredInOrderAndTheCloseAnswered) {
    TempDir certs;
    const std::string cert = (certs / "cert.pem").string(), key = (certs / "key.pem").string();
    const std::string issue = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key +
                              "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(issue.c_str()), 0);
    // The companion trusts the system's roots; for this process they are the test's certificate.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", cert.c_str(), 1), 0);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);

    TcpListener raw;
    auto d = deps(timing());
    d.api_origin = "https://127.0.0.1:" + std::to_string(raw.port());
    start(d);
    Fd peer = raw.accept();
    ASSERT_TRUE(peer);
    limit_reads(peer.get());
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), peer.get());
    ASSERT_EQ(SSL_accept(ssl.get()), 1);
    ReadExact take = [&](char* out, std::size_t n) {
        while (n > 0) {
            const int r = SSL_read(ssl.get(), out, static_cast<int>(n));
            if (r <= 0) return false;
            out += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    };
    WriteAll give = [&](std::string_view bytes) {
        return SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    };

    constexpr int kRequests = 80;
    std::string burst;
    for (int id = 1; id <= kRequests; ++id)
        burst += server_frame(1, R"({"t":"rpc","id":)" + std::to_string(id) + R"(,"method":"info"})");
    ASSERT_TRUE(accept_upgrade(take, give, burst));
    std::vector<json> ids, expected;
    for (int id = 1; id <= kRequests; ++id) {
        auto [first, payload] = read_client_frame(take);
        ASSERT_EQ(first, 0x81) << "reply " << id;
        ids.push_back(json::parse(payload)["id"]);
        expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);

    ASSERT_TRUE(give(std::string("\x88\x02\x0f\xa0", 4)));  // close, code 4000
    EXPECT_EQ(read_client_frame(take), (std::pair<int, std::string>{0x88, "\x0f\xa0"}));
    // The socket ends after the close (rather than the read running into its time limit).
    char c;
    const int r = SSL_read(ssl.get(), &c, 1);
    const int error = SSL_get_error(ssl.get(), r);
    EXPECT_LE(r, 0);
    // The companion drops the connection without a TLS close notice: OpenSSL 3 calls that an
    // unexpected end of stream (a read that ran into its time limit fails with EAGAIN instead).
    const bool ended = error == SSL_ERROR_ZERO_RETURN ||
                       (error == SSL_ERROR_SSL &&
                        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    EXPECT_TRUE(ended) << error;
}

TEST_F(Connection, TlsFailureIsAReadableFailure) {
    auto req = ws::platform_request("wss://127.0.0.1:" + std::to_string(platform.port()) + "/x", "t");
    ASSERT_TRUE(req);
    std::promise<std::string> out;
    boost::asio::co_spawn(runtime.executor(), [&]() -> boost::asio::awaitable<void> {
        auto r = co_await ws::dial(*req, timing());
        auto* f = std::get_if<ws::Failed>(&r);
        out.set_value(f ? f->text : "not failed");
    }, boost::asio::detached);
    auto text = out.get_future().get();
    EXPECT_THAT(text, HasSubstr("TLS handshake failed"));
}

}  // namespace
}  // namespace korvo::testing
