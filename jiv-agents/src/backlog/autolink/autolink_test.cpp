/*
 * These tests pin how a backlog node without a parent finds the epic it belongs under, and what is
 * reported about it. Small graphs are built from JSON literals, the node under test goes last, and
 * resolve's answer is checked by kind, target, reason and candidates. The scoring threshold, the
 * loop-tolerant ancestor walk and the receipt text are also tested on their own. Only the registry
 * test changes the process environment and writes shared state; the others work on local values.
 */
#include "backlog/autolink/autolink.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"

namespace jiv::backlog::autolink {
namespace {

using json_text::Json;

// The parse result is dereferenced unchecked, so a literal passed here must be valid JSON.
Json J(const char* text) { return *json_text::parse(text); }

// These rows supply the titles for the receipt test. The empty title of ab-e2 is deliberate, since
// a receipt must then fall back to the id.
std::vector<Json> rows() {
  return {J(R"({"id":"ab-e1","type":"epic","title":"Fleet health"})"), J(R"({"id":"ab-e2","type":"epic","title":""})"),
          J(R"({"id":"ab-n","type":"feature","title":"New"})")};
}

std::vector<Json> many(std::initializer_list<const char*> texts) {
  std::vector<Json> out;
  for (const char* t : texts) out.push_back(J(t));
  return out;
}

TEST(Autolink, ClearLeadThresholds) {
  struct Case {
    std::vector<double> scores;
    bool clear;
  };
  // The cases fit a minimum best score of 0.55 and a lead of at least 0.2 over the runner-up. 0.60
  // against 0.45 leads by only 0.15 and fails, while 0.8 against 0.55 leads by 0.25 and passes
  // whatever the third score is. A single candidate needs only the minimum, so 0.60 passes and
  // 0.54 does not. No candidates means no clear best.
  for (const Case& c : std::vector<Case>{
           {{0.60, 0.45}, false},
           {{0.60}, true},
           {{0.54}, false},
           {{0.55, 0.35}, true},
           // 0.60 - 0.40 is just under 0.2 in 64-bit floating point.
           {{0.60, 0.40}, false},
           {{0.8, 0.55, 0.1}, true},
           {{}, false},
       }) {
    // The scores go in as listed, best first; a new case should keep that descending order.
    std::vector<relatedness::Candidate> cs;
    for (double s : c.scores) cs.push_back({"ab-x", s, ""});
    EXPECT_EQ(clear_best(cs), c.clear) << ::testing::PrintToString(c.scores);
  }
}

TEST(Autolink, ResolveEdgeCases) {
  const auto graph = many({R"({"id":"ab-e1","type":"epic","title":"fleet health probe dashboard"})",
                           R"({"id":"ab-e9","type":"epic","title":"retired thing","status":"done"})"});
  // The node is appended to a fresh copy of the graph and resolved from there, so it is itself one
  // of the rows searched. The reference from back() holds because nothing is pushed after it.
  auto with = [&](const char* node) {
    auto all = graph;
    all.push_back(J(node));
    return resolve(all.back(), all, std::string());
  };
  struct Case {
    const char* node;
    std::string kind, reason;
    std::optional<std::string> target;
  };
  // Nearly all cases share the live epic's exact title, so the exempt rows show that type,
  // orphan_ok or an existing parent wins over a perfect match. The parent ab-x is not in the graph
  // and still exempts the node.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"ab-n","type":"bug","title":"fleet health probe dashboard"})", "exempt", "", std::nullopt},
           {R"({"id":"ab-n","type":"epic","title":"fleet health probe dashboard"})", "exempt", "", std::nullopt},
           {R"({"id":"ab-n","type":"task","orphan_ok":true,"title":"fleet health probe dashboard"})", "exempt", "",
            std::nullopt},
           {R"({"id":"ab-n","type":"task","parent":"ab-x","title":"fleet health probe dashboard"})", "exempt",
            "parent already set", std::nullopt},
           {R"({"id":"ab-n","type":"feature","title":"fleet health probe dashboard"})", "linked", "", "ab-e1"},
           {R"({"id":"ab-n","type":"feature","title":"unrelated words only"})", "orphan", "", std::nullopt},
       }) {
    Resolution r = with(c.node);
    EXPECT_EQ(r.kind, c.kind) << c.node;
    // A linked node takes its reason from the winning candidate, so the table leaves it blank and
    // the check further down compares the two.
    if (c.kind != "linked") {
      EXPECT_EQ(r.reason, c.reason) << c.node;
    }
    EXPECT_EQ(r.target, c.target) << c.node;
    if (c.kind == "linked") {
      EXPECT_GE(r.score, 0.55);
      EXPECT_EQ(r.reason, r.candidates[0].reason);
    }
  }
  // Only retired epics: none to hang under.
  auto retired = many({R"({"id":"ab-e9","type":"epic","title":"fleet health","status":"superseded"})",
                       R"({"id":"ab-n","type":"task","title":"fleet health"})"});
  Resolution none = resolve(retired.back(), retired, std::string());
  EXPECT_EQ(none.kind, "exempt");
  EXPECT_EQ(none.reason, "no epics in graph");
  EXPECT_TRUE(receipt_lines(none, "ab-n", retired).empty());
}

TEST(Autolink, TeamScope) {
  // Two epics alike to the node: candidates, none clear.
  auto graph = many({R"({"id":"ab-e1","type":"epic","title":"fleet health probe"})",
                     R"({"id":"ab-e2","type":"epic","title":"fleet health probe"})",
                     R"({"id":"ab-t","type":"task","title":"not an epic"})",
                     R"({"id":"ab-n","type":"feature","title":"fleet health probe"})"});
  const Json& node = graph.back();
  struct Case {
    std::string scope, kind;
  };
  // Blanks and a trailing comma around a single epic id are tolerated. A scope naming two epics, a
  // task, an unknown id or nothing gives no team link, and the resolution falls back to scoring.
  for (const Case& c : std::vector<Case>{
           {" ab-e2 ", "team"},
           {"ab-e2,", "team"},
           {"ab-e1, ab-e2", "suggest"},
           {"ab-t", "suggest"},
           {"ab-nope", "suggest"},
           {"", "suggest"},
       }) {
    Resolution r = resolve(node, graph, c.scope);
    EXPECT_EQ(r.kind, c.kind) << c.scope;
    // A team link skips the candidate list altogether. Otherwise both equally scored epics stay
    // listed, because neither leads the other.
    if (c.kind == "team") {
      EXPECT_EQ(r.target, "ab-e2");
      EXPECT_EQ(r.reason, "filing session team scope");
      EXPECT_TRUE(r.candidates.empty());
    } else {
      EXPECT_EQ(r.candidates.size(), 2u) << c.scope;
    }
  }
  // A team epic under the node itself would close a loop: no team link, and with
  // no candidate the node is an orphan.
  auto loop = many({R"({"id":"ab-e1","type":"epic","title":"alpha","parent":"ab-n"})",
                    R"({"id":"ab-n","type":"feature","title":"zulu"})"});
  EXPECT_EQ(resolve(loop.back(), loop, std::string("ab-e1")).kind, "orphan");
  // Reading the scope still yields ab-e1 here, which shows that the loop is rejected in resolve
  // and not while the scope is parsed.
  EXPECT_EQ(team_epic_from_scope("ab-e1", loop), "ab-e1");
}

TEST(Autolink, TheCallersRegistryRowGivesTheScope) {
  // The other identity variables are unset so that a value inherited from the surrounding session
  // cannot decide who the caller is.
  testing::EnvScope env({{"CLAUDE_CODE_SESSION_ID", "sess-lead"}, {"JIV_AGENT_SELF", std::nullopt},
                         {"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt},
                         {"CODEX_THREAD_ID", std::nullopt}});
  // Checked before the registry is written: a session id with no matching row gives no scope.
  EXPECT_EQ(current_team_scope(), std::nullopt);
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    state::RegistryEntry e;
    e.name = "lead";
    e.cwd = testing::tree().string();
    e.harness = "claude";
    // This must equal CLAUDE_CODE_SESSION_ID above, as it ties the row to the calling session;
    // role_scope is then what comes back.
    e.harness_session_id = "sess-lead";
    e.role_level = 2;
    e.role_scope = "ab-e2";
    reg.agents.push_back(e);
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(current_team_scope(), "ab-e2");
  auto graph = many({R"({"id":"ab-e1","type":"epic","title":"fleet health probe"})",
                     R"({"id":"ab-e2","type":"epic","title":"fleet health probe"})",
                     R"({"id":"ab-n","type":"feature","title":"fleet health probe"})"});
  // With no scope argument, resolve takes it from the registry row. The two epics tie on title, so
  // only that scope can settle on ab-e2.
  Resolution r = resolve(graph.back(), graph);
  EXPECT_EQ(r.kind, "team");
  EXPECT_EQ(r.target, "ab-e2");
}

TEST(Autolink, OrphansAndEpicAncestorsStopOnLoops) {
  std::map<std::string, Json> by_id;
  // Two chains are set up: ab-m leads up to the epic ab-e, while ab-a and ab-b are each other's
  // parent and would trap a walk that does not remember where it has been.
  for (const char* t : {R"({"id":"ab-e","type":"epic"})", R"({"id":"ab-m","type":"task","parent":"ab-e"})",
                        R"({"id":"ab-a","type":"task","parent":"ab-b"})", R"({"id":"ab-b","type":"task","parent":"ab-a"})"}) {
    Json row = J(t);
    by_id[row["id"].get<std::string>()] = row;
  }
  struct Case {
    const char* row;
    bool ancestor, orphan;
  };
  // The first row reaches an epic through a task. A looping, unknown or non-text parent counts as
  // no epic ancestor. Only a boolean true in orphan_ok excuses a feature, so the text "yes" leaves
  // it an orphan, while deferred nodes and bugs are not orphans even without a parent.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"ab-x","type":"task","parent":"ab-m"})", true, false},
           {R"({"id":"ab-x","type":"feature","parent":"ab-a"})", false, true},
           {R"({"id":"ab-x","type":"feature","parent":"ab-gone"})", false, true},
           {R"({"id":"ab-x","type":"feature","parent":7})", false, true},
           {R"({"id":"ab-x","type":"feature","orphan_ok":true})", false, false},
           {R"({"id":"ab-x","type":"feature","orphan_ok":"yes"})", false, true},
           {R"({"id":"ab-x","type":"feature","status":"deferred"})", false, false},
           {R"({"id":"ab-x","type":"bug"})", false, false},
       }) {
    EXPECT_EQ(has_epic_ancestor(J(c.row), by_id), c.ancestor) << c.row;
    EXPECT_EQ(is_orphan(J(c.row), by_id), c.orphan) << c.row;
  }
}

TEST(Autolink, ReceiptLinesByKind) {
  struct Case {
    Resolution r;
    std::vector<std::string> lines;
  };
  // Each Resolution lists candidates, reason, target, kind and score in that order. Scores print
  // with two decimals, so 0.151 shows as 0.15, and ab-zz, which has no row, is shown by its id
  // just like the untitled ab-e2.
  const std::vector<Case> cases = {
      {{{}, "filing session team scope", "ab-e1", "team", 0},
       {"rollup: team-linked ab-n -> ab-e1 \"Fleet health\" (filing session team scope); undo: jiv backlog update "
        "ab-n --parent null"}},
      // A title that is empty shows the id instead; the score keeps two decimals.
      {{{{"ab-e2", 0.6049, "x"}}, "x", "ab-e2", "linked", 0.6049},
       {"rollup: auto-linked ab-n -> ab-e2 \"ab-e2\" (score 0.60); undo: jiv backlog update ab-n --parent null"}},
      {{{}, "", std::nullopt, "orphan", 0},
       {"rollup: no mission edge (orphan); mark deliberate with: jiv backlog update ab-n --orphan-ok \"<reason>\""}},
      {{{{"ab-e1", 0.4, ""}, {"ab-zz", 0.25, ""}, {"ab-e2", 0.151, ""}}, "", std::nullopt, "suggest", 0},
       {"rollup: no clear mission edge for ab-n; candidates:",
        "  0.40  ab-e1  \"Fleet health\"  -> jiv backlog update ab-n --parent ab-e1",
        "  0.25  ab-zz  \"ab-zz\"  -> jiv backlog update ab-n --parent ab-zz",
        "  0.15  ab-e2  \"ab-e2\"  -> jiv backlog update ab-n --parent ab-e2"}},
      {{{}, "parent already set", std::nullopt, "exempt", 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_lines(c.r, "ab-n", rows()), c.lines) << c.r.kind;
}

}  // namespace
}  // namespace jiv::backlog::autolink
