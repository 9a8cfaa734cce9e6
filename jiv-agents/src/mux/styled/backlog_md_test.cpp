/*
 * Pins down how the Markdown renderer turns text into lines, mostly by comparing whole results.
 * md_render pairs each line's text with its base role and fails on lines that carry roles of their
 * own; md_texts builds on it and drops the role where wording and wrapping are the point.
 * inline_text and flush are also called directly, for cases that are easier to see without the
 * block rules around them.
 */
#include "mux/styled/backlog_md.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::client::node_detail::backlog_md {
namespace {

using backlog_style::BRole;

// The rendered lines as (text, base role), with no line carrying roles of its own.
std::vector<std::pair<std::string, BRole>> md_render(const std::string& md, size_t width = 40) {
  std::vector<std::pair<std::string, BRole>> out;
  for (const BLine& l : md_lines(md, width)) {
    EXPECT_TRUE(l.roles.empty()) << l.text;
    out.emplace_back(l.text, l.base);
  }
  return out;
}

std::vector<std::string> md_texts(const std::string& md, size_t width = 40) {
  std::vector<std::string> out;
  for (auto& [t, r] : md_render(md, width)) out.push_back(t);
  return out;
}

TEST(BacklogMd, FrontMatterIsSummarisedWhenClosed) {
  using L = std::vector<std::pair<std::string, BRole>>;
  EXPECT_EQ(md_render("---\ntitle: x\nstatus: y\n---\n# Plan\n"),
            (L{{"frontmatter: 2 lines", BRole::Muted}, {"", BRole::Plain}, {"Plan", BRole::Strong}}));
  // The closing line follows at once, so the count is 0 and the summary still appears.
  EXPECT_EQ(md_texts("---\n---\ntext"), (std::vector<std::string>{"frontmatter: 0 lines", "text"}));
  EXPECT_EQ(md_texts("---"), (std::vector<std::string>{"---"}));
  // The marks are compared without trailing white space, so "--- " and "---\t" both count, with
  // "\r\n" endings as well.
  EXPECT_EQ(md_texts("--- \r\nkey: v\r\n---\t\r\nbody\r\n"), (std::vector<std::string>{"frontmatter: 1 lines", "body"}));
  // With no closing line all three lines fall through to the paragraph rule and are joined.
  EXPECT_EQ(md_texts("---\nkey: v\nno close"), (std::vector<std::string>{"--- key: v no close"}));
}

TEST(BacklogMd, HeadingsAndWhatIsNoHeading) {
  using L = std::vector<std::pair<std::string, BRole>>;
  EXPECT_EQ(md_render("# A"), (L{{"A", BRole::Strong}}));
  // The empty line ahead of a heading appears when something was already emitted, so a heading
  // that opens the text has none. Trailing spaces of the heading survive.
  EXPECT_EQ(md_render("text\n## **B**  \n"), (L{{"text", BRole::Plain}, {"", BRole::Plain}, {"B  ", BRole::Strong}}));
  EXPECT_EQ(md_texts("####### A"), (std::vector<std::string>{"####### A"}));
  EXPECT_EQ(md_texts("#A"), (std::vector<std::string>{"#A"}));
  EXPECT_EQ(md_texts(" # A"), (std::vector<std::string>{"# A"}));
}

TEST(BacklogMd, InlineMarkupIsStripped) {
  struct Case {
    std::string in, want;
  };
  // Incomplete links come back as typed. A link with an empty label vanishes altogether, which is
  // why one result starts with a space.
  for (const Case& c : std::vector<Case>{
           {"Read **this** and `that` in [the doc](docs/plan.md).", "Read this and that in the doc."},
           {"[a](b", "[a](b"},
           {"[x] done", "[x] done"},
           {"***bold***", "*bold*"},
           {"__u__ *i* _j_", "u *i* _j_"},
           {"[](x) and [a]()", " and a"},
           {"[", "["},
           {"[a](", "[a]("},
       })
    EXPECT_EQ(inline_text(c.in), c.want) << c.in;
}

TEST(BacklogMd, ParagraphsJoinAndAreNotSeparated) {
  EXPECT_EQ(md_texts("two\nlines"), (std::vector<std::string>{"two lines"}));
  EXPECT_EQ(md_texts("a\n\nb"), (std::vector<std::string>{"a", "b"}));
  // "one two" takes 7 of the 8 columns, and " three" would make it 13.
  EXPECT_EQ(md_texts("one two three", 8), (std::vector<std::string>{"one two", "three"}));
  // Calls flush directly: the double space collapses in the word wrap, the list is emptied, and a
  // second call on the empty list adds no line.
  std::vector<std::string> para{"x  y", "z"};
  std::vector<BLine> out;
  flush(para, out, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "x y z");
  EXPECT_TRUE(para.empty());
  flush(para, out, 10);
  EXPECT_EQ(out.size(), 1u);
}

TEST(BacklogMd, ItemsWrapAtTheirWidthWithTwiceTheIndentOnContinuations) {
  // "alpha beta gamma" is exactly 16 long and fills the first line. The next one is indented by 2
  // * 2 + 2 = 6 spaces.
  const auto got = md_texts("  - alpha beta gamma delta epsilon", 20);
  // The item width is max(8, 20 - 2 - 2) = 16.
  ASSERT_EQ(got, (std::vector<std::string>{"  \u2022 alpha beta gamma", "      delta epsilon"}));
  // At width 4 the room is 2 and is raised to 8: "a b c d" is 7 long, and adding " e" would make
  // 9.
  EXPECT_EQ(md_texts("- a b c d e f g h i j", 4), (std::vector<std::string>{"\u2022 a b c d", "  e f g h", "  i j"}));
  EXPECT_EQ(md_texts("* **x**\n+ y"), (std::vector<std::string>{"\u2022 x", "\u2022 y"}));
  EXPECT_EQ(md_texts("10. ten"), (std::vector<std::string>{"10. ten"}));
  EXPECT_EQ(md_texts("10."), (std::vector<std::string>{"10."}));
  EXPECT_EQ(md_texts("1.5 million"), (std::vector<std::string>{"1.5 million"}));
  // Text of spaces alone wraps to no pieces, so not even the bullet appears, while the empty text
  // of "- " below gives one empty piece and keeps it.
  EXPECT_TRUE(md_texts("-   ").empty());
  EXPECT_EQ(md_texts("- "), (std::vector<std::string>{"\u2022 "}));
  EXPECT_EQ(md_texts("\t- tab"), (std::vector<std::string>{" \u2022 tab"}));  // a tab counts as one space
}

TEST(BacklogMd, QuotesTablesAndCodeKeepTheirSpacing) {
  using L = std::vector<std::pair<std::string, BRole>>;
  EXPECT_EQ(md_render("> quoted"), (L{{"\u2502  quoted", BRole::Muted}}));
  EXPECT_EQ(md_render(">"), (L{{"\u2502 ", BRole::Muted}}));
  // A quote needs "> " at its start or a lone ">", so this line and the next one stay paragraph
  // text.
  EXPECT_EQ(md_texts(">> twice"), (std::vector<std::string>{">> twice"}));
  EXPECT_EQ(md_texts(">text"), (std::vector<std::string>{">text"}));
  EXPECT_EQ(md_render("| a | b |"), (L{{"| a | b |", BRole::Muted}}));
  // Neither fence line is shown, the word after the opening one is ignored, and the blank line
  // inside the code is kept as an empty muted line.
  EXPECT_EQ(md_render("text\n```sh\n    indented code\n\n  ```\nafter"),
            (L{{"text", BRole::Plain}, {"    indented code", BRole::Muted}, {"", BRole::Muted}, {"after", BRole::Plain}}));
  // An unclosed fence makes the rest code, wrapped without collapsing its spaces.
  EXPECT_EQ(md_render("```\n# not a heading\nab  cd", 4),
            (L{{"# ", BRole::Muted}, {"not ", BRole::Muted}, {"a ", BRole::Muted}, {"head", BRole::Muted},
               {"ing", BRole::Muted}, {"ab  ", BRole::Muted}, {"cd", BRole::Muted}}));
}

TEST(BacklogMd, EmptyTextsGiveNoLines) {
  EXPECT_TRUE(md_lines("", 40).empty());
  // Blank lines just flush a paragraph that is already empty, so they leave no lines of their own.
  EXPECT_TRUE(md_lines("\n  \n\t\n", 40).empty());
}

}  // namespace
}  // namespace jiv::client::node_detail::backlog_md
