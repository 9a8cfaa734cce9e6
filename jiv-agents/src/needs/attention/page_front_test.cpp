/*
 * Pins down how front matter is read, written and copied, and which page frames are accepted. The
 * reading and framing rules are tables of named cases run through read_front or parse_page, with
 * the case name streamed into each failure. The writing test goes through read_front and
 * write_front twice, so it also guards their agreement on key order and on texts that look like
 * nulls.
 */
#include "needs/attention/page_front.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace jiv::attention_file {
namespace {

// Iterating the loaded mapping yields keys in the order they were written, which is what lets the
// tests check order.
std::vector<std::string> top_keys(const std::string& yaml) {
  std::vector<std::string> out;
  for (const auto& kv : YAML::Load(yaml)) out.push_back(kv.first.Scalar());
  return out;
}

TEST(PageFrontRead, RefusalsAndDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // nullptr: reads
  };
  // Error texts are compared whole, positions included. In "question_id: [a]" the bracket is the
  // fourteenth character, hence column 14.
  const Case cases[] = {
      {"empty mapping", "{}", "missing field `question_id`"},
      {"only the id", "question_id: q-1", nullptr},
      {"title twice, even equal", "question_id: q-1\ntitle: a\ntitle: a", "duplicate field `title`"},
      {"an unknown key twice", "question_id: q-1\npriority: high\npriority: low", "duplicate entry with key \"priority\""},
      {"aliases as one text", "question_id: q-1\naliases: one", "invalid type: string, expected a sequence at line 2 column 10"},
      {"not a mapping", "- a\n- b", "invalid type: sequence, expected struct PageFront at line 1 column 1"},
      {"a list where a text goes", "question_id: [a]", "invalid type: sequence, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = read_front(c.yaml);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

// The same null spellings go to all three shapes: a text key keeps "~" or "null" as written, a
// list becomes empty and an optional becomes absent. Keys match by exact case, so "Title" lands
// among the extras and title stays empty.
TEST(PageFrontRead, ValuesAsWritten) {
  auto r = read_front(
      "question_id: q-1\nkind:\nstatus: ~\nnode: null\nTitle: capital\naliases:\nblocks: [n-1, n-2]\n"
      "answer: ~\nanswered_at: '2026-01-01T00:00:00Z'\nrecorded_by:\npriority: high\nzeta: [1, 2]\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "");
  EXPECT_EQ(r->status, "~");
  EXPECT_EQ(r->node, "null");
  EXPECT_EQ(r->title, "");
  EXPECT_TRUE(r->aliases.empty());
  EXPECT_EQ(r->blocks, (std::vector<std::string>{"n-1", "n-2"}));
  EXPECT_EQ(r->answer, std::nullopt);
  EXPECT_EQ(r->answered_at, std::optional<std::string>("2026-01-01T00:00:00Z"));
  EXPECT_EQ(r->recorded_by, std::nullopt);
  ASSERT_TRUE(r->extra->IsMap());
  EXPECT_EQ((*r->extra)["Title"].as<std::string>(), "capital");
}

TEST(PageFrontWrite, NamedKeysInOrderThenExtrasAndRoundTrip) {
  auto only_id = read_front("question_id: q-1");
  ASSERT_TRUE(only_id);
  std::string written = write_front(*only_id);
  // 20 keys are expected: the 23 named ones less the three optional ones, which are absent here.
  EXPECT_EQ(top_keys(written),
            (std::vector<std::string>{"question_id", "kind", "status", "title", "ask", "recommend", "aliases",
                                      "asked_at", "created", "updated", "project", "harness_session_id",
                                      "session_name", "harness", "model", "node", "blocks", "epic", "team", "lead"}));

  // The extra "zeta" comes first in the input yet must be written after the named keys. A quoted
  // "~" and a plain null both become ordinary text in the record.
  auto with_extras = read_front("zeta: 1\nquestion_id: q-1\npriority: high\nanswer: b\nkind: '~'\nstatus: null\n");
  ASSERT_TRUE(with_extras);
  written = write_front(*with_extras);
  auto keys = top_keys(written);
  // 20 text and list keys, plus "answer", plus two extras make 23, so the extras sit at indexes 21
  // and 22 in the order read.
  ASSERT_EQ(keys.size(), 23u);
  EXPECT_EQ(keys[20], "answer");
  EXPECT_EQ(keys[21], "zeta");
  EXPECT_EQ(keys[22], "priority");
  auto back = read_front(written);
  ASSERT_TRUE(back) << back.error() << "\n" << written;
  EXPECT_EQ(back->kind, "~");
  EXPECT_EQ(back->status, "null");
  EXPECT_EQ(back->answer, std::optional<std::string>("b"));
  // Writing what was read back must give the same text, so repeated rewrites of a page do not
  // drift.
  EXPECT_EQ(write_front(*back), written);
}

// Edits the copy's extras, both changing a key and adding one, and expects the original untouched;
// shared YAML nodes would fail both checks. The move must then carry the edited value along.
TEST(PageFrontCopy, ACopyOwnsItsExtraKeys) {
  auto r = read_front("question_id: q-1\npriority: high\n");
  ASSERT_TRUE(r);
  PageFront copy = *r;
  (*copy.extra)["priority"] = "low";
  (*copy.extra)["added"] = "x";
  EXPECT_EQ((*r->extra)["priority"].as<std::string>(), "high");
  EXPECT_FALSE((*r->extra)["added"]);
  PageFront moved = std::move(copy);
  EXPECT_EQ((*moved.extra)["priority"].as<std::string>(), "low");
}

TEST(PageRead, FrameRules) {
  struct Case {
    const char* name;
    std::string text;
    bool page;
    const char* body;
  };
  // In "two documents" the "..." line ends the first YAML document inside the frame, so the page
  // is refused although its id is present. The body cases show that exactly one final line feed is
  // dropped.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF---\nquestion_id: q-1\n---\nbody\n", true, "body"},
      {"blanks around the opener", "  ---  \nquestion_id: q-1\n---\n", true, ""},
      {"six hyphens open", "------\nquestion_id: q-1\n---\n", true, ""},
      {"heading ending in hyphens opens", "# title ---\nquestion_id: q-1\n---\n", true, ""},
      {"only a marker, no line feed", "---", false, ""},
      {"marker and nothing more", "---\n", false, ""},
      {"no closing line", "---\nquestion_id: q-1\n", false, ""},
      {"closed by blanks and hyphens", "---\nquestion_id: q-1\n  ---\nb", true, "b"},
      {"four hyphens do not close", "---\nquestion_id: q-1\n----\n", false, ""},
      {"carriage returns", "---\r\nquestion_id: q-1\r\n---\r\na\r\nb\r\n", true, "a\nb"},
      {"two final line feeds", "---\nquestion_id: q-1\n---\na\n\n", true, "a\n"},
      {"blank id", "---\nquestion_id: '   '\n---\n", false, ""},
      {"no id", "---\nstatus: open\n---\n", false, ""},
      {"unknown key", "---\nquestion_id: q-1\npriority: high\n---\n", true, ""},
      {"two documents", "---\nquestion_id: q-1\n...\ntitle: t\n---\n", false, ""},
      {"syntax error", "---\nquestion_id: [\n---\n", false, ""},
  };
  for (const auto& c : cases) {
    auto p = parse_page(c.text);
    EXPECT_EQ(static_cast<bool>(p), c.page) << c.name;
    // The body is compared only where a page was both expected and returned; a wrong verdict is
    // already reported above.
    if (p && c.page) {
      EXPECT_EQ(p->body, c.body) << c.name;
    }
  }
  auto p = parse_page("---\nquestion_id: q-9\npriority: high\n---\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->front.question_id, "q-9");
  EXPECT_EQ((*p->front.extra)["priority"].as<std::string>(), "high");
}

}  // namespace
}  // namespace jiv::attention_file
