#include "manifest/assets.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvo::assets {
namespace {

// The script and style sheet paths the document names.
std::vector<std::string> linked(const std::string& html) {
    std::vector<std::string> out;
    std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(AssetTable, HoldsTheOfflinePageWithTaggedAssetNamesThatTheDocumentNames) {
    AssetTable t = AssetTable::builtin();
    ASSERT_EQ(t.files().size(), 3u);
    auto html = t.get("/index.html");
    ASSERT_TRUE(html.has_value());
    EXPECT_TRUE(html->starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html->find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(html->find("无法连接到云端"), std::string::npos);
    EXPECT_NE(html->find("data-korvo-drag-region"), std::string::npos);

    auto refs = linked(*html);
    ASSERT_EQ(refs.size(), 2u);
    for (const auto& r : refs) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(std::regex_match(r, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))")));
        auto body = t.get(r);
        ASSERT_TRUE(body.has_value());
        EXPECT_FALSE(body->empty());
    }
    // Stored compressed: the table holds fewer bytes than it serves.
    std::size_t stored = 0, served = 0;
    for (const auto& [path, packed] : t.files()) {
        stored += packed.size();
        served += t.get(path)->size();
    }
    EXPECT_LT(stored, served);
}

TEST(AssetTable, TheScriptHashIsTheSha256OfTheServedScript) {
    AssetTable t = AssetTable::builtin();
    std::string js_path;
    for (const auto& [path, packed] : t.files())
        if (path.ends_with(".js")) js_path = path;
    ASSERT_FALSE(js_path.empty());
    auto js = t.get(js_path);
    ASSERT_TRUE(js.has_value());
    ASSERT_EQ(t.script_hashes().size(), 1u);
    EXPECT_EQ(t.script_hashes()[0], sha256_source(*js));
    EXPECT_EQ(t.script_hashes()[0].size(), 53u);
    EXPECT_EQ(t.hashes("/index.html"), t.script_hashes());  // the document adds none of its own
}

TEST(AssetTable, ResolvesRequestPathsInItsLookupOrder) {
    AssetTable t;
    t.add("/index.html", "root");
    t.add("/docs.html", "docs page");
    t.add("/guide/index.html", "guide");
    t.add("/guide", "guide file");
    struct Row {
        std::string request;
        std::optional<std::string> entry;
    };
    std::vector<Row> rows = {
        {"/", "/index.html"},          {"", "/index.html"},
        {"/docs", "/docs.html"},        {"/docs.html", "/docs.html"},
        {"/guide", "/guide"},          {"/guide/", "/guide/index.html"},
        {"/missing", "/index.html"},    {"/a/b/c.js", "/index.html"},
    };
    for (const auto& r : rows) EXPECT_EQ(t.resolve(r.request), r.entry) << r.request;

    AssetTable empty;
    empty.add("/other.html", "x");
    EXPECT_EQ(empty.resolve("/nothing"), std::nullopt);
    EXPECT_EQ(empty.get("/index.html"), std::nullopt);
}

TEST(Brotli, RoundTripsAndRefusesBrokenData) {
    std::string raw = "<!DOCTYPE html>" + std::string(1000, 'x') + "无法连接到云端";
    auto packed = compress(raw);
    EXPECT_LT(packed.size(), raw.size());
    EXPECT_EQ(decompress(packed).value(), raw);
    auto broken = decompress(packed.substr(0, packed.size() / 2));
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(decompress("not brotli at all").has_value());
}

TEST(MediaType, FollowsTheExtension) {
    EXPECT_EQ(media_type("/index.html"), "text/html");
    EXPECT_EQ(media_type("/assets/index-x.js"), "text/javascript");
    EXPECT_EQ(media_type("/assets/index-x.css"), "text/css");
    EXPECT_EQ(media_type("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace korvo::assets
