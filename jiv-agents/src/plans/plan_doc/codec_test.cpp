/*
 * Feeds small documents to `parse_frontmatter` and compares the fields, the body or the error text
 * with exact expectations. The value tests go through `one`, which adds the fences and picks out a
 * single key, while the tests of order, fences and errors build whole documents themselves. The
 * tests share no state, and each table prints its own input on a mismatch, so a failing row can be
 * told from its neighbours.
 */
#include "plans/plan_doc/codec.h"

#include <gtest/gtest.h>

namespace jiv::plan_doc::codec {
namespace {

// A failed parse or an absent key yields a marker scalar as well as a failed expectation, so the
// caller's comparison also fails with something readable and the rest of the table still runs.
Value one(const std::string& frontmatter, const std::string& key = "k") {
  auto p = parse_frontmatter("---\n" + frontmatter + "\n---\nbody\n");
  EXPECT_TRUE(p) << frontmatter << ": " << (p ? "" : p.error());
  if (!p) return Scalar{"<error>"};
  const Value* v = p->fields.find(key);
  EXPECT_NE(v, nullptr) << frontmatter;
  return v ? *v : Scalar{"<absent>"};
}

// The rows pin the borders between the kinds. In double quotes `\"` and `\\` are unescaped but
// `\n` stays two characters; in an inline list only double quotes protect a comma, so `'p, q'`
// splits in two. One line under a key that is neither an item nor a comment turns the whole value
// into a block text, which keeps its inner comments and loses its trailing blank lines.
TEST(PlanFrontmatter, TheFourKindsOfValue) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"k: 3", Scalar{"3"}},
      {"k:   spaced out  ", Scalar{"spaced out"}},
      {"k: 'it''s'", Scalar{"it's"}},
      {R"(k: "a \"q\" \\ \n")", Scalar{R"(a "q" \ \n)"}},
      {"k: '", Scalar{"'"}},
      {"k: [a, b , ,c]", InlineList{{"a", "b", "c"}}},
      {"k: []", InlineList{}},
      {R"(k: ["x, y", 'p, q'])", InlineList{{"x, y", "'p", "q'"}}},
      {"k: [open", InlineList{{"[open"}}},
      {"k:\n  - one\n  # aside\n\n- 'two'", BlockList{{"one", "two"}}},
      {"k:\n  - one\n  run it\n\n  # kept\n  \n", Block{"  - one\n  run it\n\n  # kept"}},
      {"k:\n\n  # only a comment", Scalar{""}},
      {"k:", Scalar{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.text), c.want) << c.text;
}

TEST(PlanFrontmatter, OrderRepeatsCommentsAndTheBlockEnd) {
  // `a` comes twice: the later value 4 lands in the first one's place, so three pairs remain in
  // the order a, b, c. The comment yields no field but stays in the raw `frontmatter`.
  auto p = parse_frontmatter("---\na: 1\nb:\n  - x\nc: 3\na: 4\n# note\n---\nthe body\n");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->fields.pairs.size(), 3u);
  EXPECT_EQ(p->fields.pairs[0].first, "a");
  EXPECT_EQ(p->fields.pairs[0].second, Value(Scalar{"4"}));
  EXPECT_EQ(p->fields.pairs[1].second, Value(BlockList{{"x"}}));
  EXPECT_EQ(p->fields.pairs[2].first, "c");
  EXPECT_EQ(p->body, "the body\n");
  EXPECT_EQ(p->frontmatter, "a: 1\nb:\n  - x\nc: 3\na: 4\n# note");
}

// A fence with a fourth dash, a carriage return or a leading space does not count, and the whole
// text comes back as the body. Two adjacent fences are no front matter either, yet one blank line
// between them is enough: that body is just "rest".
TEST(PlanFrontmatter, FencesAreExact) {
  struct Case {
    const char* doc;
    bool fields;  // the document has front matter with the key k
    const char* body;
  } cases[] = {
      {"---\nk: v\n---\nrest", true, "rest"},
      {"---\nk: v\n---", true, ""},
      {"---\nk: v\n----\nrest\n", false, "---\nk: v\n----\nrest\n"},
      {"---\nk: v\n---\r\nrest\n", false, "---\nk: v\n---\r\nrest\n"},
      {"---\r\nk: v\n---\nrest\n", false, "---\r\nk: v\n---\nrest\n"},
      {" ---\nk: v\n---\n", false, " ---\nk: v\n---\n"},
      {"---\nk: v\nno close\n", false, "---\nk: v\nno close\n"},
      {"---\n---\n", false, "---\n---\n"},
      {"---\n\n---\nrest", false, "rest"},
  };
  for (const auto& c : cases) {
    auto p = parse_frontmatter(c.doc);
    ASSERT_TRUE(p) << c.doc;
    EXPECT_EQ(p->fields.find("k") != nullptr, c.fields) << c.doc;
    EXPECT_EQ(p->body, c.body) << c.doc;
  }
}

// Line numbers count from the first line after the opening fence, blank and comment lines
// included. The "continuation of" part appears only when a key came before the bad line.
TEST(PlanFrontmatter, MalformedLines) {
  struct Case {
    const char* fm;
    const char* error;
  } cases[] = {
      {"a: 1\n  wrapped",
       "Malformed frontmatter at line 2 (continuation of 'a'): frontmatter scalars must be single-line - a wrapped "
       "or indented continuation line is not supported. Put the whole value on the key's own line. Offending line: "
       "'  wrapped'"},
      {"# c\n\twrapped",
       "Malformed frontmatter at line 2: frontmatter scalars must be single-line - a wrapped or indented "
       "continuation line is not supported. Put the whole value on the key's own line. Offending line: '\twrapped'"},
      {"a: 1\n\nno colon here ", "Malformed frontmatter at line 3: cannot parse 'no colon here '"},
  };
  for (const auto& c : cases) {
    auto p = parse_frontmatter(std::string("---\n") + c.fm + "\n---\n");
    ASSERT_FALSE(p) << c.fm;
    EXPECT_EQ(p.error(), c.error);
  }
}

}  // namespace
}  // namespace jiv::plan_doc::codec
