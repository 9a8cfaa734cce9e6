/*
 * Tests the sweep from both ends: the rule that picks settled questions, run on journal text built
 * in memory, and the steps that touch disk, run under the test tree. The disk tests cover the
 * exact close rows written, an append that cannot succeed, and facts gathered from a real backlog
 * and journals. The two small builders make the question and close rows that the cases combine.
 */
#include "needs/inbox/question_sweep.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "needs/held/held.h"

namespace jiv::needs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// `data_rest` is spliced in after the id, inside `data`, so it must be empty or start with a
// comma.
std::string asked(const std::string& id, const std::string& data_rest) {
  return R"({"ts":"2026-03-01T10:00:00Z","type":"operator_question","data":{"question_id":")" + id + "\"" +
         data_rest + "}}";
}
std::string closed(const std::string& id) {
  return R"({"ts":"2026-03-01T10:00:00Z","type":"operator_question_closed","data":{"question_id":")" + id + "\"}}";
}

// Each case turns its text into rows with the event store's own reduction, so the rule sees the
// shape it gets in a real run. The map has one settling status of each kind and two that do not
// settle; n-gone is left out to cover an unknown node.
TEST(SettledQuestions, FollowTheNodeAndNeverAUserOnlyReason) {
  const std::map<std::string, std::string> statuses = {
      {"n-done", "done"}, {"n-sup", "superseded"}, {"n-rev", "in_review"}, {"n-def", "deferred"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> settled;
  };
  // Pairs of cases pin the order rules. When q-1 is asked with n-done and then again with n-rev it
  // stays open, and the reverse order settles it. A close row ahead of its question still closes
  // it, and q-b written before q-a comes back after it.
  const Case cases[] = {
      {"done node", asked("q-1", R"(,"node":"n-done")"), {"q-1"}},
      {"credential in any case stays", asked("q-1", R"(,"node":"n-done","why_user":"needs the CREDENTIAL rotated")"),
       {}},
      {"blocks a superseded node", asked("q-1", R"(,"blocks":["n-rev",7,"n-sup"])"), {"q-1"}},
      {"review and deferred are not settled", asked("q-1", R"(,"node":"n-rev","blocks":["n-def"])"), {}},
      {"a node the map lacks", asked("q-1", R"(,"node":"n-gone")"), {}},
      {"closed before it was asked", closed("q-1") + "\n" + asked("q-1", R"(,"node":"n-done")"), {}},
      {"the later row decides", asked("q-1", R"(,"node":"n-done")") + "\n" + asked("q-1", R"(,"node":"n-rev")"), {}},
      {"the later row decides the other way",
       asked("q-1", R"(,"node":"n-rev")") + "\r\n  " + asked("q-1", R"(,"node":"n-done")"), {"q-1"}},
      {"keys at the top level are not read",
       R"({"type":"operator_question","question_id":"q-1","node":"n-done","data":{"question_id":"q-1"}})", {}},
      {"byte order", asked("q-b", R"(,"node":"n-done")") + "\nnot json operator_question\n" +
                         asked("q-a", R"(,"node":"n-sup")"),
       {"q-a", "q-b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node_closed_question_ids(event_store::activity_values(c.text), statuses), c.settled) << c.name;
}

// The rows are compared as whole text, so a change in key order, spacing or the time format fails
// here as well as a wrong value. The time 1706691900 is 2024-01-31T09:05:00Z, and both rows must
// carry it.
TEST(SettledQuestions, CloseRowsGoInTheGivenOrderWithOneTime) {
  const fs::path home = t::tree() / "state/agents";
  auto r = question_sweep::close_questions(home, {"q-a", "q-b"}, 1706691900, "clear-settled");
  EXPECT_EQ(r.closed, (std::vector<std::string>{"q-a", "q-b"}));
  EXPECT_TRUE(r.errors.empty());
  // The home is state/agents, yet the rows are read from state/questions.jsonl: the questions
  // journal lies beside the home, not in it.
  std::string text = event_store::journal_text(t::tree() / "state/questions.jsonl", {"operator_question_closed"});
  EXPECT_EQ(text,
            R"({"ts":"2024-01-31T09:05:00Z","type":"operator_question_closed","source":"daemon","data":{"question_id":"q-a","answer":"","reason":"node-closed","closed_by":"clear-settled"}})"
            "\n"
            R"({"ts":"2024-01-31T09:05:00Z","type":"operator_question_closed","source":"daemon","data":{"question_id":"q-b","answer":"","reason":"node-closed","closed_by":"clear-settled"}})"
            "\n");
}

TEST(SettledQuestions, AFailedAppendIsAnErrorLineAndTheOthersGoOn) {
  // The state root is a file: no questions journal can be made under it.
  const fs::path home = t::tree() / "state/agents";
  // With a plain file where the parent directory should be, the append must fail whatever rights
  // the test runs with.
  t::write_file(t::tree() / "state", "not a directory");
  auto r = question_sweep::close_questions(home, {"q-a"}, 1706691900, "clear-settled");
  EXPECT_TRUE(r.closed.empty());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("question q-a: ")) << r.errors[0];
}

TEST(SettledQuestions, TheFactsReadTheBacklogAndTheThreeJournals) {
  auto fresh = json_text::parse(R"([{"id":"n-1","title":"A","status":"done"},{"id":"n-2","title":"B"}])")
                   ->get<graph_store::Rows>();
  graph_store::apply_defaults(fresh, false);
  // The step adds the prepared rows and answers `write`, which tells the store to keep the change.
  graph_store::MutationStep step =
      [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  // Written through the same path that read_closed_rung_facts opens, so the test covers the lookup
  // of the backlog as well as its reading.
  ASSERT_TRUE(graph_store::mutate_rows(org_board::scope::graph_json_path(), std::chrono::seconds(10), std::nullopt,
                                       nullptr, step));
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  const fs::path home = paths::AgentsHome::from_env().path();
  // The two questions go to different journals, the repository's space journal and the questions
  // journal beside the home, so a reader that skipped the first would lose q-1.
  t::write_file(paths::space_dir(repo) / "events.jsonl", asked("q-1", R"(,"node":"n-1","blocks":["n-1"])") + "\n");
  t::write_file(home.parent_path() / "questions.jsonl", asked("q-2", R"(,"node":"n-2","blocks":["n-2"])") + "\n");
  auto facts = question_sweep::read_closed_rung_facts(repo, home);
  auto statuses = question_sweep::status_map(facts.rows);
  EXPECT_EQ(statuses.at("n-1"), "done");
  // Only q-1 is settled, through n-1 being done; q-2 stays out because n-2 was not given a
  // settling status.
  EXPECT_EQ(node_closed_question_ids(facts.activity, statuses), std::vector<std::string>{"q-1"});
  // Reading the facts closes nothing: q-1 counts as settled, yet n-1 is still in the held map.
  EXPECT_EQ(held_map(home.parent_path(), repo).count("n-1"), 1u);
}

}  // namespace
}  // namespace jiv::needs
