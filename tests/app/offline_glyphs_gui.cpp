// The offline page's Chinese texts are drawn with real glyphs: with no font that covers them,
// every character would come out as the same empty box.

#include <gtest/gtest.h>

#include <optional>

#include "tests/ui/harness.hpp"

namespace korvo::testing {
namespace {

using nlohmann::json;

// The window's pixels as PNG bytes.
std::string png_of(ui::Window* w) {
    std::optional<Result<ui::Png>> shot;
    w->snapshot([&](Result<ui::Png> png) { shot = std::move(png); });
    EXPECT_TRUE(Shell::pump_until([&] { return shot.has_value(); }));
    if (!shot || !*shot) {
        ADD_FAILURE() << (shot ? shot->error() : "no snapshot");
        return {};
    }
    return (*shot)->bytes;
}

TEST(OfflinePageGlyphs, EveryChineseTextIsDrawnWithGlyphsOfItsOwn) {
    Shell shell;
    ui::Window* w = shell.open("main", "korvo://localhost/index.html");
    // Each text of the page against the same number of characters that no font has: were the
    // text drawn as missing-glyph boxes, the two pictures would be the same.
    for (const char* selector : {"h1", "#retry"}) {
        SCOPED_TRACE(selector);
        auto text = shell.run(w, std::string("return document.querySelector('") + selector + "').textContent;");
        ASSERT_TRUE(text) << text.error();
        ASSERT_FALSE(text->get<std::string>().empty());
        std::string drawn = png_of(w);
        auto swapped = shell.run(w, std::string("const e = document.querySelector('") + selector + "');"
                                     "e.textContent = '\\u{10FFFD}'.repeat([...e.textContent].length);"
                                     "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                     "return true;");
        ASSERT_TRUE(swapped) << swapped.error();
        std::string boxes = png_of(w);
        EXPECT_TRUE(drawn != boxes) << text->get<std::string>() << " looks like missing-glyph boxes";
        ASSERT_TRUE(shell.run(w, std::string("document.querySelector('") + selector + "').textContent = " +
                                     text->dump() + "; await new Promise((r) => requestAnimationFrame(() => "
                                                    "requestAnimationFrame(r))); return true;"));
    }
}

}  // namespace
}  // namespace korvo::testing
