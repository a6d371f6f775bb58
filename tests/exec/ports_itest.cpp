#include "exec/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "exec/services.hpp"
#include "support/listen.hpp"
#include "support/tempdir.hpp"

namespace korvo::ports {
namespace {

using nlohmann::json;
using testing::ListeningChild;
using testing::listen_loopback;
using testing::TempDir;

bool has(const std::vector<Listener>& all, int pid, std::uint16_t port) {
    return std::any_of(all.begin(), all.end(),
                       [&](const Listener& l) { return l.pid == pid && l.port == port; });
}

TEST(Ports, ListerReportsListenersWithTheirProcessesAndNothingElse) {
    // The child first: a forked child holds every socket its parent had open at the fork.
    ListeningChild child({0, 0});
    auto v4 = listen_loopback();
    auto v6 = listen_loopback(0, true);
    // A connected pair is not listening.
    auto server = listen_loopback();
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::uint16_t client_port = ntohs(sa.sin_port);

    auto all = listeners();
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_TRUE(has(*all, ::getpid(), v4.port));
    EXPECT_TRUE(has(*all, ::getpid(), v6.port));
    EXPECT_TRUE(has(*all, child.pid(), child.ports()[0]));
    EXPECT_TRUE(has(*all, child.pid(), child.ports()[1]));
    EXPECT_FALSE(has(*all, child.pid(), v4.port));
    EXPECT_FALSE(std::any_of(all->begin(), all->end(),
                             [&](const Listener& l) { return l.port == client_port; }));
    ::close(client);
}

TEST(Ports, ListTranslatesHostPortsAndKeepsOnlyOwnedProcesses) {
    TempDir dir;
    const auto app = dir / "app";
    ListeningChild job({0, 0});    // the folder's job: a host port and an undeclared port
    ListeningChild outsider({0});  // a process of no job of the folder
    auto v6 = listen_loopback(0, true);  // this process listens on the job's host port over IPv6
    const std::uint16_t host = job.ports()[0];
    const std::uint16_t plain = job.ports()[1];
    ASSERT_TRUE(jobs::write_services(app, {jobs::Service{.name = "web",
                                                         .command = "",
                                                         .cwd = ".",
                                                         .port = 3000,
                                                         .host_port = host},
                                           jobs::Service{.name = "outside",
                                                         .command = "",
                                                         .cwd = ".",
                                                         .port = 3100,
                                                         .host_port = outsider.ports()[0]}})
                    .has_value());

    auto owned = [&](int pid) { return pid == job.pid() || pid == ::getpid(); };
    auto got = list_in(app, owned);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::uint16_t> want{3000, plain, v6.port};
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    // This process listens elsewhere too (other tests), so compare only the ports this test made.
    std::vector<std::uint16_t> seen;
    for (auto p : got->at("ports")) seen.push_back(p.get<std::uint16_t>());
    for (auto p : want) EXPECT_TRUE(std::count(seen.begin(), seen.end(), p) == 1) << p;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), host), 0) << "host port must be translated";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3100), 0) << "outsider must not be reported";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    auto none = list_in(app, [](int) { return false; });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, json::parse(R"({"ports":[]})"));
}

TEST(Ports, AnIpv4AndAnIpv6SocketOnOnePortGiveOneEntry) {
    TempDir dir;
    auto v4 = listen_loopback();
    testing::Listening v6;
    try {
        v6 = listen_loopback(v4.port, true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "::1 port " << v4.port << " is taken";
    }
    ListeningChild other({0});
    const int self = ::getpid();
    auto got = list_in(dir / "app", [&](int pid) { return pid == self; });
    ASSERT_TRUE(got.has_value());
    auto ports = got->at("ports");
    EXPECT_EQ(std::count(ports.begin(), ports.end(), json(v4.port)), 1);
}

}  // namespace
}  // namespace korvo::ports
