// `jiv-agents needs` end to end: the listing over given journals, the argument
// refusals that write nothing, the answer door (once, twice, twice at once and
// from inside a harness session), the archive door through the question
// clearing, and the clear-settled door with the held map after it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "question_rows.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::Json;

namespace {

fs::path repo() { return t::tree() / "repo"; }
fs::path state_root() { return t::tree() / "home/.jiv"; }
fs::path questions() { return state_root() / "questions.jsonl"; }
// The location comes from the library's own mapping of a repository to its space directory, so
// rows written here land where this repository's events are kept.
fs::path space_journal() { return jiv::paths::space_dir(repo()) / "events.jsonl"; }

// ASSERT leaves only this helper, not the calling test, which would go on and fail at its first
// command.
void init_repo() { ASSERT_EQ(t::run({"/usr/bin/git", "init", "-q", repo().string()}).exit_code, 0); }

// Runs the verb from the repository, so `init_repo` must have been called first to create that
// directory.
t::ProcResult needs(std::vector<std::string> words) {
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), "needs"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions o;
  o.cwd = repo();
  return t::run(argv, o);
}


// Files a question with two options in the repository's space journal and the
// questions index, as the intake writes it; its id.
std::string ask_pick_a_db() {
  const std::string id = "q-0000aaaa";
  // Two options make 1 and 2 the valid choices, which the range refusal below depends on. The node
  // is also listed under `blocks`, so the open question holds it.
  Json data{{"question_id", id},     {"question", "Pick a DB?"}, {"options", Json::array({"sqlite", "postgres"})},
            {"node", "n-1"},         {"blocks", Json::array({"n-1"})}, {"session_id", "s-abc"},
            {"asker", "w1"}};
  Json row{{"ts", "2026-03-01T10:00:00Z"}, {"type", "operator_question"}, {"source", "target"}, {"data", data}};
  // The same text goes to both journals, so both describe one question under one id.
  EXPECT_TRUE(jiv::event_store::append_envelope(space_journal(), row.dump()));
  EXPECT_TRUE(jiv::event_store::append_envelope(questions(), row.dump()));
  return id;
}


}  // namespace

TEST(NeedsVerb, TheListingFoldsTheGivenJournalAndLedger) {
  init_repo();
  const fs::path j = t::tree() / "j.jsonl", l = t::tree() / "l.json";
  // The close of "q-2" stands ahead of its question in both file order and time, and the question
  // must still count as closed. The time of "q-1" carries an offset: 10:00:00.5+01:00 is
  // 09:00:00.5 in UTC, earlier than the stop at 09:15.
  t::write_file(j, R"({"ts":"2025-03-01T08:00:00Z","type":"operator_question_closed","data":{"question_id":"q-2"}})"
                   "\n"
                   R"({"ts":"2025-03-01T08:30:00Z","type":"operator_question","data":{"question_id":"q-2","question":"Old?"}})"
                   "\n"
                   R"({"ts":"2025-03-01T10:00:00.5+01:00","type":"operator_question","data":{"question_id":"q-1","question":"Ship it?","node":"n-1"}})"
                   "\n"
                   R"({"ts":"2025-03-01T09:15:00Z","type":"termination","data":{"session_id":"s1","reason":"Budget"}})"
                   "\n");
  // The ledger is joined by session id: "s1" gains node "n-9" and title "T", and its name is the
  // last part of the worktree path, "feat-x".
  t::write_file(l, R"({"entries":[{"session_id":"s1","graph_node_id":"n-9","title":"T","worktree":"/w/feat-x"}]})");
  auto r = needs({"--json", "--events", j.string(), "--ledger", l.string(), "--since-epoch", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The question takes its node as name and its timestamp is printed as written, offset included.
  // A question waits for an answer and is live, while a stopped loop is not.
  EXPECT_EQ(r.out,
            R"([{"kind":"operator_question","session_id":"q-1","node":"n-1","name":"n-1","title":null,"ts":"2025-03-01T10:00:00.5+01:00","evidence":"Ship it?","live":true},)"
            R"({"kind":"budget_stop","session_id":"s1","node":"n-9","name":"feat-x","title":"T","ts":"2025-03-01T09:15:00Z","evidence":"loop stopped: Budget","live":false}])"
            "\n");
  // The same listing as text, with the start given in its `=` form.
  auto text = needs({"--events", j.string(), "--ledger", l.string(), "--since-epoch=0"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "operator_question n-1 - Ship it?\nbudget_stop feat-x - loop stopped: Budget\n");
}

TEST(NeedsVerb, RefusedArgumentsExitTwoAndWriteNothing) {
  init_repo();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Each row breaks one rule and keeps the others where it can: the case with both doors has a
  // valid sink, so the message can only be about the doors. The sink cases cover an absent value
  // as well as a wrong one.
  const Case cases[] = {
      {{"--option", "0"}, "jiv-agents: --option needs a positive option number\n"},
      {{"foo"}, "jiv-agents: unknown needs flag: foo\n"},
      {{"--archive", "a", "--answer", "b", "--sink", "mux"},
       "jiv-agents: needs --archive and --answer are separate doors; pass one\n"},
      {{"--clear-settled", "--items"}, "jiv-agents: needs --clear-settled is its own door; pass it alone\n"},
      {{"--answer", "q-1", "--option", "2", "--words", "hi", "--sink", "mux"},
       "jiv-agents: needs --answer needs exactly one of --option <n>, --words <text>, --done, --delegate\n"},
      {{"--answer", "q-1", "--done"}, "jiv-agents: needs --answer accepts only --sink mux (got none)\n"},
      {{"--answer", "q-1", "--done", "--sink", "web"}, "jiv-agents: needs --answer accepts only --sink mux (got web)\n"},
      {{"--archive", "q-1", "--sink", "web"}, "jiv-agents: needs --archive accepts only --sink mux\n"},
  };
  // Taken after the repository exists, so the files git created are part of both lists and only
  // additions by the refused commands could make them differ.
  const auto before = t::files_under(t::tree());
  for (const auto& c : cases) {
    auto r = needs(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(t::files_under(t::tree()), before);

  // --sink=mux is the spaced form: the sink passes and the unknown id is named.
  auto eq = needs({"--archive", "q-none", "--sink=mux"});
  // This runs after the file comparison because it is a real archive attempt, not a refused
  // argument. It also exits 2 but prints a receipt, whereas the cases above leave standard output
  // empty.
  EXPECT_EQ(eq.exit_code, 2);
  EXPECT_EQ(eq.out, R"({"archived":0,"lines":["not found: q-none"]})"
                    "\n");
  EXPECT_EQ(eq.err, "jiv-agents: not found: q-none\n");
}

TEST(NeedsVerb, TheOperatorAnswersAnOpenItemOnce) {
  init_repo();
  const std::string id = ask_pick_a_db();
  ASSERT_FALSE(id.empty());
  // The question has two options, so 3 is the first number past the range.
  auto outside = needs({"--answer", id, "--option", "3", "--sink", "mux"});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.err, "jiv-agents: option 3 is outside 1..=2 for " + id + "\n");
  auto done = needs({"--answer", id, "--done", "--sink", "mux"});
  EXPECT_EQ(done.err, "jiv-agents: only a pin takes --done: " + id + " is a question\n");
  // Neither refusal may use up the question: no answer row exists yet, so the valid answer that
  // follows is still the first.
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 0u);

  // Recording the answer moves the question to the state "answered", which is what turns the next
  // attempt away.
  auto first = needs({"--answer", id, "--option", "1", "--sink", "mux"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, R"({"recorded":true,"item_id":")" + id + R"(","superseded":false})"
                       "\n");
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 1u);

  // A different kind of answer, in words, is refused just like a repeated option would be. The row
  // count after it shows that the first answer was neither replaced nor joined by a second.
  auto second = needs({"--answer", id, "--words", "postgres after all", "--sink=mux"});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "jiv-agents: not open: " + id + " (state answered)\n");
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 1u);

  // An id that was never asked gets its own message, apart from that of a question already
  // answered.
  auto unknown = needs({"--answer", "q-00000000", "--option", "1", "--sink", "mux"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "jiv-agents: not found: q-00000000\n");
}

TEST(NeedsVerb, TheArchiveClosesTheOpenItemAndNamesTheUnknownOne) {
  init_repo();
  const std::string id = ask_pick_a_db();
  // The unknown id comes first to show that it does not stop the known one from being closed.
  auto r = needs({"--archive", "q-none", "--archive", id, "--sink", "mux"});
  // One unknown id is enough for exit 2, even though the other item was archived and `archived`
  // says 1.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The raw strings use the delimiter `j` because the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(r.out, R"j({"archived":1,"lines":["not found: q-none","outstanding: closed )j" + id +
                       R"j( (no answer, withdrawn)","outstanding: closed 1 (resumed 0), already closed 0, unknown 0, refused 0"]})j"
                       "\n");
  EXPECT_EQ(r.err, "jiv-agents: not found: q-none\n");
  // Closing the question also frees its node: "n-1" was held by it and the map is now empty.
  EXPECT_EQ(jiv::question_rows::held(repo()), "{}");
  // Closed, the item is no longer open to an answer.
  auto answer = needs({"--answer", id, "--option", "1", "--sink", "mux"});
  EXPECT_EQ(answer.exit_code, 2);
  // The late answer is refused before anything is written, so the withdrawn question has no answer
  // row.
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 0u);
}

TEST(NeedsVerb, TwoAnswersAtOnceRecordOneRow) {
  init_repo();
  const std::string id = ask_pick_a_db();
  ASSERT_FALSE(id.empty());
  t::RunOptions o;
  o.cwd = repo();
  o.env["NEEDS_BIN"] = t::bin("jiv-agents").string();
  o.env["ITEM"] = id;
  o.env["OUT"] = t::tree().string();
  // The two answers choose different options and run in the background together. A bare `wait`
  // returns 0 whatever its children returned, so the status shows only that the shell ran; each
  // child's result is read from its own pair of files.
  auto r = t::run({"/bin/bash", "-c",
                   R"(for n in 1 2; do "$NEEDS_BIN" needs --answer "$ITEM" --option $n --sink mux >"$OUT/out$n" 2>"$OUT/err$n" & done
                      wait)"},
                  o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 1u);
  // Which process wins is open, so the files are joined: the winner leaves no error and the loser
  // no output, and each joined text must therefore be exactly one message.
  const std::string errs = t::read_file(t::tree() / "err1") + t::read_file(t::tree() / "err2");
  EXPECT_EQ(errs, "jiv-agents: not open: " + id + " (state answered)\n");
  const std::string outs = t::read_file(t::tree() / "out1") + t::read_file(t::tree() / "out2");
  EXPECT_EQ(outs, R"({"recorded":true,"item_id":")" + id + R"(","superseded":false})"
                  "\n");
}

TEST(NeedsVerb, AnAgentSessionCannotAnswerForTheOperator) {
  init_repo();
  const std::string id = ask_pick_a_db();
  ASSERT_FALSE(id.empty());
  // The door runs as a grandchild of a process whose command is the Claude
  // stand-in, the way an agent's tool call runs under its harness; with every
  // session variable unset the ancestry still places it inside the session.
  for (std::optional<std::string> marker : {std::optional<std::string>("bbbb2222-0000-4000-8000-000000000000"),
                                            std::optional<std::string>()}) {
    // Built anew for each round, so the second one, with the variable unset, inherits nothing from
    // the first.
    t::RunOptions o;
    o.cwd = repo();
    o.env["CLAUDE_CODE_SESSION_ID"] = marker;
    o.env["NEEDS_BIN"] = t::bin("jiv-agents").string();
    o.env["ITEM"] = id;
    o.env["HARNESS"] = t::fake_bin("claude").string();
    auto r = t::run({"/bin/bash", "-c",
                     R"(exec -a "$HARNESS" /bin/bash -c '"$NEEDS_BIN" needs --answer "$ITEM" --option 1 --sink mux; exit $?')"},
                    o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The same refusal is required in both rounds, so dropping the session variable does not open
    // the door.
    EXPECT_EQ(r.err, "jiv-agents: needs --answer records the operator's answer, and this process runs inside an agent "
                     "session; the operator answers " + id + " at their own terminal or in the mux\n");
  }
  // Counted after both rounds, so neither attempt recorded an answer.
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "attention_answer"), 0u);
  // The item is still open for the operator.
  EXPECT_EQ(needs({"--answer", id, "--option", "2", "--sink", "mux"}).exit_code, 0);
}

TEST(NeedsVerb, TheSweepClosesSettledQuestionsAndReleasesTheirNodes) {
  init_repo();
  // Two nodes are done and one is not; together with the questions below they separate the reasons
  // for which a question is kept.
  auto rows = jiv::json_text::parse(R"([{"id":"n-1","title":"A","status":"done"},{"id":"n-2","title":"B","status":"done"},)"
                                    R"({"id":"n-3","title":"C"}])")
                  ->get<jiv::graph_store::Rows>();
  jiv::graph_store::apply_defaults(rows, false);
  // The step receives the stored rows, appends the three nodes and answers `write` to have the
  // change saved. It captures the local rows by reference, so it must run while they are in scope,
  // as it does in the call below.
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& stored) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    for (auto& r : rows) stored.push_back(r);
    return jiv::graph_store::StepAnswer::write;
  };
  ASSERT_TRUE(jiv::graph_store::mutate_rows(jiv::org_board::scope::graph_json_path(), std::chrono::seconds(10),
                                            std::nullopt, nullptr, step));
  // Files an open question that blocks one node, in the space journal. `why_user` is added only
  // when a reason is given, because its presence is what the second question tests.
  auto ask = [](const std::string& id, const std::string& node, const std::string& why) {
    Json data{{"question_id", id}, {"question", "Go on?"}, {"node", node}, {"blocks", Json::array({node})}};
    if (!why.empty()) data["why_user"] = why;
    Json row{{"ts", "2026-03-01T10:00:00Z"}, {"type", "operator_question"}, {"source", "target"}, {"data", data}};
    ASSERT_TRUE(jiv::event_store::append_envelope(space_journal(), row.dump()));
  };
  // "q-a" waits on a done node and gives no reason for needing the user, so it can be settled.
  // "q-b" is on a done node too but says why the user must decide, and "q-c" is on a node still
  // open; both must survive.
  ask("q-a", "n-1", "");
  ask("q-b", "n-2", "it spends the user's money");
  ask("q-c", "n-3", "");
  // The starting state, mapping each held node to the question that holds it, so the later map can
  // show exactly one release.
  EXPECT_EQ(jiv::question_rows::held(repo()), R"({"n-1":"q-a","n-2":"q-b","n-3":"q-c"})");

  auto r = needs({"--clear-settled", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = jiv::json_text::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["cleared"], Json::array({"q-a"}));
  EXPECT_EQ((*doc)["errors"], Json::array());
  std::string closed = jiv::event_store::journal_text(questions(), {"operator_question_closed"});
  // The close has a blank answer and names its cause, so it cannot be mistaken for a reply by the
  // operator.
  EXPECT_NE(closed.find(R"("data":{"question_id":"q-a","answer":"","reason":"node-closed","closed_by":"clear-settled"})"),
            std::string::npos)
      << closed;
  // One close row in total, so the two surviving questions were not closed under some other
  // reason.
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "operator_question_closed"), 1u);
  // The sweep also reports itself in the agents' own event journal, a different file from the one
  // holding the close row.
  std::string sweep = jiv::event_store::journal_text(jiv::paths::AgentsHome::from_env().events_jsonl(), {"question_sweep"});
  EXPECT_NE(sweep.find(R"("closed":1,"tasks_closed":0,"legacy_moved":0,"outcome":"ok","closed_by":"clear-settled")"),
            std::string::npos)
      << sweep;
  // Only "n-1" is released; the nodes of the kept questions stay held.
  EXPECT_EQ(jiv::question_rows::held(repo()), R"({"n-2":"q-b","n-3":"q-c"})");

  // Nothing left to settle: the sweep still reports itself and exits 0.
  auto again = needs({"--clear-settled"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find(R"("cleared":[],"errors":[])"), std::string::npos) << again.out;
  // Still a single close row: the second sweep does not close "q-a" again.
  EXPECT_EQ(jiv::question_rows::rows_of(questions(), "operator_question_closed"), 1u);
}
