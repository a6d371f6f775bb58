#include "preview/tunnel.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/tempdir.hpp"
#include "support/unblock.hpp"

namespace korvo::tunnel {
namespace {

TEST(TunnelUrl, AppendsTheFormEncodedTargetToTheTunnelPath) {
    struct Row {
        const char* base;
        const char* target;
        const char* url;
    };
    const Row rows[] = {
        {"wss://api.example/api/v1", "db:80", "wss://api.example/api/v1/local-runtime/tunnel?target=db%3A80"},
        {"ws://127.0.0.1:9/api/v1", "a b/c?d&e", "ws://127.0.0.1:9/api/v1/local-runtime/tunnel?target=a+b%2Fc%3Fd%26e"},
        {"ws://h/api/v1", "", "ws://h/api/v1/local-runtime/tunnel?target="},
        {"ws://h/api/v1", "x*-._~", "ws://h/api/v1/local-runtime/tunnel?target=x*-._%7E"},
        {"ws://h/api/v1", "\xC3\xA9", "ws://h/api/v1/local-runtime/tunnel?target=%C3%A9"},
        // A base that is not a URL is returned as formatted, without a query.
        {"ws://[bad/api/v1", "db:80", "ws://[bad/api/v1/local-runtime/tunnel"},
    };
    for (const auto& r : rows) EXPECT_EQ(tunnel_url(r.base, r.target), r.url) << r.target;
}

TEST(TunnelTable, IsWrittenWithTwoSpacesAndNoFinalLineBreak) {
    EXPECT_EQ(serialise({}), "{}");
    EXPECT_EQ(serialise({{"db:80", 4000}}), "{\n  \"db:80\": 4000\n}");
    EXPECT_EQ(serialise({{"a", 1}, {"b\"q", 65535}}), "{\n  \"a\": 1,\n  \"b\\\"q\": 65535\n}");
}

TEST(TunnelTable, ReadsOnlyAnObjectOfPortNumbers) {
    EXPECT_EQ(parse("{\"db:80\": 4000, \"\": 1}"), (Table{{"db:80", 4000}, {"", 1}}));
    EXPECT_EQ(parse("  {}  "), Table{});
    EXPECT_EQ(parse(serialise({{"x", 7}, {"y", 8}})), (Table{{"x", 7}, {"y", 8}}));
    // One bad value spoils the whole table.
    for (const char* bad : {"{\"a\": 70000}", "{\"a\": 1, \"b\": \"80\"}", "{\"a\": -1}",
                            "{\"a\": 80.0}", "{\"a\": null}", "[80]", "80", "{", "{} x", ""}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
}

TEST(TunnelTable, AFileThatIsNoPlainFileLoadsAsEmptyWithoutWaitingAndIsReplacedByTheNextSave) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    boost::asio::io_context io;
    testing::TempDir dir;
    dir.write("elsewhere.json", "{\"db:80\": 4000}");
    struct Row {
        const char* name;
        const char* link_to;  // nullptr: a FIFO
    };
    const Row rows[] = {{"fifo.json", nullptr}, {"zero.json", "/dev/zero"}, {"linked.json", "elsewhere.json"}};
    for (const auto& row : rows) {
        const auto path = dir / row.name;
        if (row.link_to)
            fs::create_symlink(row.link_to, path);
        else
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        Tunnels tunnels(path, io.get_executor());
        auto loaded = testing::returns_within(20s, {path}, [&] { return tunnels.load(); });
        ASSERT_TRUE(loaded.has_value()) << row.name << ": the load waited";
        EXPECT_EQ(*loaded, Table{}) << row.name;
        ASSERT_TRUE(tunnels.save({{"web:3000", 4100}}).has_value()) << row.name;
        EXPECT_EQ(tunnels.load(), (Table{{"web:3000", 4100}})) << row.name;
    }
    EXPECT_EQ(testing::read_file(dir / "elsewhere.json"), "{\"db:80\": 4000}") << "a link is replaced, not followed";
}

}  // namespace
}  // namespace korvo::tunnel
