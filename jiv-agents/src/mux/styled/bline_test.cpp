/*
 * Checks the styled line operations by building small lines with `of`, `plain` or `in`, applying
 * an operation and comparing text, roles, selection and base. Wide characters and a combining mark
 * appear in the inputs because bytes, characters and columns differ there. The last test covers
 * the shared word wrap, which drops white space at breaks where `BLine::wrap` keeps it.
 */
#include "mux/styled/bline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::client::backlog_style {
namespace {

using R = BRole;

std::vector<std::string> texts_of(const std::vector<BLine>& ls) {
  std::vector<std::string> out;
  for (const BLine& l : ls) out.push_back(l.text);
  return out;
}

// Roles count characters, not bytes: "界-" is four bytes but adds two `Link` entries, and the empty
// segment adds none. The width is 1 + 1 + 2 + 1 = 5 because 界 takes two columns.
TEST(BLine, OfGivesEveryCharacterItsSegmentsRoleAndPlainIsBare) {
  const BLine l = BLine::of({{"ab", R::Strong}, {"界-", R::Link}, {"", R::Muted}});
  EXPECT_EQ(l.text, "ab界-");
  EXPECT_EQ(l.roles, (std::vector<R>{R::Strong, R::Strong, R::Link, R::Link}));
  EXPECT_FALSE(l.selected);
  EXPECT_EQ(l.base, R::Plain);
  const BLine p = BLine::plain("x");
  EXPECT_TRUE(p.roles.empty());
  EXPECT_EQ(p.base, R::Plain);
  EXPECT_EQ(p.role_at(0), R::Plain);
  EXPECT_EQ(l.width(), 5u);
}

TEST(BLine, WrapBreaksAfterTheLastSpaceOrBeforeTheOverflow) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"ab cd ef", 5, {"ab ", "cd ef"}},  // the break space stays on the earlier piece
           {"abcd efgh", 4, {"abcd", " ", "efgh"}},  // the overflowing space is no break of its piece
           {"abcdefgh", 3, {"abc", "def", "gh"}},
           {"界", 1, {"界"}},  // a wide first character is always taken
           {"a界", 1, {"a", "界"}},
           {"ab", 0, {"a", "b"}},  // width 0 is 1
           {"e\u0301e\u0301", 2, {"e\u0301", "e\u0301"}},  // a combining mark counts one column
       }) {
    // For "ab cd ef" at 5, the second space brings the total to 6, so the cut goes back to just
    // after the first space. The count restarts at 2 for "cd", and " ef" then fills the piece to
    // exactly 5.
    const std::vector<BLine> got = BLine::plain(c.text).wrap(c.width);
    EXPECT_EQ(texts_of(got), c.want) << c.text << " at " << c.width;
  }
}

TEST(BLine, WrapOfAFittingLineIsTheLineItself) {
  BLine l = BLine::in(R::Muted, "abcd");
  l.selected = true;
  l.roles = {R::Link};
  const auto got = l.wrap(4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], l);
}

// Pieces start at characters 0, 2, 4 and 6. The second finds only one of the three roles left, and
// the last two start past them all, so their characters fall back to the base.
TEST(BLine, WrapCutsTheRolesAndKeepsSelectionAndBase) {
  BLine l = BLine::in(R::Muted, "abcdefgh");
  l.roles = {R::Link, R::Link, R::Strong};
  l.selected = true;
  const auto got = l.wrap(2);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].roles, (std::vector<R>{R::Link, R::Link}));
  EXPECT_EQ(got[1].roles, (std::vector<R>{R::Strong}));
  EXPECT_EQ(got[1].role_at(1), R::Muted);
  EXPECT_TRUE(got[2].roles.empty());
  EXPECT_TRUE(got[3].roles.empty());
  for (const BLine& p : got) {
    EXPECT_TRUE(p.selected);
    EXPECT_EQ(p.base, R::Muted);
  }
}

TEST(BLine, TruncKeepsWhatFitsWithoutAnEllipsis) {
  // One 界 uses two of the three columns and the next would need a fourth, so a column stays unused
  // rather than a character being split.
  EXPECT_EQ(BLine::plain("界界").trunc(3).text, "界");
  EXPECT_EQ(BLine::plain("界界").trunc(1).text, "");
  EXPECT_EQ(BLine::plain("abc").trunc(5).text, "abc");
  BLine l = BLine::of({{"ab", R::Link}, {"cd", R::Strong}});
  l.selected = true;
  const BLine t = l.trunc(3);
  EXPECT_EQ(t.text, "abc");
  EXPECT_EQ(t.roles, (std::vector<R>{R::Link, R::Link, R::Strong}));
  EXPECT_TRUE(t.selected);
}

TEST(BLine, PadAddsSpacesInTheBaseRoleAndNeverShortens) {
  BLine l = BLine::in(R::Muted, "abc");
  l.roles = {R::Link, R::Link, R::Link};
  const BLine p = l.pad_to(6);
  EXPECT_EQ(p.text, "abc   ");
  EXPECT_EQ(p.roles, (std::vector<R>{R::Link, R::Link, R::Link, R::Muted, R::Muted, R::Muted}));
  // Five wide characters already take ten columns, so padding to 6 returns an equal line.
  EXPECT_EQ(BLine::plain("界界界界界").pad_to(6), BLine::plain("界界界界界"));
}

TEST(BLine, PushLineKeepsEachAppendedCharactersRole) {
  BLine l;
  l.push_line(BLine::in(R::Strong, "ab"));
  // The pushed line has no role entries, only a base. The push must write that base out per
  // character, since the receiver's own base is `Plain`.
  EXPECT_EQ(l.roles, (std::vector<R>{R::Strong, R::Strong}));
  l.push_line(BLine::of({{"c", R::Link}}));
  EXPECT_EQ(l.text, "abc");
  EXPECT_EQ(l.roles, (std::vector<R>{R::Strong, R::Strong, R::Link}));
  EXPECT_EQ(l.base, R::Plain);
  // A line whose roles are only a prefix keeps its own characters in its base.
  BLine m = BLine::in(R::Muted, "xy");
  // One role for two characters: y needs a `Muted` entry before z is added, or z's `Link` would
  // land on y.
  m.roles = {R::Accent};
  m.push_line(BLine::of({{"z", R::Link}}));
  EXPECT_EQ(m.roles, (std::vector<R>{R::Accent, R::Muted, R::Link}));
}

TEST(NodeDetailWrapLine, CollapsesWhiteSpaceAndBreaksLongWords) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"hello   world", 8, {"hello", "world"}},
           {"hello   world", 11, {"hello world"}},
           {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
           {"界", 1, {"界"}},
           {"ab", 0, {"a", "b"}},
           {"", 4, {""}},
           {"  \t ", 4, {}},
       }) {
    // Results are appended to `out`, so each case starts with a fresh vector. Empty text gives one
    // empty line, while text of white space alone gives none.
    std::vector<std::string> out;
    node_detail::wrap_line(c.text, c.width, out);
    EXPECT_EQ(out, c.want) << c.text << " at " << c.width;
  }
}

}  // namespace
}  // namespace jiv::client::backlog_style
