// `jiv-agents question-clear` end to end: bad requests, a withdrawal beside an
// unknown id, a half-done answer finished by its rerun, who counts as the
// operator when a harness session is among the ancestors, and eight clears of
// one question at once.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "question_rows.h"
#include "spawn/gate/provider_cap.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::Json;

namespace {

// Forty hex digits standing as the head commit in the merge-grant subjects below, which have the
// form merge-grant:o/r#12@ followed by this value.
const std::string kSha = "89abcdef0123456789abcdef0123456789abcdef";

fs::path repo() { return t::tree() / "repo"; }
fs::path journal() { return repo() / ".jiv/events.jsonl"; }
// The index and the decisions file sit under the tree's home, outside the repository that holds
// the journal; request() names all three paths explicitly.
fs::path index() { return t::tree() / "home/.jiv/questions.jsonl"; }
fs::path decisions() { return t::tree() / "home/.jiv/decisions.jsonl"; }

// Files an open question directly, without the intake verb, by writing the same row to the journal
// and to the index. A failed ASSERT here returns from this helper alone, so the calling test
// carries on.
void ask(const std::string& id, Json extra = Json::object()) {
  Json data{{"question_id", id}, {"question", "Rotate the staging deploy key?"}, {"session_id", "s-abc"},
            {"asker", "aaaa1111"}, {"node", "n-7"}, {"subject", "deploy-key"}};
  // Keys in extra replace the defaults above, so passing a subject swaps out deploy-key and leaves
  // the asker as aaaa1111, which the last refusal test expects to read back.
  for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
  Json row{{"ts", "2026-03-01T10:00:00.000Z"}, {"type", "operator_question"}, {"source", "target"}, {"data", data}};
  ASSERT_TRUE(jiv::event_store::append_envelope(journal(), row.dump()));
  ASSERT_TRUE(jiv::provider_cap::append_questions_row(index(), row));
}

Json request(std::vector<std::string> ids, std::optional<std::string> answer = std::nullopt) {
  Json r{{"ids", ids}};
  // With no answer the key is left out altogether, and the verb then treats the request as a
  // withdrawal, not a decision.
  if (answer) r["answer"] = *answer;
  r["journal_path"] = journal().string();
  r["index_path"] = index().string();
  r["decisions_path"] = decisions().string();
  r["graph"] = jiv::graph_test::graph().string();
  r["repo_root"] = repo().string();
  return r;
}

// Takes raw text instead of Json so that malformed input can be sent too.
t::ProcResult clear(const std::string& input) {
  t::RunOptions o;
  o.input = input;
  return t::run({t::bin("jiv-agents").string(), "question-clear"}, o);
}

// Two exit codes are in play: the process must exit 0 here, while the verdict (1, 3 or 4 in these
// tests) is the exit_code field inside the printed JSON.
Json answer_of(const t::ProcResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = jiv::json_text::parse(r.out);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : Json();
}


std::int64_t graph_decisions() {
  auto conn = jiv::backlog::open(jiv::graph_test::graph());
  EXPECT_TRUE(conn);
  auto n = conn->query_int("SELECT COUNT(*) FROM decisions");
  // The result is unwrapped twice, and if either layer is empty the count becomes -1, which no
  // expected count equals.
  return n && *n ? **n : -1;
}


// Runs the clear as a grandchild of a process whose command is the Claude
// stand-in, the way an agent's tool call runs under its harness.
t::ProcResult clear_under_harness(const Json& req, std::map<std::string, std::optional<std::string>> env) {
  fs::path in = t::tree() / "request.json";
  t::write_file(in, req.dump());
  t::RunOptions o;
  o.env = std::move(env);
  o.env["CLEAR_BIN"] = t::bin("jiv-agents").string();
  o.env["CLEAR_IN"] = in.string();
  o.env["HARNESS"] = t::fake_bin("claude").string();
  return t::run({"/bin/bash", "-c", R"(exec -a "$HARNESS" /bin/bash -c '"$CLEAR_BIN" question-clear < "$CLEAR_IN"; exit $?')"},
                o);
}

}  // namespace

// One input is not JSON at all; the other parses but gives ids as a string where a list is needed.
// Both fail at the process level, with exit 2 and no JSON on standard output.
TEST(QuestionClearVerb, BadRequestsWriteNothing) {
  for (const std::string& input : {std::string("nope"), std::string(R"({"ids":"q-1"})")}) {
    auto r = clear(input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with("jiv-agents question-clear: bad request: ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(index()));
}

TEST(QuestionClearVerb, WithdrawAnIntakeQuestionBesideAnUnknownId) {
  ASSERT_EQ(t::run({"/usr/bin/git", "init", "-q", repo().string()}).exit_code, 0);
  Json pin{{"question", "Rotate the staging deploy key?"}, {"ask", "rotate it now"}, {"subject", "deploy-key"},
           {"node", "n-7"}, {"blocks", Json::array({"n-7"})}, {"session_id", "s-abc"}, {"asker", "w1"},
           {"storage_root", repo().string()}};
  t::RunOptions o;
  o.input = pin.dump();
  // The question goes through the real intake verb, not ask(), because the test also needs the
  // held map to show n-7 waiting on it.
  auto asked = answer_of(t::run({t::bin("jiv-agents").string(), "question-intake"}, o));
  ASSERT_EQ(asked["exit_code"], 0) << asked.dump();
  std::string qid = asked["qid"];
  EXPECT_EQ(jiv::question_rows::held(repo()), R"({"n-7":")" + qid + R"("})");
  // The unknown id sets the verdict to 4 but does not stop the known question from being closed.
  auto a = answer_of(clear(request({qid, "q-00000000"}).dump()));
  EXPECT_EQ(a["exit_code"], 4);
  // The whole array is compared, so the order is pinned as well: one line per id as requested,
  // then the tally.
  EXPECT_EQ(a["lines"], Json::array({"outstanding: closed " + qid + " (no answer, withdrawn)",
                                     "outstanding: q-00000000 is not a question id this machine knows",
                                     "outstanding: closed 1 (resumed 0), already closed 0, unknown 1, refused 0"}));
  EXPECT_EQ(a["closed"], Json::array({Json{{"qid", qid}, {"node", "n-7"}}}));
  EXPECT_EQ(jiv::question_rows::held(repo()), "{}");
}

TEST(QuestionClearVerb, AFaultAndItsRerunLoseNothing) {
  struct Case {
    std::string id, subject, answer;
    bool grant;
  };
  const Case cases[] = {{"q-0000aaaa", "deploy-key", "rotate it now", false},
                        {"q-0000bbbb", "merge-grant:o/r#12@" + kSha, "yes", true}};
  // Both cases share one tree, so the expected counts carry over: 1 after the first case, 2 after
  // the second.
  std::int64_t recorded = 0;
  for (const auto& c : cases) {
    ask(c.id, Json{{"subject", c.subject}});
    Json broken = request({c.id}, c.answer);
    broken["decisions_path"] = "";
    auto first = answer_of(clear(broken.dump()));
    EXPECT_EQ(first["exit_code"], 1);
    std::string line = first["lines"][0];
    EXPECT_TRUE(line.starts_with("outstanding: decision d-")) << line;
    EXPECT_NE(line.find(" is recorded; its decision index mirror failed ("), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("); rerun the same clear to finish")) << line;
    // Cuts the decision id out of the message: ten characters after the prefix, d- and eight more.
    // The rerun must name this same id, which shows it resumed the recorded decision and did not
    // make another.
    std::string did = line.substr(std::string("outstanding: decision ").size(), 10);

    auto rerun = answer_of(clear(request({c.id}, c.answer).dump()));
    EXPECT_EQ(rerun["exit_code"], 0) << rerun.dump();
    EXPECT_EQ(rerun["lines"][0], "outstanding: closed " + c.id + " (decision " + did + " resumed)");
    if (c.grant) {
      EXPECT_EQ(rerun["lines"][1], "outstanding: operator merge grant recorded at " + c.subject + " (binds this head only)");
    }
    // A rerun that recorded its decision again would already give 2 here in the first case. The
    // next three checks hold the journal, the decisions file and the closing rows to the same
    // count.
    EXPECT_EQ(graph_decisions(), ++recorded);
    EXPECT_EQ(jiv::question_rows::rows_of(journal(), "operator_decision"), static_cast<size_t>(recorded));
    EXPECT_EQ(jiv::question_rows::rows_of(decisions(), "operator_decision"), static_cast<size_t>(recorded));
    EXPECT_EQ(jiv::question_rows::rows_of(journal(), "operator_question_closed"), static_cast<size_t>(recorded));
  }
}

TEST(QuestionClearVerb, AHarnessSessionIsNeverTheOperator) {
  ask("q-0000cccc", Json{{"subject", "merge-grant:o/r#12@" + kSha}});
  // With the session's marker it is that agent; with every session variable
  // unset inside its tree it is still no operator.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  // The agent name in the refusal is the session id up to its first hyphen, bbbb2222.
  const Case cases[] = {
      {{{"CLAUDE_CODE_SESSION_ID", "bbbb2222-0000-4000-8000-000000000000"}},
       "outstanding: refused: q-0000cccc asks the user, and this session is agent bbbb2222."},
      {{}, "outstanding: refused: q-0000cccc cannot be closed from here: this process runs inside an agent session"},
  };
  for (const auto& c : cases) {
    auto a = answer_of(clear_under_harness(request({"q-0000cccc"}, "yes"), c.env));
    EXPECT_EQ(a["exit_code"], 3) << a.dump();
    EXPECT_TRUE(a["lines"][0].get<std::string>().starts_with(c.line)) << a.dump();
  }
  // Checked after both refusals, so neither attempt may have left a decision or a closing row
  // behind.
  EXPECT_EQ(graph_decisions(), 0);
  EXPECT_EQ(jiv::question_rows::rows_of(journal(), "operator_decision"), 0u);
  EXPECT_EQ(jiv::question_rows::rows_of(index(), "operator_question_closed"), 0u);

  // Without an answer the request is a withdrawal, which is refused on another ground: the session
  // bbbb2222 is not the asker aaaa1111 that ask() recorded.
  auto other = answer_of(clear_under_harness(
      request({"q-0000cccc"}), {{"CLAUDE_CODE_SESSION_ID", "bbbb2222-0000-4000-8000-000000000000"}}));
  EXPECT_EQ(other["exit_code"], 3);
  EXPECT_TRUE(other["lines"][0].get<std::string>().starts_with(
      "outstanding: refused: q-0000cccc was asked by aaaa1111, and this session is agent bbbb2222. Only the asker "
      "withdraws a question."))
      << other.dump();
}

TEST(QuestionClearVerb, EightClearsOfOneQuestionRecordOneDecision) {
  ask("q-0000dddd");
  fs::path in = t::tree() / "request.json";
  t::write_file(in, request({"q-0000dddd"}, "rotate it").dump());
  t::RunOptions o;
  o.env["CLEAR_BIN"] = t::bin("jiv-agents").string();
  o.env["CLEAR_IN"] = in.string();
  o.env["OUT"] = (t::tree() / "out").string();
  // Each clear writes to its own file, out.1 to out.8, so the answers cannot mix. A bare wait
  // returns 0 whatever the jobs returned, so the results have to be judged from those files.
  auto r = t::run({"/bin/bash", "-c",
                   R"(for i in 1 2 3 4 5 6 7 8; do "$CLEAR_BIN" question-clear < "$CLEAR_IN" > "$OUT.$i" & done; wait)"},
                  o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int recorded = 0, already = 0;
  for (int i = 1; i <= 8; ++i) {
    auto a = jiv::json_text::parse(t::read_file(t::tree() / ("out." + std::to_string(i))));
    ASSERT_TRUE(a);
    std::string first = (*a)["lines"][0];
    if (first.ends_with(" recorded)")) ++recorded;
    if (first == "outstanding: q-0000dddd was already closed; nothing written") ++already;
  }
  // One winner and seven latecomers add up to eight, so each process is accounted for and none
  // ended in some third outcome.
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(already, 7);
  // The printed answers alone would not reveal a double write, so the graph, the journal and the
  // index are each counted too.
  EXPECT_EQ(graph_decisions(), 1);
  EXPECT_EQ(jiv::question_rows::rows_of(journal(), "operator_question_closed"), 1u);
  EXPECT_EQ(jiv::question_rows::rows_of(index(), "operator_question_closed"), 1u);
}
