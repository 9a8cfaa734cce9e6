// The fold's scope compile (epics with everything below them, or projects
// through the project map) and the name list its reports use.
#include "board/fold/org_fold.h"

#include <gtest/gtest.h>

namespace jiv::org_fold {
namespace {

// Json::parse throws on malformed text, so a mistyped table literal fails the test instead of
// yielding fewer rows.
std::vector<Json> rows(const char* text) {
  std::vector<Json> out;
  for (const auto& r : Json::parse(text)) out.push_back(r);
  return out;
}

// Flattens either outcome into one string that a table can hold. A covered set without nodes shows
// as "", which cannot be mistaken for a failure, since that begins with "failure: ".
std::string shown(const Result<std::vector<std::string>, std::string>& r) {
  if (!r) return "failure: " + r.error();
  std::string out;
  for (const auto& id : *r) out += (out.empty() ? "" : ",") + id;
  return out;
}

using ProjectMap = Result<std::map<std::string, std::string>, std::string>;

TEST(OrgFold, CompileForced) {
  // The tree holds three traps. x and y are each other's parent, which would loop a careless walk.
  // e1 has two rows: the first makes it an epic, the second calls it a task below z. So e1 still
  // passes as an epic, and scope z reaches e1, then c1 and c2, then g.
  const char* tree =
      R"([{"id":"e1","type":"epic"},{"id":"c2","parent":"e1"},{"id":"c1","parent":"e1"},)"
      R"({"id":"g","parent":"c2","type":"task"},{"id":"e2","type":"epic"},{"id":"t","type":"task"},)"
      R"({"id":"x","parent":"y"},{"id":"y","parent":"x","type":"epic"},{"id":"e1","type":"task","parent":"z"},)"
      R"({"id":"z","type":"epic"}])";
  // a1 carries the raw project "al" and reaches "alpha" only through the map. n1 has no project
  // and one row has no id; neither may appear in a result.
  const char* projects = R"([{"id":"a1","project":"al"},{"id":"a2","project":"alpha"},{"id":"b1","project":"beta"},)"
                         R"({"id":"n1"},{"project":"alpha"},{"id":"a3","project":"alpha"}])";
  const ProjectMap map = std::map<std::string, std::string>{{"al", "alpha"}};
  // With this failed map a1 keeps its raw "al", so scope "alpha" shrinks from a1, a2, a3 to a2, a3
  // instead of failing.
  const ProjectMap no_map = Err(std::string("no work.workspaces in any candidate config.toml"));
  const struct {
    const char* name;
    const char* scope;
    const char* rows;
    const ProjectMap* projects;
    std::int64_t level;
    const char* shown;
  } cases[] = {
      {"entries trimmed, blanks dropped", " a1b2c3 , , ,x", projects, &map, 1, ""},
      {"a lone comma has no entry", ",", tree, &map, 2, "failure: a team needs a scope: name an epic or a project"},
      {"an empty scope at any level", "", projects, &map, 1,
       "failure: a team needs a scope: name an epic or a project"},
      {"epics and all below them, in byte order", "e1, e2", tree, &map, 2, "c1,c2,e1,e2,g"},
      {"a task is not an epic", "e1,t", tree, &map, 2, R"(failure: team scope "t" is not an epic in the graph)"},
      {"an absent epic", "nope", tree, &map, 2, R"(failure: team scope "nope" is not an epic in the graph)"},
      {"no rows: unknown, not absent", "e\t1", "[]", &map, 2,
       R"(failure: the graph read returned 0 nodes, so "e\t1" is unknown, not absent)"},
      {"a parent cycle ends, each node once", "y", tree, &map, 2, "x,y"},
      {"the first row of an id decides; every row's parent feeds the tree", "z", tree, &map, 2, "c1,c2,e1,g,z"},
      {"projects through the map", "alpha", projects, &map, 1, "a1,a2,a3"},
      {"a failed map matches raw projects only", "alpha", projects, &no_map, 3, "a2,a3"},
      {"no row without a project is in", "", projects, &map, 0,
       "failure: a team needs a scope: name an epic or a project"},
      {"an unmatched project is an empty set, not a failure", "gamma", projects, &map, 1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(compile_forced(c.scope, rows(c.rows), *c.projects, c.level)), c.shown) << c.name;
  // A scope entry's quoting escapes quotes, backslashes and controls.
  EXPECT_EQ(shown(compile_forced("a\"b\\c\x01", rows(tree), map, 2)),
            R"(failure: team scope "a\"b\\c\u{1}" is not an epic in the graph)");
  // The explicit length of 3 keeps the text after the NUL; built from the bare literal, the string
  // would end at "n".
  EXPECT_EQ(shown(compile_forced(std::string("n\0x", 3), rows(tree), map, 2)),
            R"(failure: team scope "n\u{0}x" is not an epic in the graph)");
}

// The cases sit on both sides of the cut: five ids are all named, six already drop one. Eight give
// five names and 8 - 5 = 3 more.
TEST(OrgFold, NamedIds) {
  const struct {
    std::vector<std::string> ids;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c", "d", "e"}, "a, b, c, d, e"},
      {{"a", "b", "c", "d", "e", "f"}, "a, b, c, d, e, +1 more"},
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a, b, c, d, e, +3 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(named_ids(c.ids), c.text);
}

// Escaping does not look for entities already present, so "&amp;" becomes "&amp;amp;" and escaping
// a text twice changes it twice. Bytes outside ASCII and the newline pass through unchanged.
TEST(OrgFold, EscapesTheFiveHtmlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"it's", "it&#x27;s"},
      {"<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
      {"plain \xc3\xa9 text\n", "plain \xc3\xa9 text\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace jiv::org_fold
