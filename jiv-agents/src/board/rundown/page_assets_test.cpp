/*
 * Checks when the font link is written and that the stylesheet's font stacks can fall back to
 * local fonts.
 */
#include "board/rundown/page_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace jiv::rundown {
namespace {

TEST(RundownAssets, TheFontLinkIsWrittenOnlyForAnHttpsService) {
  for (const std::string base : {"", "http://fonts.example", "https://", "HTTPS://fonts.example", "//fonts.example"})
    EXPECT_EQ(font_link(base), "") << base;
  EXPECT_EQ(font_link("https://fonts.example/"),
            "<link rel=\"stylesheet\" href=\"https://fonts.example/css2?family=Fraunces:wght@500;700&amp;"
            "family=JetBrains+Mono:wght@400;600&amp;family=Public+Sans:wght@400;600&amp;display=swap\">");
}

TEST(RundownAssets, EveryFontStackEndsInALocalGenericFamily) {
  const std::string sheet(kStylesheet);
  struct Case {
    std::string var, generic;
  };
  for (const auto& c : std::vector<Case>{{"--mono", "monospace"}, {"--body", "sans-serif"}, {"--disp", "serif"}}) {
    // Captures up to a semicolon or a closing brace, because `--disp` ends its block without a
    // semicolon. The first match is the `:root` block.
    const std::regex decl(c.var + ":([^;}]*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sheet, m, decl)) << c.var;
    const std::string stack = m[1];
    EXPECT_EQ(stack.substr(stack.rfind(',') + 1), c.generic) << c.var << ": " << stack;
  }
  EXPECT_EQ(sheet.find("@import"), std::string::npos);
  EXPECT_EQ(sheet.find("url("), std::string::npos) << "the sheet loads nothing from elsewhere";
}

}  // namespace
}  // namespace jiv::rundown
