// The decision an answer becomes and the merge-grant readings of a question row.

#include "needs/questions/clear_decisions.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::clear_decisions {
namespace {

// Forty hex digits, the length of a full commit hash, which the grant subject below ends in.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// Wraps data in the envelope fields of a question row; an empty `ts` can be passed to test the
// missing asked_at.
Json row_with(Json data, std::string ts = "2026-03-01T10:00:00.000Z") {
  return Json{{"ts", ts}, {"type", "operator_question"}, {"source", "target"}, {"data", std::move(data)}};
}

// Carries both a node and a grant subject, so the tests can show which of the two becomes the
// decision's subject.
Json grant_row() {
  return row_with(Json{{"question_id", "q-0000000a"},
                       {"question", "Merge PR 12?"},
                       {"asker", "w1"},
                       {"node", "n-7"},
                       {"subject", "merge-grant:o/r#12@" + kSha}});
}

// `n` is unsigned on purpose: the reader of the recommendation accepts only numbers stored as
// unsigned.
Json recommended(const Json& options, std::uint64_t n) {
  return row_with(Json{{"question_id", "q-1"},
                       {"options", options},
                       {"context", Json{{"recommendation", Json{{"option", n}, {"why", "w"}}}}}});
}

// Covers both ways to a grant: words that approve on their own, and picks of a recommended option.
TEST(ClearDecisions, AnswerGrants) {
  // With no recommendation in the row, only the direct words can grant.
  Json plain = row_with(Json{{"question_id", "q-1"}});
  for (const char* yes : {"MERGE IT!", " yes ", "lgtm.", "Go ahead", "merge authorized for this head", "y?!"})
    EXPECT_TRUE(merge_answer_grants(plain, yes)) << yes;
  for (const char* no : {"yes, but wait", "no", "", "merged", "ship"}) EXPECT_FALSE(merge_answer_grants(plain, no)) << no;

  // Option 2 is recommended and approves because its text starts with "ship it" and a comma.
  // Picking it takes its number or its full text; "ship" is too short for either.
  Json ship = recommended(Json::array({Json{{"n", 1}, {"text", "wait"}}, Json{{"n", 2}, {"text", "Ship it, then watch CI"}}}), 2);
  for (const char* yes : {"2", "2.", "2) now", "2: go", "ship it, then watch ci"})
    EXPECT_TRUE(merge_answer_grants(ship, yes)) << yes;
  for (const char* no : {"20", "2x", "ship"}) EXPECT_FALSE(merge_answer_grants(ship, no)) << no;

  // A bare "yes" option is whole: an answer beginning with it picks it.
  Json bare_yes = recommended(Json::array({"yes", "no"}), 1);
  // The same answer passes here and fails on the next line: only a recommended "yes" option makes
  // words after "yes" acceptable.
  EXPECT_TRUE(merge_answer_grants(bare_yes, "yes, and thanks"));
  EXPECT_FALSE(merge_answer_grants(plain, "yes, and thanks"));
  // Not approving: a phrase that does not begin with an approval, or a mark after it.
  EXPECT_FALSE(merge_answer_grants(recommended(Json::array({"wait for review"}), 1), "1"));
  // The full stop is neither a blank nor a comma, so this option does not approve and picking it
  // by number grants nothing.
  EXPECT_FALSE(merge_answer_grants(recommended(Json::array({"merge."}), 1), "1"));
  EXPECT_TRUE(merge_answer_grants(recommended(Json::array({"merge"}), 1), "1"));
  // The number must be a positive whole number; an option without `n` counts by place.
  EXPECT_FALSE(merge_answer_grants(recommended(Json::array({"merge"}), 0), "1"));
  // Neither option has an `n`, so the second place counts as number 2.
  EXPECT_TRUE(merge_answer_grants(recommended(Json::array({Json{{"text", "x"}}, Json{{"text", "merge"}}}), 2), "2"));
}

// Checks the small readers that make_decision builds on, mostly with values missing or of the
// wrong kind.
TEST(ClearDecisions, RowReadings) {
  EXPECT_EQ(merge_grant_subject(grant_row()), std::optional<std::string>("merge-grant:o/r#12@" + kSha));
  EXPECT_FALSE(merge_grant_subject(row_with(Json{{"subject", "deploy-key"}})));
  EXPECT_FALSE(merge_grant_subject(Json{{"subject", "merge-grant:o/r#12@" + kSha}}));  // no data
  EXPECT_EQ(question_text(grant_row()), "Merge PR 12?");
  EXPECT_EQ(question_text(Json{{"question", "top"}}), "top");
  // The number in the data hides any other question text and reads as empty.
  EXPECT_EQ(question_text(row_with(Json{{"question", 3}})), "");
  // The cut counts characters, not bytes: "hé" is three bytes in UTF-8.
  EXPECT_EQ(cut_chars("héllo", 2), "hé");
  EXPECT_TRUE(operator_authority(Json()));
  EXPECT_TRUE(operator_authority(Json{{"authority_source", ""}}));
  EXPECT_FALSE(operator_authority(Json{{"authority_source", "team"}}));
}

// The provenance names no authority, so the operator is assumed and the grant goes through. The
// null origin must not show up among the keys.
TEST(ClearDecisions, OperatorMergeGrant) {
  auto made = make_decision(Json{{"decided_by", "someone"}, {"origin", nullptr}}, 2000, graph_test::graph(),
                            "q-0000000a", grant_row(), "Merge it!");
  ASSERT_OK(made);
  const Json& d = (*made)["data"];
  EXPECT_EQ((*made)["type"], "operator_decision");
  EXPECT_TRUE((*made)["ts"].get<std::string>().ends_with("+00:00"));
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order is part of the check. decided_by comes before authority_source because it was copied
  // from the provenance and then replaced in place, while the others were added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "trace", "decision", "subject", "question_id", "question",
                                            "asked_by", "asked_at", "decided_by", "authority_source", "attested_by",
                                            "rationale"}));
  EXPECT_EQ(d["decision"], "merge authorized for this head");
  EXPECT_EQ(d["subject"], "merge-grant:o/r#12@" + kSha);
  EXPECT_EQ(d["decided_by"], "operator");
  EXPECT_EQ(d["attested_by"], "question-board");
  EXPECT_EQ(d["rationale"], "Merge it!");
  EXPECT_EQ(d["asked_by"], "w1");
  EXPECT_EQ(d["trace"]["trace_id"], "n-7");
  EXPECT_EQ(d["trace"]["parent_span_id"], "q-0000000a");
  EXPECT_EQ(d["trace"]["span_id"], d["decision_id"]);
  EXPECT_EQ(d["trace"]["actor_kind"], "worker");  // no authority given
  EXPECT_TRUE(d["decision_id"].get<std::string>().starts_with("d-"));
  // Two characters for "d-" and eight hex digits for four bytes.
  EXPECT_EQ(d["decision_id"].get<std::string>().size(), 10u);
}

// A team's answer uses approving words on a grant question and still must not become a grant,
// because the authority is not the operator's.
TEST(ClearDecisions, TeamAnswersAndTheNodeCheck) {
  // The node has to exist in the graph, or expiry_ref would be left out of the first decision.
  graph_test::seed({Json::parse(R"({"id":"n-7","title":"T"})")});
  Json team{{"authority_source", "team"}, {"decided_by", "lead1234"}};
  auto made = make_decision(team, 5, graph_test::graph(), "q-0000000a", grant_row(), "merge it now");
  ASSERT_OK(made);
  const Json& d = (*made)["data"];
  EXPECT_EQ(d["decision"], "merge it now");  // already cut by the caller
  // Without operator authority the grant subject is passed over and the node is next in line.
  EXPECT_EQ(d["subject"], "n-7");
  // The cap of 5 cuts the question "Merge PR 12?"; the answer above is longer than 5 and stays
  // whole.
  EXPECT_EQ(d["question"], "Merge");
  EXPECT_FALSE(d.contains("rationale"));
  EXPECT_EQ(d["expiry_ref"], (Json{{"kind", "node"}, {"node_id", "n-7"}}));
  EXPECT_EQ(d["trace"]["actor_session"], "lead1234");

  // An empty asker gives way to the session id, and an empty `ts` leaves out asked_at. With no
  // node, the subject falls back to the question id.
  Json nodeless = row_with(Json{{"question_id", "q-2"}, {"asker", ""}, {"session_id", "s-abc"}}, "");
  auto free = make_decision(team, 2000, graph_test::graph(), "q-2", nodeless, "fine");
  ASSERT_OK(free);
  EXPECT_EQ((*free)["data"]["subject"], "question:q-2");
  EXPECT_EQ((*free)["data"]["trace"]["trace_id"], "none");
  EXPECT_EQ((*free)["data"]["asked_by"], "s-abc");
  EXPECT_FALSE((*free)["data"].contains("asked_at"));
  EXPECT_FALSE((*free)["data"].contains("expiry_ref"));

  // The node exists here too, yet an operator's decision gets no expiry_ref, since the node check
  // is for agent authorities.
  auto op = make_decision(Json{{"authority_source", "operator"}}, 2000, graph_test::graph(), "q-0000000a",
                          row_with(Json{{"node", "n-7"}}), "ok");
  ASSERT_OK(op);
  EXPECT_FALSE((*op)["data"].contains("expiry_ref"));
  EXPECT_EQ((*op)["data"]["trace"]["actor_kind"], "user");
  EXPECT_FALSE((*op)["data"]["trace"].contains("actor_session"));
}

}  // namespace
}  // namespace jiv::clear_decisions
