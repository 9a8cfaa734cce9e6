// Question clearing in-process, with the caller set: who may close, withdrawals
// and answers in their write order, live decisions resumed or refused, the
// evidence check, and a half-done clear finished by running it again.

#include "needs/questions/question_clear.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "needs/questions/open_rows.h"
#include "needs/questions/question_lock.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_clear {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The merge grant test appends it to its subject after the @, so the grant names one exact head of
// the pull request.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// The project journal sits under repo while the two indexes sit under home. They are separate
// files, so a row count on one of them shows which of the ordered writes landed.
fs::path journal() { return t::tree() / "repo/.jiv/events.jsonl"; }
fs::path index() { return t::tree() / "home/.jiv/questions.jsonl"; }
fs::path decisions() { return t::tree() / "home/.jiv/decisions.jsonl"; }

// A question as intake records it, in both journals.
void ask(const std::string& id, Json extra = Json::object()) {
  Json data{{"question_id", id}, {"question", "Rotate the key " + id + "?"}, {"session_id", "s-abc"}, {"asker", "w1"}};
  // Keys in extra replace the defaults above, so a test can change the asker or add a node or
  // subject without restating the rest.
  for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
  Json row{{"ts", "2026-03-01T10:00:00.000Z"}, {"type", "operator_question"}, {"source", "target"}, {"data", data}};
  // ASSERT_TRUE returns from this helper only, not from the test that called it. The helper has to
  // stay void for the macro to compile.
  ASSERT_TRUE(event_store::append_envelope(journal(), row.dump()));
  // The same row goes into the questions index, which the tests read through open_rows to see what
  // is still open.
  ASSERT_TRUE(provider_cap::append_questions_row(index(), row));
}

// Builds a request with the default cap and a null provenance; tests then overwrite single fields
// to set up one deviation at a time.
ClearRequest request(std::vector<std::string> ids, std::optional<std::string> answer, Caller caller) {
  ClearRequest r;
  r.ids = std::move(ids);
  r.answer = std::move(answer);
  r.journal_path = journal();
  r.index_path = index();
  r.decisions_path = decisions();
  r.graph = graph_test::graph();
  r.repo_root = t::tree();
  // Setting the caller here keeps the session that runs the tests from deciding who may close a
  // question.
  r.caller = std::move(caller);
  return r;
}

// The braces fill Caller by position: handle, is_lead, is_operator. The operator has no handle,
// and an agent built below is not an operator even when it leads a team.
Caller the_operator() { return Caller{std::nullopt, false, true}; }
Caller agent(std::string h, bool lead = false) { return Caller{std::move(h), lead, false}; }

// Counts the exact compact text of the type field. The closing quote is part of the needle, so
// "operator_question" does not also match "operator_question_closed", and stepping one character
// past a hit lets the search advance.
size_t rows_of(const fs::path& j, const std::string& type) {
  std::string text = event_store::journal_text(j, {type});
  size_t n = 0;
  for (size_t at = 0; (at = text.find("\"type\":\"" + type + "\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::int64_t graph_decisions() {
  auto conn = backlog::open(graph_test::graph());
  EXPECT_TRUE(conn);
  auto n = conn->query_int("SELECT COUNT(*) FROM decisions");
  // The first star unwraps the query result and the second the value in it. A failed or empty
  // query gives -1, which no real count equals, so it cannot pass for an empty table.
  return n && *n ? **n : -1;
}

// Reports a test failure if a clear runs a shell read. ADD_FAILURE does not return, so the lambda
// hands back an error and the clear can still finish.
evidence::ShellRunner no_reads = [](std::string_view, const fs::path&) -> Result<evidence::ShellOutput, std::string> {
  ADD_FAILURE() << "a clear attaches no reads";
  return Err(std::string("no"));
};

ClearAnswer clear(const ClearRequest& r) { return run_clear(r, no_reads); }

TEST(QuestionClear, EmptyIdsGiveTheSummaryAlone) {
  auto a = clear(request({}, std::nullopt, the_operator()));
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.lines, (std::vector<std::string>{"outstanding: closed 0 (resumed 0), already closed 0, unknown 0, refused 0"}));
  // The comparison covers key order as well, which holds because Json is an ordered_json. The
  // unused lists must come out as empty arrays, not null.
  EXPECT_EQ(answer_json(a).dump(), R"({"exit_code":0,"lines":["outstanding: closed 0 (resumed 0), already closed 0, unknown 0, refused 0"],"closed":[],"deliveries":[]})");
}

TEST(QuestionClear, OperatorWithdrawsOnceAndNamesTheUnknown) {
  ask("q-0000000a", Json{{"node", "n-7"}, {"blocks", Json::array({"n-7"})}});
  // Ids are handled in request order. The repeated id meets the close its first occurrence just
  // wrote, so it counts as already closed instead of closing twice.
  auto a = clear(request({"q-0000000a", "q-00000000", "q-0000000a"}, std::nullopt, the_operator()));
  // One unknown id is enough for exit code 4, although another id in the same request was closed.
  EXPECT_EQ(a.exit_code, 4);
  EXPECT_EQ(a.lines, (std::vector<std::string>{
                         "outstanding: closed q-0000000a (no answer, withdrawn)",
                         "outstanding: q-00000000 is not a question id this machine knows",
                         "outstanding: q-0000000a was already closed; nothing written",
                         "outstanding: closed 1 (resumed 0), already closed 1, unknown 1, refused 0"}));
  // Only the id that this run closed is listed. A withdrawal carries no decision_id.
  EXPECT_EQ(a.closed, Json::parse(R"([{"qid":"q-0000000a","node":"n-7"}])"));
  EXPECT_TRUE(question_rows::open_rows(index()).empty());
  EXPECT_EQ(rows_of(journal(), "operator_question_closed"), 1u);
  // Run again: already closed, nothing written twice.
  auto again = clear(request({"q-0000000a"}, std::nullopt, the_operator()));
  EXPECT_EQ(again.lines.front(), "outstanding: q-0000000a was already closed; nothing written");
  // The id has now been submitted three times over two runs, and the index still holds a single
  // close row.
  EXPECT_EQ(rows_of(index(), "operator_question_closed"), 1u);
}

TEST(QuestionClear, WhoMayClose) {
  ask("q-00000001");                                   // asked by w1
  ask("q-00000002", Json{{"asker", ""}});               // no asker: the user's
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> answer;
    Caller caller;
    Json provenance;
    std::string first_line;
  };
  // All cases run against the same two open questions, so a case that closed one by mistake would
  // also upset those after it. An absent answer means a withdrawal, and first_line is matched as a
  // prefix.
  const Case cases[] = {
      {{"q-00000001"}, std::nullopt, agent("w2"), Json(),
       "outstanding: refused: q-00000001 was asked by w1, and this session is agent w2. Only the asker withdraws a "
       "question. Nothing was closed; the user answers it on the question board (jiv-agents state path questions)."},
      {{"q-00000002"}, std::nullopt, agent("w2"), Json(),
       "outstanding: refused: q-00000002 was asked by the user, and this session is agent w2."},
      {{"q-00000001"}, std::string("yes"), agent("w2", true), Json{{"authority_source", "team"}},
       "outstanding: refused: q-00000001 asks the user, and this session is agent w2. Nothing was closed;"},
      // Its own question, but not as a live team's lead, or not with the team's authority.
      {{"q-00000001"}, std::string("yes"), agent("w1"), Json{{"authority_source", "team"}},
       "outstanding: refused: q-00000001 asks the user, and this session is agent w1."},
      {{"q-00000001"}, std::string("yes"), agent("w1", true), Json{{"authority_source", "agent"}},
       "outstanding: refused: q-00000001 asks the user, and this session is agent w1."},
      // A request cannot name another session as the one that decides.
      {{"q-00000001"}, std::nullopt, agent("w2"), Json{{"authority_source", "agent"}, {"decided_by", "w1"}},
       "outstanding: refused: q-00000001 names decided_by w1, and this session is agent w2."},
      {{"q-00000001"}, std::string("yes"), the_operator(), Json{{"authority_source", "team"}, {"decided_by", "w1"}},
       "outstanding: refused: q-00000001 names decided_by w1, and this session is the user's."},
      // Without a handle and not proven outside every session: not the operator.
      {{"q-00000001"}, std::nullopt, Caller{}, Json(),
       "outstanding: refused: q-00000001 cannot be closed from here: this process runs inside an agent session"},
  };
  for (const auto& c : cases) {
    auto r = request(c.ids, c.answer, c.caller);
    r.provenance = c.provenance;
    auto a = clear(r);
    // Exit code 3 marks a refusal, as distinct from 4 for an unknown id and 1 for a failed write.
    EXPECT_EQ(a.exit_code, 3) << c.first_line;
    ASSERT_EQ(a.lines.size(), 2u);
    EXPECT_TRUE(a.lines[0].starts_with(c.first_line)) << a.lines[0];
    EXPECT_EQ(a.lines[1], "outstanding: closed 0 (resumed 0), already closed 0, unknown 0, refused 1");
  }
  // After all the refusals both questions are still open and the graph store has no decision, so
  // the check on the caller comes before the first write.
  EXPECT_EQ(question_rows::open_rows(index()).size(), 2u);
  EXPECT_EQ(graph_decisions(), 0);

  // The asker withdraws its own; a lead answers its own with the team's authority.
  auto own = clear(request({"q-00000001"}, std::nullopt, agent("w1")));
  EXPECT_EQ(own.lines[0], "outstanding: closed q-00000001 (no answer, withdrawn)");
  ask("q-00000003");
  auto team = request({"q-00000003"}, std::string("rotate it"), agent("w1", true));
  // decided_by is accepted here because it equals the caller's own handle; the cases above refuse
  // it when it names another session.
  team.provenance = Json{{"authority_source", "team"}, {"decided_by", "w1"}};
  auto answered = clear(team);
  EXPECT_EQ(answered.exit_code, 0);
  EXPECT_TRUE(answered.lines[0].starts_with("outstanding: closed q-00000003 (decision d-")) << answered.lines[0];
  // The delivery copies asker and session_id from the question row, which tells whoever delivers
  // the answer where it belongs.
  EXPECT_EQ(answered.deliveries[0]["asker"], "w1");
  EXPECT_EQ(answered.deliveries[0]["session_id"], "s-abc");
}

TEST(QuestionClear, AnAnswerIsRecordedMirroredAndClosedInOrder) {
  ask("q-0000000b", Json{{"node", "n-7"}});
  auto r = request({"q-0000000b"}, std::string("rotate it now, please"), the_operator());
  // Nine characters keep "rotate it" (six letters, a space, two letters) and drop " now, please".
  r.cap = 9;
  auto a = clear(r);
  ASSERT_EQ(a.exit_code, 0) << a.lines[0];
  // The decision id is generated during the run, so the test reads it from the result and then
  // looks for it in the printed line.
  std::string did = a.closed[0]["decision_id"];
  EXPECT_EQ(a.lines[0], "outstanding: closed q-0000000b (decision " + did + " recorded)");
  EXPECT_EQ(a.closed[0]["decision_event"]["data"]["decision"], "rotate it");  // cut to the cap
  EXPECT_EQ(a.deliveries[0]["question"], "Rotate the key q-0000000b?");
  EXPECT_EQ(graph_decisions(), 1);
  EXPECT_EQ(rows_of(journal(), "operator_decision"), 1u);
  EXPECT_EQ(rows_of(decisions(), "operator_decision"), 1u);
  EXPECT_EQ(rows_of(index(), "operator_question_closed"), 1u);
  // The close row holds the cut answer too, so the question and its decision agree on the text.
  EXPECT_NE(event_store::journal_text(index(), {"operator_question_closed"}).find(R"("answer":"rotate it")"),
            std::string::npos);
}

TEST(QuestionClear, AnOperatorsPrHoldRecordedByAClearDisarmsTheAutoMerge) {
  const fs::path fake = t::tree() / "fake";
  // The directory of the fake gh goes first on PATH, so the clear starts the fake instead of an
  // installed gh.
  t::EnvScope env({{"JIV_FAKE_DIR", fake.string()}, {"PATH", t::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"}});
  // The file name spells out the gh arguments, with the slash of acme/widgets written as % because
  // a file name cannot contain one.
  t::write_file(fake / "gh" / "pr merge 7 --repo acme%widgets --disable-auto.out", "");
  ask("q-0000000c", Json{{"node", "pr-hold:acme/widgets#7"}});
  ask("q-0000000d", Json{{"node", "pr-hold:acme/widgets#8"}});
  auto by_operator = [](std::string id, std::string answer) {
    auto r = request({std::move(id)}, std::move(answer), the_operator());
    r.provenance = Json{{"decided_by", "operator"}, {"authority_source", "operator"}};
    return r;
  };
  ::testing::internal::CaptureStderr();
  auto a = clear(by_operator("q-0000000c", "do not merge this pull request"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pr-hold: disabled an armed auto-merge on acme/widgets#7\n");
  ASSERT_EQ(a.exit_code, 0) << a.lines[0];
  // Another answer, or the hold under no operator's authority, runs nothing.
  ::testing::internal::CaptureStderr();
  clear(by_operator("q-0000000d", "merge it"));
  ask("q-0000000e", Json{{"node", "pr-hold:acme/widgets#8"}});
  // Same hold text and same caller as the first clear, but without the operator provenance. The
  // caller alone does not trigger the disarm.
  clear(request({"q-0000000e"}, std::string("do not merge this pull request"), the_operator()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // gh ran once, for PR 7.
  const std::string calls = t::read_file(fake / "calls.jsonl");
  // The fake logs one line per call, so one newline means one run of gh across the three clears.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  EXPECT_NE(calls.find(R"("merge","7")"), std::string::npos) << calls;
}

TEST(QuestionClear, LiveDecisionsResumeRefuseOrYieldToTheOperator) {
  // A half-done clear: the decision is recorded, the decision index mirror failed.
  ask("q-0000000c");
  auto first = request({"q-0000000c"}, std::string("rotate it"), the_operator());
  // This path makes the decision index mirror fail. By then the graph store and the project
  // journal hold the decision, but the question is not yet closed.
  first.decisions_path = "";
  auto half = clear(first);
  EXPECT_EQ(half.exit_code, 1);
  ASSERT_EQ(half.lines.size(), 2u);
  EXPECT_TRUE(half.lines[0].starts_with("outstanding: decision d-")) << half.lines[0];
  EXPECT_NE(half.lines[0].find("is recorded; its decision index mirror failed ("), std::string::npos);
  EXPECT_TRUE(half.lines[0].ends_with("); rerun the same clear to finish"));

  // A recorded decision blocks a different answer from the same authority: the operator's "rotate
  // it" stands, and "leave it" is refused.
  auto other = clear(request({"q-0000000c"}, std::string("leave it"), the_operator()));
  EXPECT_EQ(other.exit_code, 3);
  EXPECT_TRUE(other.lines[0].starts_with("outstanding: q-0000000c already has decision d-")) << other.lines[0];

  auto rerun = clear(request({"q-0000000c"}, std::string("rotate it"), the_operator()));
  EXPECT_EQ(rerun.exit_code, 0);
  EXPECT_TRUE(rerun.lines[0].ends_with(" resumed)")) << rerun.lines[0];
  // A resumed close counts under closed as well, so the figures read 1 and 1, not 0 and 1.
  EXPECT_EQ(rerun.lines[1], "outstanding: closed 1 (resumed 1), already closed 0, unknown 0, refused 0");
  // The rerun reused the stored decision: one row in the graph and one in each journal, with the
  // mirror that failed before now filled in.
  EXPECT_EQ(graph_decisions(), 1);
  EXPECT_EQ(rows_of(journal(), "operator_decision"), 1u);
  EXPECT_EQ(rows_of(decisions(), "operator_decision"), 1u);
  EXPECT_EQ(rows_of(journal(), "operator_question_closed"), 1u);

  // A team's half-done decision yields to the operator's different answer.
  ask("q-0000000d");
  auto team = request({"q-0000000d"}, std::string("later"), agent("w1", true));
  team.provenance = Json{{"authority_source", "team"}, {"decided_by", "w1"}};
  team.decisions_path = "";
  EXPECT_EQ(clear(team).exit_code, 1);
  auto over = clear(request({"q-0000000d"}, std::string("now"), the_operator()));
  EXPECT_EQ(over.exit_code, 0) << over.lines[0];
  EXPECT_TRUE(over.lines[0].ends_with(" recorded)"));
  // One decision from the first question plus two from the second. The team's "later" stays in the
  // table beside the operator's "now".
  EXPECT_EQ(graph_decisions(), 3);
}

TEST(QuestionClear, OperatorMergeGrantResumesOnRerun) {
  std::string subject = "merge-grant:o/r#12@" + kSha;
  ask("q-0000000e", Json{{"subject", subject}, {"node", "n-7"}});
  auto first = request({"q-0000000e"}, std::string("yes"), the_operator());
  first.decisions_path = "";
  auto half = clear(first);
  EXPECT_EQ(half.exit_code, 1);
  // The rerun recognises "yes" as the same answer although the stored decision has other words; a
  // mismatch would be refused, as in the test above.
  auto rerun = clear(request({"q-0000000e"}, std::string("yes"), the_operator()));
  ASSERT_EQ(rerun.exit_code, 0) << rerun.lines[0];
  EXPECT_TRUE(rerun.lines[0].ends_with(" resumed)")) << rerun.lines[0];
  EXPECT_EQ(rerun.lines[1], "outstanding: operator merge grant recorded at " + subject + " (binds this head only)");
  const Json& data = rerun.closed[0]["decision_event"]["data"];
  // On a merge-grant subject the operator's "yes" is stored as the fixed phrase the gate looks
  // for, and the typed word moves to the rationale.
  EXPECT_EQ(data["decision"], "merge authorized for this head");
  EXPECT_EQ(data["rationale"], "yes");
  EXPECT_EQ(graph_decisions(), 1);

  ask("q-0000000f", Json{{"subject", subject}});
  // "not yet" is not turned into the grant phrase. It is still recorded at the same subject, and
  // the extra line says that it grants nothing.
  auto no = clear(request({"q-0000000f"}, std::string("not yet"), the_operator()));
  EXPECT_EQ(no.lines[1], "outstanding: law recorded at " + subject +
                             " grants nothing; the gate grants only \"merge authorized for this head\"");
}

TEST(QuestionClear, EvidenceAndWriteFailures) {
  ask("q-00000011");
  // The words "no callers" claim something about the code, which a team's ruling must back with a
  // read; a clear attaches none.
  auto team = request({"q-00000011"}, std::string("drop it: there are no callers"), agent("w1", true));
  team.provenance = Json{{"authority_source", "team"}};
  auto refused = clear(team);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_TRUE(refused.lines[0].starts_with(
      "outstanding: refused: the ruling asserts a code fact ('no callers') and carries no read."))
      << refused.lines[0];
  EXPECT_TRUE(refused.lines[0].ends_with("Nothing was closed; this question stays open."));
  // The operator's own authority skips the check.
  auto op = request({"q-00000011"}, std::string("drop it: there are no callers"), the_operator());
  op.provenance = Json{{"authority_source", "operator"}};
  EXPECT_EQ(clear(op).exit_code, 0);

  // A failure on the second of three ids leaves the third unhandled: here its
  // lock cannot be taken, since a directory stands where the lock file goes.
  ask("q-00000012");
  ask("q-00000013");
  ask("q-00000014");
  fs::create_directories(question_lock::lock_path(index(), question_lock::question_key("q-00000013")));
  auto a = clear(request({"q-00000012", "q-00000013", "q-00000014"}, std::nullopt, the_operator()));
  EXPECT_EQ(a.exit_code, 1);
  // A line for the closed id, one for the failure and the summary. The third id gets no line
  // because the run stops at the failure.
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0], "outstanding: closed q-00000012 (no answer, withdrawn)");
  EXPECT_TRUE(a.lines[1].starts_with("outstanding: nothing was written for q-00000013 (")) << a.lines[1];
  // The failed id appears in none of the four counters; only its own line and exit code 1 report
  // it.
  EXPECT_EQ(a.lines[2], "outstanding: closed 1 (resumed 0), already closed 0, unknown 0, refused 0");
  // q-00000013 and q-00000014 remain. q-00000011 was closed by the operator's answer, and
  // q-00000012 was withdrawn before the failure.
  EXPECT_EQ(question_rows::open_rows(index()).size(), 2u);

  // A journal path no event store maps to fails the close before anything lands.
  auto unmapped = request({"q-00000014"}, std::nullopt, the_operator());
  unmapped.journal_path = "";
  auto u = clear(unmapped);
  EXPECT_EQ(u.exit_code, 1);
  // The project journal is written before the questions index, so a failure there leaves the index
  // untouched and the message can say that nothing was written.
  EXPECT_TRUE(u.lines[0].starts_with("outstanding: nothing was written for q-00000014 (close failed: ")) << u.lines[0];
}

}  // namespace
}  // namespace jiv::question_clear
