/*
 * Pins down when a merge hold may be released and with which exact refusal otherwise. One test
 * reads question ids out of hold text; the others fill a Store with decision envelopes and
 * operator prompts, then ask release_evidence_refusal whether a decision id lifts the hold. An
 * empty answer lets the release pass, and a refusal is compared through its JSON text. In these
 * cases exit code 5 goes with a store that cannot be read, and 3 with evidence that was looked up
 * and does not count.
 */
#include "merge/holds/release_authority.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::merge_hold {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The first row fixes three rules at once: both spellings of q-ab12 fold into one id, a line break
// does not end the search, and ids keep the order of first appearance, since sorting would put
// q-7f3a first.
TEST(ReleaseAuthority, QuestionIdsAreWholeWordsLowerCasedOnce) {
  struct Case {
    // In the second row a bare q- has no id after it, xq-ab12 starts inside a word, and q-ab12x is
    // taken whole rather than cut to q-ab12. The underscore row yields nothing because q-a stops
    // in the middle of a word.
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {"waiting on q-AB12 and Q-ab12\nthen q-7f3a", {"q-ab12", "q-7f3a"}},
      {"q- alone, xq-ab12 inside a word, q-ab12x", {"q-ab12x"}},
      {"(q-9) in parentheses", {"q-9"}},
      {"q-a_b is no word end", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(named_question_ids(c.text), c.ids) << c.text;
}

// A decisions.jsonl of envelopes, an agents journal and an empty graph place.
struct Store {
  fs::path graph = t::tree() / "graph" / "graph.db";
  fs::path decisions = t::tree() / "state" / "decisions.jsonl";
  fs::path journal = t::tree() / "agents" / "events.jsonl";
  std::string lines;

  // Members of extra are laid over the standard data, so a caller can add a trace or supersedes
  // link, or replace a standard member. With no trace, the ruling names no agent session.
  void rule(const std::string& id, const std::string& subject, const std::string& source,
            const std::string& ts = "2027-01-15T08:00:00Z", Json extra = Json::object()) {
    Json data{{"decision_id", id}, {"decision", "release"}, {"subject", subject}, {"authority_source", source}};
    for (auto& [k, v] : extra.items()) data[k] = v;
    add(Json{{"ts", ts}, {"type", "operator_decision"}, {"source", "target"}, {"data", data}});
  }
  // The file is rewritten from lines on each call, so envelopes stand in call order and a
  // retraction or superseding ruling comes after the decision it ends.
  void add(const Json& envelope) {
    lines += envelope.dump() + "\n";
    t::write_file(decisions, lines);
  }
  // An operator's prompt into `session`, `ago_ms` before 2027-01-15T08:00:00Z.
  void submit(const std::string& session, std::int64_t ago_ms) {
    // The base is 2027-01-15T08:00:00Z in milliseconds, the default time of a ruling. An ago_ms of
    // 300'000 gives 1'799'999'700'000, which is 07:55:00Z. The envelope's own ts is the same for
    // each prompt, so only submit_ms tells a fresh prompt from a stale one.
    const std::int64_t at = 1'800'000'000'000 - ago_ms;
    std::string prior = t::read_file(journal);
    t::write_file(journal, prior + R"({"ts":"2027-01-15T07:50:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s","pane":"%1","via":"pane","resolution":"ok","harness_session":")" +
                               session + R"(","submit_ms":)" + std::to_string(at) + "}}\n");
  }
  // No value means the evidence lifts the hold. The default node ab-1 is the one the test rulings
  // sit at or miss.
  std::optional<std::string> refusal(const std::string& set_by, const std::string& text, const std::string& evidence,
                                     const std::string& node = "ab-1") const {
    auto r = release_evidence_refusal(node, set_by, text, evidence, graph, decisions, journal);
    if (!r) return std::nullopt;
    return r->dump();
  }
};

// Builds the whole expected refusal, so a changed code, a changed word or an extra member fails
// the comparison.
std::string refused(int code, const std::string& detail) {
  return Json{{"outcome", "refused"}, {"exit_code", code}, {"detail", detail}}.dump();
}

TEST(ReleaseAuthority, OnlyAnOperatorOrQuestionHoldDemandsARuling) {
  Store s;  // no store exists at all
  // Neither hold demands a ruling, so arbitrary evidence passes although no store exists. The
  // first text names no question, and "user " with its trailing blank is not taken for the
  // operator.
  EXPECT_FALSE(s.refusal("agent-7", "waiting on the schema\nschema approved", "anything"));
  EXPECT_FALSE(s.refusal("user ", "waiting\nlater", "x"));
  const std::string none = "the decision store is unreadable";
  // "USER" and "User" are the operator; the store is then asked. A directory in
  // the store's place cannot be read: the release is refused, not assumed.
  fs::create_directories(s.decisions);
  for (const char* who : {"user", "USER", "User"}) {
    auto r = s.refusal(who, "r\nw", "d-1");
    ASSERT_TRUE(r) << who;
    EXPECT_NE(r->find(R"("exit_code":5)"), std::string::npos) << *r;
    EXPECT_NE(r->find("refusing to assume the release is lawful; a live ruling at node ab-1 lifts this hold"),
              std::string::npos)
        << *r;
  }
  // An agent's hold naming a question demands a ruling too; the subjects list the node and the one question.
  auto q = s.refusal("agent-7", "waits on q-AB12\nQ-ab12 answered", "d-1");
  ASSERT_TRUE(q);
  EXPECT_NE(q->find("a live ruling at node ab-1 or question:q-ab12 lifts this hold"), std::string::npos) << *q;
  EXPECT_NE(q->find(none), std::string::npos) << *q;
}

TEST(ReleaseAuthority, TheEvidenceMustBeALiveAttendedLawAtTheNodeOrQuestion) {
  Store s;
  // The subject differs in case from node ab-1, and so does the question ruling below from q-ab12:
  // subjects must match without regard to case.
  s.rule("d-node", "AB-1", "operator");
  s.rule("d-question", "question:Q-AB12", "chat_attested");
  s.rule("d-early", "ab-1", "operator", "2026-08-20T23:59:59Z");
  s.rule("d-agent", "ab-1", "agent");
  s.rule("d-elsewhere", "ab-2", "operator");
  s.rule("d-retracted", "ab-1", "operator");
  // The target is spelled in capitals, so a retraction has to find its decision without regard to
  // case.
  s.add(Json{{"ts", "2027-01-15T08:01:00Z"}, {"type", "decision_retracted"}, {"data", {{"target_decision_id", "D-RETRACTED"}}}});
  s.rule("d-superseded", "ab-1", "operator");
  // The superseding ruling sits at ab-9, which shows that a supersedes link ends a decision even
  // when the newer one governs another node.
  s.rule("d-later", "ab-9", "operator", "2027-01-15T08:02:00Z", Json{{"supersedes", "d-superseded"}});
  s.rule("d-witnessed", "ab-1", "operator", "2027-01-15T08:00:00Z", Json{{"trace", {{"actor_session", "ses_Lead"}}}});
  s.rule("d-other-session", "ab-1", "operator", "2027-01-15T08:00:00Z", Json{{"trace", {{"actor_session", "ses_Peer"}}}});
  s.rule("d-stale", "ab-1", "operator", "2027-01-15T08:00:00Z", Json{{"trace", {{"actor_session", "ses_Stale"}}}});
  s.rule("d-unwitnessed", "ab-1", "operator", "2027-01-15T08:00:00Z", Json{{"trace", {{"actor_session", "ses_Nobody"}}}});
  s.submit("ses_Lead", 5 * 60'000);
  // This fresher prompt belongs to a session whose name merely begins with ses_Lead. No ruling
  // names it, so it must not vouch for any of them.
  s.submit("ses_Lead2", 60'000);
  s.submit("ses_Stale", 11 * 60'000);
  // ses_Peer's operator prompted another session only.
  const std::string subjects = "node ab-1 or question:q-ab12";
  const std::string text = "waits on q-ab12\nanswered";
  // The source argument is pasted as is, so the unattended cases can append their reason after
  // "operator". Those rulings carry the right source and subject and fail only for want of a
  // matching recent prompt.
  auto not_superuser = [&](const std::string& id, const std::string& source) {
    return refused(3, "decision " + id + " is not superuser lane (authority_source=" + source +
                          "): only an operator or chat_attested ruling at " + subjects + " lifts this hold");
  };
  struct Case {
    const char* name;
    std::string set_by, evidence;
    std::optional<std::string> out;
  } cases[] = {
      {"a node ruling in another case, evidence with blanks and case", "user", "  D-NODE ", std::nullopt},
      {"a question ruling, chat attested", "agent-7", "d-question", std::nullopt},
      {"a ruling outside every agent session", "user", "d-node", std::nullopt},
      {"a ruling with its session's prompt five minutes before", "user", "d-witnessed", std::nullopt},
      {"no such decision, quoted untrimmed", "user", " d-none ",
       refused(3, "no live decision ' d-none ': this hold was set by user, so the release evidence must be a live "
                  "superuser-lane ruling at " + subjects)},
      {"retracted", "user", "d-retracted",
       refused(3, "no live decision 'd-retracted': this hold was set by user, so the release evidence must be a live "
                  "superuser-lane ruling at " + subjects)},
      {"superseded", "user", "d-superseded",
       refused(3, "no live decision 'd-superseded': this hold was set by user, so the release evidence must be a "
                  "live superuser-lane ruling at " + subjects)},
      {"an operator ruling before the cut-over", "user", "d-early", not_superuser("d-early", "operator")},
      {"an agent's ruling", "user", "d-agent", not_superuser("d-agent", "agent")},
      {"an agent session's ruling without the prompt", "user", "d-unwitnessed",
       not_superuser("d-unwitnessed", "operator, not written in an attended operator turn")},
      {"the prompt went into another session", "user", "d-other-session",
       not_superuser("d-other-session", "operator, not written in an attended operator turn")},
      {"the prompt is eleven minutes old", "user", "d-stale",
       not_superuser("d-stale", "operator, not written in an attended operator turn")},
      {"a law at another subject", "user", "d-elsewhere",
       refused(3, "decision d-elsewhere sits at subject 'ab-2', which governs nothing here: an operator ruling lifts "
                  "only a hold at " + subjects)},
  };
  // The text names q-ab12, so both the node and the question are lawful subjects in each case.
  // Five minutes passes and eleven fails; the exact limit between them is not pinned here.
  for (const auto& c : cases) EXPECT_EQ(s.refusal(c.set_by, text, c.evidence), c.out) << c.name;
  // Without a question, a question ruling governs nothing.
  auto q = s.refusal("user", "plain\nhold", "d-question");
  ASSERT_TRUE(q);
  // The refusal quotes the subject as the ruling wrote it, capitals included, although matching
  // ignores case.
  EXPECT_NE(q->find("sits at subject 'question:Q-AB12'"), std::string::npos) << *q;
}

}  // namespace
}  // namespace jiv::merge_hold
