/*
 * Checks the plan codec from the quoting of a single value up to replacing a file on disk. The
 * `PlanWriter` tests stay in memory and mostly hold the round trip: what the serializer writes,
 * the parser must read back, with the few exceptions spelled out. The `PlanFile` tests work on
 * files under the test tree and hold that a refused write leaves the old plan as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testkit/test_env.h"
#include "plans/plan_doc/codec.h"

namespace jiv::plan_doc::codec {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(PlanWriter, BareIsAmbiguous) {
  // A colon or hash is ambiguous by position: "a:b" and "a#b" may stay bare, while "a: b", "a:"
  // and "a #b" may not. The no-break space (bytes c2 a0) counts as whitespace in that rule.
  // "true", "null" and "12" need no quotes because scalars are read back as text.
  const std::pair<const char*, bool> cases[] = {
      {"true", false}, {"-x", false},   {"a:b", false},   {"a#b", false},  {"null", false}, {"~", false},
      {"12", false},   {"", true},      {"- x", true},    {": x", true},   {"a: b", true},  {"a #b", true},
      {" a", true},    {"a ", true},    {"-", true},      {"?", true},     {"a:", true},    {"#x", true},
      {"'q", true},    {"[a", true},    {"|", true},      {"a\xc2\xa0#b", true}, {"a:\xc2\xa0", true},
      {"\xe2\x80\x83x", true},  // an em space is whitespace
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bare_is_ambiguous(text), want) << "'" << text << "'";
}

TEST(PlanWriter, ValuesAsWritten) {
  // Fields are written in the order they were inserted. Quotes and backslashes in the middle of a
  // scalar stay bare and unescaped, as in `title`, whereas a list item with a comma must be quoted
  // or it would split in two. Block text is copied with its own indentation.
  Fields f;
  f.insert("empty", Scalar{""});
  f.insert("title", Scalar{R"(say "hi" \ there)"});
  f.insert("flag", Scalar{"true"});
  f.insert("spaced", Scalar{" lead"});
  f.insert("urls", InlineList{{"a", "x, y", "[b]", "- z", "plain"}});
  f.insert("none", InlineList{});
  f.insert("steps", BlockList{{"one", "a: b"}});
  f.insert("nosteps", BlockList{});
  f.insert("notes", Block{"  free text\n  - more"});
  f.insert("emptyblock", Block{""});
  EXPECT_EQ(serialize_frontmatter(f),
            "empty: \"\"\n"
            "title: say \"hi\" \\ there\n"
            "flag: true\n"
            "spaced: \" lead\"\n"
            "urls: [a, \"x, y\", \"[b]\", \"- z\", plain]\n"
            "none: []\n"
            "steps:\n  - one\n  - \"a: b\"\n"
            "nosteps: []\n"
            "notes:\n  free text\n  - more\n"
            "emptyblock:");
  EXPECT_EQ(quote_item(R"(a"b\c)"), R"("a\"b\\c")");
  // Every value reads back as it was written (the empty block list as an empty inline list).
  auto back = parse_frontmatter(serialize_document(f, "body"));
  ASSERT_TRUE(back) << back.error();
  // Two kinds change on the way. An empty block list is written as `[]`, and an empty block as a
  // key with nothing after it, which the parser can only take for an empty scalar.
  for (const auto& [key, value] : f.pairs) {
    const Value* got = back->fields.find(key);
    ASSERT_NE(got, nullptr) << key;
    if (key == "nosteps")
      EXPECT_EQ(*got, Value(InlineList{}));
    else if (key == "emptyblock")
      EXPECT_EQ(*got, Value(Scalar{""}));
    else
      EXPECT_EQ(*got, value) << key;
  }
}

TEST(PlanWriter, UnchangedPlansRoundTripByteForByte) {
  // The long sample gathers what a rewrite could disturb: an alias status, a quoted title, a blank
  // line inside a block, a carriage return and a `---` line in the body. The first closing fence
  // ends the frontmatter, so later fences are plain body text.
  const char* docs[] = {
      "---\n\n---\nbody text\n",
      "---\nstatus: shipped\ntitle: \"a: b\"\nlinks: [a, \"x, y\"]\nsteps:\n  - one\n  - two\nnotes:\n  free\n\n  "
      "text\nempty: \"\"\n---\n# Heading\n\nbody \r\n with --- inside\n---\nmore\n",
      "---\nk: 'it''s'\n---\n",
  };
  for (const char* doc : docs) {
    auto p = parse_frontmatter(doc);
    ASSERT_TRUE(p) << p.error();
    // This sample cannot come back unchanged: the doubled apostrophe is read as one, and an
    // apostrophe inside a word does not call for quotes.
    if (std::string(doc).find("'it''s'") != std::string::npos) {
      // Apostrophe quoting is read but not written: the value comes back bare.
      EXPECT_EQ(serialize_document(p->fields, p->body), "---\nk: it's\n---\n");
      continue;
    }
    EXPECT_EQ(serialize_document(p->fields, p->body), doc);
  }
  // A closing fence at the very end gains its line feed.
  auto end = parse_frontmatter("---\nk: v\n---");
  ASSERT_TRUE(end);
  EXPECT_EQ(serialize_document(end->fields, end->body), "---\nk: v\n---\n");
}

TEST(PlanWriter, InlineListWithQuotedCommaAndEmptyPiece) {
  // The quoted comma does not split its item and the empty piece is dropped, so three items
  // remain. Writing them back therefore gives a shorter line than the one read.
  auto p = parse_frontmatter("---\nk: [a, \"b, c\", , d]\n---\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->fields.find("k"), Value(InlineList{{"a", "b, c", "d"}}));
  EXPECT_EQ(serialize_frontmatter(p->fields), "k: [a, \"b, c\", d]");
}

TEST(PlanWriter, FieldsRemoveAndContains) {
  Fields f;
  f.insert("a", Scalar{"1"});
  f.insert("b", Scalar{"2"});
  f.insert("c", Scalar{"3"});
  // Removing an absent key changes nothing and is no error.
  f.remove("zz");
  EXPECT_EQ(f.pairs.size(), 3u);
  // `insert` replaces the value of a key that is already there, so the duplicate has to go into
  // `pairs` directly. `remove` must then drop both entries, taking four pairs to two.
  f.pairs.emplace_back("b", Scalar{"dup"});  // a hand-built list may repeat a key
  f.remove("b");
  ASSERT_EQ(f.pairs.size(), 2u);
  EXPECT_EQ(f.pairs[0].first, "a");
  EXPECT_EQ(f.pairs[1].first, "c");
  EXPECT_TRUE(f.contains_key("c"));
  EXPECT_FALSE(f.contains_key("b"));
}

TEST(PlanFile, ResolvesGroupSuffixes) {
  fs::path plans = tree() / "plans";
  write_file(plans / "p.md", "x");
  write_file(plans / "#group-2", "x");
  EXPECT_EQ(resolve_plan_path(plans / "p.md#group-3"), plans / "p.md");
  EXPECT_EQ(resolve_plan_path(plans / "p.md"), plans / "p.md");
  // The suffix is cut when the shorter path exists. There is no q.md, so the whole name is kept.
  EXPECT_EQ(resolve_plan_path(plans / "q.md#group-3"), plans / "q.md#group-3");
  // A name that starts with the marker is never cut, even where the cut would exist.
  EXPECT_EQ(resolve_plan_path(plans / "#group-4"), plans / "#group-4");
  // The last marker is the one cut.
  write_file(plans / "r#group-1.md", "x");
  // Cutting at the first marker would give "r", which does not exist.
  EXPECT_EQ(resolve_plan_path(plans / "r#group-1.md#group-9"), plans / "r#group-1.md");
}

TEST(PlanFile, ReadErrors) {
  auto missing = read_plan_file(tree() / "none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadError::Kind::Missing);
  EXPECT_EQ(missing.error().message(), "Plan path does not exist: " + (tree() / "none.md").string());
  // A directory at the plan path is reported as a missing plan, not as a malformed one.
  fs::create_directories(tree() / "dir.md");
  EXPECT_EQ(read_plan_file(tree() / "dir.md").error().kind, ReadError::Kind::Missing);
  // `a` already has its value on its own line, so the indented line below it is an error rather
  // than more of the value.
  write_file(tree() / "bad.md", "---\na: 1\n  more\n---\n");
  auto bad = read_plan_file(tree() / "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReadError::Kind::Malformed);
  EXPECT_TRUE(bad.error().message().starts_with("Malformed frontmatter at line 2 (continuation of 'a')"));
}

TEST(PlanFile, WriteKeepsModeAndBody) {
  fs::path plan = tree() / "plans" / "p.md";
  write_file(plan, "---\nstatus: idea\n---\nbody\n");
  ::chmod(plan.c_str(), 0640);
  auto read = read_plan_file(plan);
  ASSERT_TRUE(read) << read.error().message();
  read->fields.insert("status", Scalar{"shipped"});
  ASSERT_TRUE(write_plan_file(plan, read->fields, read->body));
  EXPECT_EQ(read_file(plan), "---\nstatus: shipped\n---\nbody\n");
  // A temporary file swapped in for the plan would bring its own mode, so 0640 shows that the old
  // mode is carried over.
  EXPECT_EQ(jiv::testing::mode_of(plan), 0640u);
  // No temporary is left beside it, and a new plan's parents are made.
  EXPECT_EQ(jiv::testing::files_under(tree() / "plans").size(), 1u);
  ASSERT_TRUE(write_plan_file(tree() / "new" / "deeper" / "q.md", Fields{}, "b"));
  // Empty fields still give both fences with a blank line between them, a form the parser accepts.
  EXPECT_EQ(read_file(tree() / "new" / "deeper" / "q.md"), "---\n\n---\nb");
}

TEST(PlanFile, LineBreaksAreRefusedAndTheFileKept) {
  fs::path plan = tree() / "p.md";
  write_file(plan, "---\nstatus: idea\n---\nbody\n");
  struct Case {
    std::string key;
    Value value;
  };
  // A line break inside a value or key would add lines to the frontmatter and change how it
  // parses. Keys, list items and a lone carriage return are therefore checked too.
  const Case cases[] = {
      {"title", Scalar{"two\nlines"}},
      {"links", InlineList{{"ok", "b\rad"}}},
      {"steps", BlockList{{"x\ny"}}},
      {"odd\nkey", Scalar{"v"}},
  };
  for (const auto& c : cases) {
    Fields f;
    f.insert("status", Scalar{"done"});
    f.insert(c.key, c.value);
    auto w = write_plan_file(plan, f, "body\n");
    ASSERT_FALSE(w) << c.key;
    EXPECT_EQ(w.error(), "plan field " + c.key + " holds a line break; the plan was not written");
    // The valid `status` change is held back as well: one bad field refuses the whole write.
    EXPECT_EQ(read_file(plan), "---\nstatus: idea\n---\nbody\n");
  }
  // A block is the exception, because line breaks are part of its layout.
  Fields block;
  block.insert("notes", Block{"  a\n  b"});
  EXPECT_TRUE(write_plan_file(plan, block, "body\n"));
}

TEST(PlanFile, AtomicWriteFailsOnAFileWhereADirectoryIsNeeded) {
  // "flat" is a regular file, so no directory can be made there; the failure comes back as a
  // result.
  write_file(tree() / "flat", "x");
  auto w = atomic_write(tree() / "flat" / "p.md", "bytes");
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace jiv::plan_doc::codec
