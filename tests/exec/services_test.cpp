#include "exec/services.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace korvo::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;

Service full() {
    return Service{
        .name = "web",
        .command = "npm run dev",
        .cwd = "site",
        .env = json{{"b", "2"}, {"a", {{"z", 1}, {"y", nullptr}}}, {"C", true}},
        .callback = Callback{.base_url = "https://x.example/cb", .token = "t\"k"},
        .current = "job1",
        .port = 3000,
        .host_port = 3001,
    };
}

TEST(Services, WritesTheIndentedFormWithKeysInDeclaredOrder) {
    const Service bare{.name = "api", .command = "", .cwd = "."};
    EXPECT_EQ(format_services({full(), bare}),
              "[\n"
              "  {\n"
              "    \"name\": \"web\",\n"
              "    \"command\": \"npm run dev\",\n"
              "    \"cwd\": \"site\",\n"
              "    \"env\": {\n"
              "      \"C\": true,\n"
              "      \"a\": {\n"
              "        \"y\": null,\n"
              "        \"z\": 1\n"
              "      },\n"
              "      \"b\": \"2\"\n"
              "    },\n"
              "    \"callback\": {\n"
              "      \"base_url\": \"https://x.example/cb\",\n"
              "      \"token\": \"t\\\"k\"\n"
              "    },\n"
              "    \"current\": \"job1\",\n"
              "    \"port\": 3000,\n"
              "    \"host_port\": 3001\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"api\",\n"
              "    \"command\": \"\",\n"
              "    \"cwd\": \".\",\n"
              "    \"env\": {}\n"
              "  }\n"
              "]");
    EXPECT_EQ(format_services({}), "[]");
}

TEST(Services, WriteThenReadGivesTheSameListWithOwnerOnlyModeAndNoTemporaryLeft) {
    TempDir dir;
    const fs::path app = dir / "app";
    const Services list{full(), Service{.name = "ü w", .command = "a\nb", .cwd = "/abs"}};
    ASSERT_TRUE(write_services(app, list).has_value());
    EXPECT_EQ(read_services(app), list);
    struct stat st {};
    ASSERT_EQ(::stat(services_path(app).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(app / ".korvo" / "services.json.tmp"));
    EXPECT_EQ(read_file(services_path(app)), format_services(list));
}

TEST(Services, AnOldTemporaryFileWithWiderModeIsNarrowedTo0600) {
    TempDir dir;
    auto tmp = dir.write("app/.korvo/services.json.tmp", "junk");
    fs::permissions(tmp, fs::perms::all);
    ASSERT_TRUE(write_services(dir / "app", {full()}).has_value());
    EXPECT_EQ(fs::status(services_path(dir / "app")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Services, ReadsNullAndAbsentOptionalsAndIgnoresUnknownMembers) {
    TempDir dir;
    dir.write("app/.korvo/services.json",
              R"([{"name":"a","command":"c","cwd":".","env":null,"callback":null,"current":null,)"
              R"("port":null,"host_port":null,"extra":[1]},)"
              R"({"name":"b","command":"","cwd":"x","callback":{"base_url":"u","token":"t","v":1},)"
              R"("port":0,"host_port":65535}])");
    const Services got = read_services(dir / "app");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Service{.name = "a", .command = "c", .cwd = "."}));
    EXPECT_EQ(got[1].callback, (Callback{.base_url = "u", .token = "t"}));
    EXPECT_EQ(got[1].port, 0);
    EXPECT_EQ(got[1].host_port, 65535);
}

TEST(Services, ADamagedFileReadsAsTheEmptyList) {
    const char* good = R"({"name":"ok","command":"c","cwd":"."})";
    const std::vector<std::string> cases = {
        "",
        "not json",
        "{}",
        "[1]",
        std::string("[") + good + R"(,{"name":"a","command":"c"}])",  // no cwd
        R"([{"name":"a","name":"b","command":"c","cwd":"."}])",      // a key twice
        R"([{"name":"a","command":"c","cwd":".","env":[]}])",
        R"([{"name":"a","command":"c","cwd":".","env":{"k":1,"k":2}}])",
        R"([{"name":"a","command":"c","cwd":".","callback":{"base_url":"u"}}])",
        R"([{"name":"a","command":"c","cwd":".","callback":"u"}])",
        R"([{"name":"a","command":"c","cwd":".","current":5}])",
        R"([{"name":"a","command":"c","cwd":".","port":70000}])",
        R"([{"name":"a","command":"c","cwd":".","port":-1}])",
        R"([{"name":"a","command":"c","cwd":".","host_port":80.0}])",
        R"([{"name":"a","command":"c","cwd":".","port":"80"}])",
        R"([{"name":1,"command":"c","cwd":"."}])",
    };
    TempDir dir;
    dir.write("app/.korvo/services.json", std::string("[") + good + "]");
    ASSERT_EQ(read_services(dir / "app").size(), 1u) << "the good entry alone must read";
    for (const auto& text : cases) {
        dir.write("app/.korvo/services.json", text);
        EXPECT_TRUE(read_services(dir / "app").empty()) << text;
    }
    EXPECT_TRUE(read_services(dir / "missing").empty());
}

TEST(Services, TheReaderNamesWhatIsMissingOrOfTheWrongType) {
    struct Row {
        json value;
        std::string error;
    };
    const std::vector<Row> rows = {
        {nullptr, "invalid type: null, expected a sequence"},
        {"x", "invalid type: string \"x\", expected a sequence"},
        {json::object(), "invalid type: map, expected a sequence"},
        {json::array({5}), "invalid type: integer `5`, expected struct Service"},
        {json::parse(R"([{"command":"c","cwd":"."}])"), "missing field `name`"},
        {json::parse(R"([{"name":"n","cwd":"."}])"), "missing field `command`"},
        {json::parse(R"([{"name":"n","command":"c"}])"), "missing field `cwd`"},
        {json::parse(R"([{"name":"n","command":2,"cwd":"."}])"),
         "invalid type: integer `2`, expected a string"},
        {json::parse(R"([{"name":"n","command":"c","cwd":".","callback":[]}])"),
         "invalid type: sequence, expected struct Callback"},
        {json::parse(R"([{"name":"n","command":"c","cwd":".","callback":{"base_url":"u"}}])"),
         "missing field `token`"},
        {json::parse(R"([{"name":"n","command":"c","cwd":".","env":"x"}])"),
         "invalid type: string \"x\", expected a map"},
        {json::parse(R"([{"name":"n","command":"c","cwd":".","port":70000}])"),
         "invalid value: integer `70000`, expected u16"},
        {json::parse(R"([{"name":"n","command":"c","cwd":".","host_port":1.5}])"),
         "invalid type: floating point `1.5`, expected u16"},
    };
    for (const auto& row : rows) {
        auto got = parse_services(row.value);
        ASSERT_FALSE(got.has_value()) << row.value;
        EXPECT_EQ(got.error(), row.error) << row.value;
    }
    auto ok = parse_services(json::parse(R"([{"name":"n","command":"c","cwd":"."}])"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->at(0).env, json::object());
}

TEST(Services, WriteFailuresGiveTheSystemTextAndAFailedRenameKeepsTheTemporary) {
    TempDir dir;
    dir.write("file", "x");
    auto blocked = write_services(dir / "file", {});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Not a directory");

    // services.json being a non-empty directory makes the rename fail after the write.
    dir.write("app/.korvo/services.json/keep", "");
    auto renamed = write_services(dir / "app", {full()});
    ASSERT_FALSE(renamed.has_value());
    EXPECT_THAT(renamed.error(), ::testing::AnyOf("Is a directory", "Directory not empty"));
    EXPECT_EQ(read_file(dir / "app/.korvo/services.json.tmp"), format_services({full()}));
}

TEST(Services, DeclaredPortsAndServicePortsUseEntriesWithBothPorts) {
    TempDir dir;
    Service a{.name = "a", .command = "", .cwd = ".", .port = 3000, .host_port = 4000};
    Service b{.name = "b", .command = "", .cwd = ".", .port = 5000};
    Service c{.name = "c", .command = "", .cwd = ".", .host_port = 4001};
    Service d{.name = "d", .command = "", .cwd = ".", .port = 3100, .host_port = 4000};
    ASSERT_TRUE(write_services(dir / "app", {a, b, c, d}).has_value());
    EXPECT_EQ(declared_ports(dir / "app"), (std::map<std::uint16_t, std::uint16_t>{{4000, 3100}}));
    EXPECT_EQ(service_ports(dir / "app"),
              json::parse(R"({"services":[{"name":"a","port":3000,"host_port":4000},
                                          {"name":"d","port":3100,"host_port":4000}]})"));
    EXPECT_EQ(service_ports(dir / "none"), json::parse(R"({"services":[]})"));
}

}  // namespace
}  // namespace korvo::jobs
