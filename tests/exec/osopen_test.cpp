#include "exec/osopen.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace korvo::osopen {
namespace {

using nlohmann::json;

// Records the paths it is asked to open and answers as told.
class RecordingOpener : public Opener {
public:
    enum class Answer { Open, Fail, Throw };
    explicit RecordingOpener(Answer answer = Answer::Open) : answer_(answer) {}

    Result<void> open(const std::filesystem::path& path) override {
        opened.push_back(path);
        if (answer_ == Answer::Fail) return fail("no application for this file");
        if (answer_ == Answer::Throw) throw std::runtime_error("launcher crashed");
        return {};
    }

    std::vector<std::filesystem::path> opened;

private:
    Answer answer_;
};

TEST(OsOpen, HandsAnExistingAbsolutePathToTheOpener) {
    testing::TempDir dir;
    auto file = dir.write("notes.txt", "hi");
    RecordingOpener opener;
    for (const auto& p : {file, dir.path()}) {
        auto reply = open(json{{"path", p.native()}}, opener);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(*reply, (json{{"opened", true}}));
    }
    EXPECT_EQ(opener.opened, (std::vector<std::filesystem::path>{file, dir.path()}));
}

TEST(OsOpen, ReportsAFailingOpenerInsideTheReply) {
    testing::TempDir dir;
    auto file = dir.write("a.bin", "x");
    for (auto answer : {RecordingOpener::Answer::Fail, RecordingOpener::Answer::Throw}) {
        RecordingOpener opener(answer);
        auto reply = open(json{{"path", file.native()}}, opener);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["opened"], false);
        EXPECT_EQ((*reply)["error"], answer == RecordingOpener::Answer::Fail
                                         ? "no application for this file"
                                         : "launcher crashed");
        EXPECT_EQ(opener.opened.size(), 1u);
    }
}

TEST(OsOpen, RefusesRelativeMissingAndAbsentPathsWithoutCallingTheOpener) {
    testing::TempDir dir;
    struct Row {
        json params;
        std::string error;
    };
    const Row rows[] = {
        {{{"path", "docs/readme.md"}}, "path must be absolute: docs/readme.md"},
        {{{"path", ""}}, "path must be absolute: "},
        {{{"path", (dir / "gone").native()}}, "ENOENT: No such file or directory"},
        {{{"path", (dir / "gone" / "deeper").native()}}, "ENOENT: No such file or directory"},
        {{{"path", 3}}, "missing path"},
        {json::object(), "missing path"},
        {nullptr, "missing path"},
        {json::array({"/"}), "missing path"},
    };
    RecordingOpener opener;
    for (const auto& row : rows) {
        auto reply = open(row.params, opener);
        ASSERT_FALSE(reply.has_value()) << row.params.dump();
        EXPECT_EQ(reply.error(), row.error);
    }
    EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace korvo::osopen
