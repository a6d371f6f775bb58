#include "preview/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/storefile.hpp"
#include <fmt/format.h>
#include <cstring>
#include "link/rpc.hpp"
#include "link/ws.hpp"
#include "support/platform.hpp"
#include "support/procscan.hpp"
#include "support/recorder.hpp"
#include "support/relay.hpp"
#include "support/sockets.hpp"
#include "support/tempdir.hpp"

namespace korvo::tunnel {
namespace {

using testing::accept_upgrade;
using testing::connect_tcp;
using testing::eventually;
using testing::read_client_frame;
using testing::read_exact;
using testing::read_to_end;
using testing::TcpListener;
using testing::write_all;
using namespace std::chrono_literals;

class TunnelTest : public ::testing::Test {
protected:
    Result<std::uint16_t> open(const std::string& target) {
        return asio::co_spawn(runtime_.executor(), tunnels_->open(target), asio::use_future).get();
    }
    void restore() { asio::co_spawn(runtime_.executor(), tunnels_->restore(), asio::use_future).get(); }
    std::string target_of(const TcpListener& l) { return "127.0.0.1:" + std::to_string(l.port()); }
    void link() { tunnels_->set_endpoint(Endpoint{relay_.ws_base(), "tok-secret"}); }
    ino_t inode() {
        struct stat st {};
        ::stat(file_.c_str(), &st);
        return st.st_ino;
    }

    testing::TempDir dir_;
    std::filesystem::path file_ = dir_ / "data/app/tunnels.json";
    async::Runtime runtime_;
    testing::TunnelRelay relay_{4};
    std::unique_ptr<Tunnels> tunnels_ = std::make_unique<Tunnels>(file_, runtime_.executor());
};

TEST_F(TunnelTest, OpeningAnOpenTargetGivesItsPortAndLeavesTheFileAlone) {
    EXPECT_FALSE(std::filesystem::exists(file_));
    restore();  // nothing saved: nothing opened, nothing written
    EXPECT_FALSE(std::filesystem::exists(file_));

    auto port = open("db:80");
    ASSERT_TRUE(port.has_value()) << port.error();
    EXPECT_EQ(testing::read_file(file_), fmt::format("{{\n  \"db:80\": {}\n}}", *port));
    const ino_t before = inode();
    auto again = open("db:80");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *port);
    EXPECT_EQ(inode(), before) << "the file was rewritten";
    EXPECT_FALSE(std::filesystem::exists(storefile::temporary(file_)));

    auto empty = open("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_NE(*empty, *port);
    EXPECT_EQ(parse(testing::read_file(file_)), (Table{{"db:80", *port}, {"", *empty}}));
}

// A port whose listener is gone but where a connection that the listening side closed first
// still waits out TIME_WAIT, as a tunnel port does right after the companion ended.
std::uint16_t port_in_time_wait() {
    std::uint16_t port = 0;
    {
        TcpListener listener;
        port = listener.port();
        Fd client = connect_tcp(port);
        Fd accepted = listener.accept();
        EXPECT_TRUE(client && accepted);
        accepted.reset();  // the listening side closes first and keeps the TIME_WAIT
        EXPECT_EQ(read_to_end(client.get()), "");
    }
    return port;
}

// Whether a plain bind (no address reuse) of 127.0.0.1:port succeeds.
bool plain_bind_works(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST_F(TunnelTest, ReopensOnTheSavedPortOrSavesANewOneWhenItIsTaken) {
    // Three ports that were free a moment ago; the second is then held by another program, the
    // third only keeps a closed connection in TIME_WAIT, which does not make it taken.
    const std::uint16_t free_port = testing::unused_port();
    TcpListener taken;
    const std::uint16_t waiting = port_in_time_wait();
    ASSERT_FALSE(plain_bind_works(waiting)) << "no connection waits out TIME_WAIT on the port";
    tunnels_->save({{"free", free_port}, {"taken", taken.port()}, {"waiting", waiting}});
    restore();
    auto on_free = open("free");
    auto on_taken = open("taken");
    auto on_waiting = open("waiting");
    ASSERT_TRUE(on_free.has_value() && on_taken.has_value() && on_waiting.has_value());
    EXPECT_EQ(*on_free, free_port);
    EXPECT_NE(*on_taken, taken.port());
    EXPECT_EQ(*on_waiting, waiting);
    EXPECT_EQ(tunnels_->load(),
              (Table{{"free", free_port}, {"taken", *on_taken}, {"waiting", waiting}}));
}

// Address reuse never extends to sharing: another socket that asks for port reuse cannot bind a
// tunnel's port while the tunnel listens there.
TEST_F(TunnelTest, ATunnelPortCannotBeSharedByAnotherSocket) {
    auto port = open("shared:1");
    ASSERT_TRUE(port.has_value());
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    EXPECT_NE(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST_F(TunnelTest, ADamagedFileIsReadAsEmptyAndReplacedAtTheNextOpen) {
    for (const char* damaged : {"{\"a\": 70000}", "{\"a\": \"x\"}", "not json"}) {
        testing::TempDir::write_file(file_, damaged);
        Tunnels fresh(file_, runtime_.executor());
        EXPECT_TRUE(fresh.load().empty());
        asio::co_spawn(runtime_.executor(), fresh.restore(), asio::use_future).get();
        EXPECT_EQ(testing::read_file(file_), damaged) << "restore opened something";
        auto port = asio::co_spawn(runtime_.executor(), fresh.open("new"), asio::use_future).get();
        ASSERT_TRUE(port.has_value());
        EXPECT_EQ(fresh.load(), (Table{{"new", *port}}));
    }
}

TEST_F(TunnelTest, AFileThatCannotBeWrittenFailsTheOpenAndLeavesNoListener) {
    // A regular file where the directory should be.
    testing::TempDir::write_file(dir_ / "blocker", "x");
    Tunnels blocked(dir_ / "blocker/tunnels.json", runtime_.executor());
    auto port = asio::co_spawn(runtime_.executor(), blocked.open("t"), asio::use_future).get();
    ASSERT_FALSE(port.has_value());
    EXPECT_FALSE(port.error().empty());
    // Nothing runs: the next open tries again and fails again instead of answering a port.
    auto again = asio::co_spawn(runtime_.executor(), blocked.open("t"), asio::use_future).get();
    EXPECT_FALSE(again.has_value());
}

TEST_F(TunnelTest, ConnectionsBeforeAnyEndpointAreClosedAtOnceAndBridgedAfterwards) {
    TcpListener target;
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());

    auto early = connect_tcp(*port);
    ASSERT_TRUE(early);
    auto nothing = read_to_end(early.get());
    EXPECT_TRUE(!nothing || nothing->empty());
    EXPECT_TRUE(relay_.handshakes().empty());

    link();
    auto client = connect_tcp(*port);
    ASSERT_TRUE(client);
    auto server = target.accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(write_all(client.get(), "ping"));
    char got[4];
    ASSERT_TRUE(read_exact(server.get(), got, 4));
    EXPECT_EQ(std::string(got, 4), "ping");

    auto hs = relay_.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, "/api/v1/local-runtime/tunnel?target=127.0.0.1%3A" +
                                std::to_string(target.port()));
    EXPECT_EQ(hs[0].headers["authorization"], "Bearer tok-secret");
    EXPECT_EQ(hs[0].headers["user-agent"], std::string(ws::kUserAgent));
}

// Any local user may connect to a tunnel's port, and each connection costs two descriptors and
// a socket at the platform: a tunnel carries at most its cap at once, and the rest wait in the
// listen queue until earlier ones end.
TEST_F(TunnelTest, ATunnelCarriesNoMoreThanItsCapAndTakesWaitingConnectionsAsOthersEnd) {
    TcpListener target;
    auto listener = bind_any(runtime_.executor());
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const std::uint16_t port = listener->local_endpoint().port();
    auto endpoint = std::make_shared<EndpointCell>();
    endpoint->set(Endpoint{relay_.ws_base(), "tok-secret"});
    asio::co_spawn(runtime_.executor(), accept_loop(std::move(*listener), target_of(target), endpoint, 3),
                   asio::detached);

    std::vector<Fd> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(connect_tcp(port));
        ASSERT_TRUE(clients.back());
    }
    ASSERT_TRUE(eventually([&] { return relay_.handshakes().size() >= 3; }));
    std::this_thread::sleep_for(300ms);  // room for any connection the tunnel should not carry
    EXPECT_EQ(relay_.handshakes().size(), 3u);

    // The first connection was carried: its end lets the next one through.
    clients.front().reset();
    EXPECT_TRUE(eventually([&] { return relay_.handshakes().size() >= 4; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay_.handshakes().size(), 4u);
}

TEST_F(TunnelTest, LocalEndOfStreamReachesThePlatformAfterTheBytesAsAClose) {
    TcpListener target;
    link();
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());
    auto client = connect_tcp(*port);
    auto server = target.accept();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(write_all(client.get(), "hello, platform"));
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(server.get()), "hello, platform");
    server.reset();
    ASSERT_TRUE(relay_.wait_ended(1));
    EXPECT_EQ(relay_.closes_received(), 1u);
}

// After the local end of stream the tunnel sends its close and waits for the platform's answer
// only a few seconds: a platform that never answers must not keep the local connection and the
// socket open for ever.
TEST_F(TunnelTest, AnUnansweredCloseEndsTheConnectionAfterABoundedWait) {
    testing::Platform platform;
    platform.answer(testing::Platform::kTunnel, testing::Deaf{});
    tunnels_->set_endpoint(Endpoint{platform.ws_base(), "tok-secret"});
    auto port = open("deaf:1");
    ASSERT_TRUE(port.has_value());
    auto client = connect_tcp(*port);
    ASSERT_TRUE(client);
    auto peer = platform.accept(testing::Platform::kTunnel);
    ASSERT_TRUE(peer);
    // A read that outlasts the bound several times over fails instead of hanging the test.
    timeval limit{.tv_sec = 15, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_TRUE(write_all(client.get(), "last words"));
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), "") << "the local connection was never ended";
}

TEST_F(TunnelTest, ThePlatformsCloseReachesTheLocalProgramAfterAllEarlierData) {
    TcpListener target;
    link();
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());
    auto client = connect_tcp(*port);
    auto server = target.accept();
    ASSERT_TRUE(client && server);
    std::string reply(300000, 'r');
    ASSERT_TRUE(write_all(server.get(), reply));
    server.reset();  // the target ends: the platform sends a close after the data
    EXPECT_EQ(read_to_end(client.get()), reply);
}

TEST_F(TunnelTest, ALargeWriteTravelsInMessagesOfAtMost64KiB) {
    TcpListener target;
    link();
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());
    auto client = connect_tcp(*port);
    auto server = target.accept();
    ASSERT_TRUE(client && server);
    std::string big(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>(rng());
    std::thread writer([&] {
        write_all(client.get(), big);
        ::shutdown(client.get(), SHUT_WR);
    });
    EXPECT_EQ(read_to_end(server.get()), big);
    writer.join();
    EXPECT_LE(relay_.largest_message(), kChunk);
    EXPECT_GE(relay_.messages(), big.size() / kChunk);
}

TEST_F(TunnelTest, ARefusedHandshakeClosesTheConnectionAndTheListenerGoesOn) {
    TcpListener target;
    link();
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());
    relay_.answer(testing::Refuse{403, ""});
    auto refused = connect_tcp(*port);
    ASSERT_TRUE(refused);
    auto nothing = read_to_end(refused.get());
    EXPECT_TRUE(!nothing || nothing->empty());

    relay_.answer(testing::Accept{});
    auto client = connect_tcp(*port);
    auto server = target.accept();
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(write_all(client.get(), "again"));
    char got[5];
    ASSERT_TRUE(read_exact(server.get(), got, 5));
    EXPECT_EQ(std::string(got, 5), "again");
}

TEST_F(TunnelTest, ListensOnTheIpv4LoopbackOnly) {
    auto port = open("x:1");
    ASSERT_TRUE(port.has_value());
    EXPECT_TRUE(connect_tcp(*port, "127.0.0.1"));
    EXPECT_FALSE(connect_tcp(*port, "::1")) << "served on ::1";
}

TEST_F(TunnelTest, TunnelOpenRequestsNeedATextTarget) {
    auto out = std::make_shared<rpc::Outbox>(runtime_.executor());
    auto hub = std::make_shared<state::Hub>(std::make_shared<testing::RecordingEvents>(), nlohmann::json::object(), dir_.path(),
                                            [](const std::filesystem::path&) { return nlohmann::json::object(); });
    rpc::Context ctx{.hub = hub, .handle = {}, .tunnels = std::shared_ptr<rpc::Tunnels>(
                                                   tunnels_.get(), [](rpc::Tunnels*) {}),
                     .root = dir_.path(), .tasks = runtime_.executor()};
    auto ask = [&](nlohmann::json params) {
        rpc::Request req{.id = 9, .method = "tunnel.open", .params = std::move(params)};
        asio::co_spawn(runtime_.executor(), rpc::tunnel_task(req, ctx, out), asio::use_future).get();
        auto frame = asio::co_spawn(runtime_.executor(), out->next(), asio::use_future).get();
        return nlohmann::json::parse(frame.value());
    };
    for (auto bad : {nlohmann::json{{"target", 5}}, nlohmann::json{{"target", nullptr}},
                     nlohmann::json::object(), nlohmann::json("db:80")}) {
        auto reply = ask(bad);
        EXPECT_EQ(reply["ok"], false) << bad;
        EXPECT_EQ(reply["error"], "missing target");
    }
    auto good = ask({{"target", ""}});
    EXPECT_EQ(good["ok"], true);
    ASSERT_TRUE(good["result"]["port"].is_number_unsigned());
    EXPECT_EQ(tunnels_->load().at(""), good["result"]["port"].get<std::uint16_t>());
}

// A platform whose first frames come in the same write as its answer to the upgrade (a target
// that speaks first): those bytes belong to the tunnel. Its ping is answered with the same
// payload, its text dropped, and its close answered with the same code before the local program
// sees end of stream.
TEST_F(TunnelTest, FramesThatComeWithTheUpgradesAnswerAreKeptAndControlFramesAnswered) {
    TcpListener platform;
    tunnels_->set_endpoint(Endpoint{fmt::format("ws://127.0.0.1:{}/api/v1", platform.port()), "tok"});
    auto port = open("speaks:first");
    ASSERT_TRUE(port.has_value());
    auto client = connect_tcp(*port);
    Fd peer = platform.accept();
    ASSERT_TRUE(client && peer);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);

    ASSERT_TRUE(accept_upgrade(peer.get(), std::string("\x89\x02pp", 4)     // ping "pp"
                                               + std::string("\x81\x02{}", 4)  // text, dropped
                                               + std::string("\x82\x0b" "220 ready\r\n", 13)));  // binary

    char greeting[11];
    ASSERT_TRUE(read_exact(client.get(), greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, sizeof greeting), "220 ready\r\n");
    EXPECT_EQ(read_client_frame(peer.get()), (std::pair<int, std::string>{0x8a, "pp"}));

    ASSERT_TRUE(write_all(peer.get(), std::string("\x88\x02\x0f\xa0", 4)));  // close, code 4000
    EXPECT_EQ(read_client_frame(peer.get()), (std::pair<int, std::string>{0x88, "\x0f\xa0"}));
    EXPECT_EQ(read_to_end(client.get()), "");
}

// 100 connections at once, each moving 10 MiB each way through the platform; every byte is
// checked, and afterwards no socket is left open (the io threads started for them stay, with
// their own descriptors).
TEST_F(TunnelTest, HundredConnectionsMoveTenMebibytesEachWayByteExact) {
    constexpr int kConnections = 100;
    constexpr std::size_t kBytes = 10 << 20;
    TcpListener target;
    link();
    auto port = open(target_of(target));
    ASSERT_TRUE(port.has_value());

    // Deterministic content per connection and direction; the first 4 bytes name the connection.
    auto content = [&](std::uint32_t seed) {
        std::string s(kBytes, '\0');
        std::mt19937_64 rng(seed);
        for (std::size_t i = 0; i < s.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, s.size() - i));
        }
        return s;
    };
    auto checksum = [](std::string_view s) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    auto up_data = [&](std::uint32_t i) {
        auto s = content(i);
        std::memcpy(s.data(), &i, 4);
        return s;
    };
    auto down_data = [&](std::uint32_t i) { return content(1000000 + i); };

    std::vector<std::uint64_t> up_expected(kConnections), down_expected(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        up_expected[i] = checksum(up_data(i));
        down_expected[i] = checksum(down_data(i));
    }
    const int sockets_before = testing::open_sockets();

    std::atomic<int> up_ok{0}, down_ok{0};
    // One side of a connection: sends its content while it reads the other side's, then closes.
    auto run_side = [&](Fd fd, std::string send, std::uint64_t expect, std::atomic<int>& ok) {
        std::thread sender([&] { write_all(fd.get(), send); });
        std::string got(kBytes, '\0');
        bool whole = read_exact(fd.get(), got.data(), got.size());
        sender.join();
        if (whole && checksum(got) == expect) ++ok;
    };
    std::thread targets([&] {
        std::vector<std::thread> sides;
        for (int i = 0; i < kConnections; ++i) {
            Fd fd = target.accept();
            sides.emplace_back([&, fd = std::move(fd)]() mutable {
                // The sender starts once the connection has named itself.
                std::string first(kBytes, '\0');
                if (!read_exact(fd.get(), first.data(), 4)) return;
                std::uint32_t id = 0;
                std::memcpy(&id, first.data(), 4);
                std::string send = down_data(id);
                std::thread sender([&] { write_all(fd.get(), send); });
                bool whole = read_exact(fd.get(), first.data() + 4, kBytes - 4);
                sender.join();
                if (whole && id < kConnections && checksum(first) == up_expected[id]) ++up_ok;
            });
        }
        for (auto& t : sides) t.join();
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            Fd fd = connect_tcp(*port);
            run_side(std::move(fd), up_data(i), down_expected[i], down_ok);
        });
    }
    for (auto& t : clients) t.join();
    targets.join();
    EXPECT_EQ(up_ok.load(), kConnections);
    EXPECT_EQ(down_ok.load(), kConnections);
    EXPECT_TRUE(relay_.wait_ended(kConnections, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return testing::open_sockets() == sockets_before; }))
        << "sockets before " << sockets_before << ", after " << testing::open_sockets();
}

}  // namespace
}  // namespace korvo::tunnel
