// The task graph of a wide plan (front matter, the section and its fenced
// block, tasks, surfaces, blockers and waves) and the plan's width.
#include "backlog/advance_join/plan_graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::advance_join {
namespace {

namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using S = std::set<std::string>;
using Waves = std::vector<std::vector<std::string>>;
using Bands = std::vector<std::string>;

// The text opens with "# Plan", so it has no front matter until a case puts some before it.
std::string strategy(const std::string& yaml) { return "# Plan\n\n## Execution Strategy\n\n```yaml\n" + yaml + "```\n"; }

// The three waves carry no band, a valid one in mixed case and an unknown word. "Medium" is
// lowered and kept in each case, while the other two take the front matter's band if it has one. A
// number is not a band, and an unclosed block is ignored without a fault.
TEST(PlanGraph, DifficultyBandsFromWavesAndFrontMatter) {
  const std::string waves = "tasks:\n  - id: a\n  - id: b\n  - id: c\nwaves:\n"
                            "  - tasks: [a]\n  - tasks: [b]\n    difficulty: Medium\n  - tasks: [c]\n    difficulty: huge\n";
  const struct {
    const char* name;
    std::string doc;
    Bands want;
  } cases[] = {
      {"no front matter, no bands", strategy(waves), {"", "medium", ""}},
      {"front matter High fills the others", "---\ndifficulty: High\n---\n" + strategy(waves), {"high", "medium", "high"}},
      {"a front-matter word that is no band", "---\ndifficulty: extreme\n---\n" + strategy(waves), {"", "medium", ""}},
      {"a non-text front-matter difficulty", "---\ndifficulty: 3\n---\n" + strategy(waves), {"", "medium", ""}},
      {"no closing line: no front matter at all", "---\ndifficulty: high\n" + strategy(waves), {"", "medium", ""}},
  };
  for (const auto& c : cases) {
    auto g = plan_graph_text(c.doc);
    ASSERT_TRUE(g) << c.name << ": " << g.error();
    EXPECT_EQ(g->difficulties, c.want) << c.name;
    EXPECT_EQ(g->waves, (Waves{{"a"}, {"b"}, {"c"}})) << c.name;
  }
}

// Pins where the section starts and ends and which fence counts. In the first case the broken YAML
// after the second heading is never parsed. "### aside" stays in the section, where YAML reads it
// as a comment. In the front matter case the heading is a YAML comment too, so the block parses,
// and the section then starts inside it. With four dashes the front matter is the single character
// "-", a list and not a mapping, so it gives no difficulty.
TEST(PlanGraph, TheSectionAndItsFencedBlock) {
  const struct {
    const char* name;
    std::string doc;
    Waves want;
  } cases[] = {
      {"the section ends at the second heading",
       "## Execution Strategy\ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n## Execution Strategy\nnot: [yaml\n", {{"a"}}},
      {"a third-level heading stays inside",
       "  ## Execution Strategy  \r\ntasks:\r\n  - id: a\r\n### aside\r\nwaves:\r\n  - tasks: [a]\r\n", {{"a"}}},
      {"only the first fence, its word in capitals",
       "## Execution Strategy\nwords\n```YML\ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n```\n```yaml\ntasks: 7\n```\n",
       {{"a"}}},
      {"blank lines after the fence word",
       "## Execution Strategy\n```yaml  \n\n  \ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n```\n", {{"a"}}},
      {"the search runs over the front matter too",
       "---\nx: 1\n## Execution Strategy\n---\ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n", {{"a"}}},
      {"a four-dash first line still opens front matter",
       "----\n---\n## Execution Strategy\ntasks:\n  - id: a\nwaves:\n  - tasks: [a]\n", {{"a"}}},
  };
  for (const auto& c : cases) {
    auto g = plan_graph_text(c.doc);
    ASSERT_TRUE(g) << c.name << ": " << g.error();
    EXPECT_EQ(g->waves, c.want) << c.name;
  }
  // A fence line with more after its word is no fence; the whole section,
  // fence lines and all, is then the block, and not YAML.
  auto g = plan_graph_text("## Execution Strategy\n```yaml extra\ntasks:\n  - id: a\n```\n");
  ASSERT_FALSE(g);
  // The prefix shows that the section's block was refused, not the front matter, whose faults
  // carry no prefix.
  EXPECT_EQ(g.error().rfind("Execution Strategy YAML: ", 0), 0u) << g.error();
}

TEST(PlanGraph, TasksSurfacesBlockersAndWaveMembers) {
  // The number 7 becomes the id "7", but a blocker must be text, hence the quotes around '7' in
  // the list of y. The task "lone" is in no wave and is still accepted, and the repeated 7 in the
  // first wave is kept, since only width refuses repeats.
  auto g = plan_graph_text(strategy("tasks:\n  - id: 7\n    surface: [' src/a.cc', src/a.cc, b]\n"
                                    "  - id: x\n    blocked_by: ~\n  - id: y\n    blocked_by: ['7', x]\n  - id: lone\n"
                                    "waves:\n  - tasks: [7, x, 7]\n  - tasks: []\n    difficulty: low\n"));
  ASSERT_TRUE(g) << g.error();
  // The leading space survives, so the two spellings of src/a.cc stay separate surfaces.
  EXPECT_EQ(g->surfaces, (std::map<std::string, S>{{"7", {" src/a.cc", "src/a.cc", "b"}}, {"x", {}}, {"y", {}}, {"lone", {}}}));
  // x has an entry because its key is present with a null value; "7" and "lone" lack the key and
  // have none.
  EXPECT_EQ(g->blocked_by, (std::map<std::string, S>{{"x", {}}, {"y", {"7", "x"}}}));
  EXPECT_EQ(g->waves, (Waves{{"7", "x", "7"}, {}}));
  EXPECT_EQ(g->difficulties, (Bands{"", "low"}));

  // Tasks given as a mapping are passed over without a fault of their own, so the error only
  // appears when the wave looks up a.
  auto mapping = plan_graph_text(strategy("tasks:\n  a: {id: a}\nwaves:\n  - tasks: [a]\n"));
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error(), "wave references unknown task a");
  // A valid document with neither tasks nor waves gives an empty graph, not an error.
  auto none = plan_graph_text(strategy("other: 1\n"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, PlanGraph{});
}

// Front matter is read before the section, so the empty block fails first even though the strategy
// after it is valid. A bare "*" asks only for some message, as its prefix is empty.
TEST(PlanGraph, EachFaultIsItsMessage) {
  const struct {
    const char* name;
    std::string doc;
    std::string want;  // the whole message, or its start when it ends in "*"
  } cases[] = {
      {"an empty file", "", "Execution Strategy YAML: *"},
      {"no heading", "# Plan\n", "Execution Strategy YAML: *"},
      {"comments alone", "## Execution Strategy\n# just words\n\n", "Execution Strategy YAML: *"},
      {"empty front matter", "---\n---\n" + strategy("tasks: []\n"), "*"},
      {"no id", strategy("tasks:\n  - surface: [a]\n"), "task has no id"},
      {"an empty id", strategy("tasks:\n  - id: ''\n"), "task has no id"},
      {"a surface as one text", strategy("tasks:\n  - id: a\n    surface: src/a.cc\n"), "task surface/blockers must be a list"},
      {"a blank surface", strategy("tasks:\n  - id: a\n    surface: ['  ']\n"),
       "task surface/blockers must contain nonempty strings"},
      {"a number blocker", strategy("tasks:\n  - id: a\n    blocked_by: [3]\n"),
       "task surface/blockers must contain nonempty strings"},
      {"blockers as a mapping", strategy("tasks:\n  - id: a\n    blocked_by: {b: 1}\n"), "task surface/blockers must be a list"},
      {"a duplicate task", strategy("tasks:\n  - id: a\n  - id: a\n"), "duplicate task a"},
      {"a wave without tasks", strategy("tasks:\n  - id: a\nwaves:\n  - difficulty: high\n"), "wave tasks must be a list"},
      {"an unknown member", strategy("tasks:\n  - id: a\nwaves:\n  - tasks: [a, b]\n"), "wave references unknown task b"},
      {"a key that is a list", strategy("? [a, b]\n: 1\n"), "Execution Strategy YAML: *"},
  };
  for (const auto& c : cases) {
    auto g = plan_graph_text(c.doc);
    ASSERT_FALSE(g) << c.name;
    EXPECT_FALSE(g.error().empty()) << c.name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the wanted text.
    if (c.want.back() == '*')
      EXPECT_EQ(g.error().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << g.error();
    else
      EXPECT_EQ(g.error(), c.want) << c.name;
  }
}

TEST(PlanGraph, ReadsTheFileAsARegularFileOnly) {
  t::write_file(t::tree() / "plan.md", strategy("tasks:\n  - id: a\nwaves:\n  - tasks: [a]\n"));
  auto g = plan_graph(t::tree() / "plan.md");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->waves, (Waves{{"a"}}));
  // A missing file and a directory must both fail, with the path named in the message.
  for (const auto& p : {t::tree() / "missing.md", t::tree()}) {
    auto bad = plan_graph(p);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find(p.string()), std::string::npos) << bad.error();
  }
}

// Text comes back without quotes and other values as JSON without spaces, so the ids 3 and "3"
// name the same task. Null gives "", which the reader refuses as a missing id.
TEST(Scalar, TextsOfValues) {
  EXPECT_EQ(scalar(Json(nullptr)), "");
  EXPECT_EQ(scalar(Json("a b")), "a b");
  EXPECT_EQ(scalar(Json(3)), "3");
  EXPECT_EQ(scalar(Json(true)), "true");
  EXPECT_EQ(scalar(Json::array({1, "x"})), "[1,\"x\"]");
}

// Builds a graph directly, without YAML. Wave members not listed in surfaces get an empty entry,
// while try_emplace leaves the given ones alone.
PlanGraph graph(Waves waves, std::map<std::string, S> surfaces, std::map<std::string, S> blocked = {}) {
  PlanGraph g;
  g.surfaces = std::move(surfaces);
  for (const auto& w : waves)
    for (const auto& id : w) g.surfaces.try_emplace(id);
  // This needs the wave count, so it must come before waves is moved from.
  g.difficulties.assign(waves.size(), "");
  g.waves = std::move(waves);
  g.blocked_by = std::move(blocked);
  return g;
}

// Each want is the largest layer. With x.cc and ./x.cc, b waits for a, so the layers are {a, c}
// and {b}, giving 2. The two docs/ files share a root and run one after the other, giving 1. The
// task u has no surfaces and follows a and b. An empty blocker list frees c from the wave before,
// so it runs beside a. An empty wave passes no blockers on, so a and b start together.
TEST(Width, LayersUnderBlockersWavesAndSharedSurfaces) {
  const struct {
    const char* name;
    PlanGraph g;
    std::uint64_t want;
  } cases[] = {
      {"no waves", graph({}, {{"a", {"x"}}}), 0},
      {"three disjoint tasks", graph({{"a", "b", "c"}}, {{"a", {"a.cc"}}, {"b", {"b.cc"}}, {"c", {"c.cc"}}}), 3},
      {"a second wave waits for the first",
       graph({{"a", "b", "c"}, {"d", "e"}}, {{"a", {"a.cc"}}, {"b", {"b.cc"}}, {"c", {"c.cc"}}, {"d", {"d"}}, {"e", {"e"}}}),
       3},
      {"two touch one file", graph({{"a", "b", "c"}}, {{"a", {"x.cc"}}, {"b", {"./x.cc"}}, {"c", {"c.cc"}}}), 2},
      {"two files under docs/", graph({{"a", "b"}}, {{"a", {"docs/a.md"}}, {"b", {"docs/b.md"}}}), 1},
      {"a task without surfaces comes last", graph({{"a", "b", "u"}}, {{"a", {"a.cc"}}, {"b", {"b.cc"}}}), 2},
      {"no surfaces at all", graph({{"a", "b", "c"}}, {}), 3},
      {"an empty blocker list starts at once",
       graph({{"a"}, {"b", "c"}}, {{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}}, {{"c", {}}}), 2},
      {"after an empty wave no implicit blockers", graph({{"a"}, {}, {"b"}}, {{"a", {"a"}}, {"b", {"b"}}}), 2},
  };
  for (const auto& c : cases) {
    auto w = width(c.g);
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_EQ(*w, c.want) << c.name;
  }
}

// The blocker z is a known task but in no wave, so it is never done. Against the wave order, a
// names b while b waits for a through the waves, which closes a cycle. The seven stuck tasks are
// listed from g to a, yet the message names a to e, as ids are sorted before the cut at five. A
// repeat inside one wave gives the same message as one across two.
TEST(Width, UnsolvableAndRepeatedTasks) {
  const struct {
    const char* name;
    PlanGraph g;
    std::string want;
  } cases[] = {
      {"a task blocks itself", graph({{"a"}}, {}, {{"a", {"a"}}}),
       "task graph is unsolvable (cycle or unknown blocker): a"},
      {"two block each other", graph({{"a", "b"}}, {}, {{"a", {"b"}}, {"b", {"a"}}}),
       "task graph is unsolvable (cycle or unknown blocker): a, b"},
      {"a blocker no wave names", graph({{"a"}}, {{"z", {}}}, {{"a", {"z"}}}),
       "task graph is unsolvable (cycle or unknown blocker): a"},
      {"against the wave order", graph({{"a"}, {"b"}}, {{"a", {"a"}}, {"b", {"b"}}}, {{"a", {"b"}}}),
       "task graph is unsolvable (cycle or unknown blocker): a, b"},
      {"seven stuck, five named", graph({{"g", "f", "e", "d", "c", "b", "a"}}, {}, {{"a", {"q"}}, {"b", {"q"}}, {"c", {"q"}},
                                                                               {"d", {"q"}}, {"e", {"q"}}, {"f", {"q"}},
                                                                               {"g", {"q"}}}),
       "task graph is unsolvable (cycle or unknown blocker): a, b, c, d, e"},
      {"twice in two waves", graph({{"a"}, {"a"}}, {}), "task a occurs in several waves"},
      {"twice in one wave", graph({{"b", "b"}}, {}), "task b occurs in several waves"},
  };
  for (const auto& c : cases) {
    auto w = width(c.g);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace jiv::backlog::advance_join
