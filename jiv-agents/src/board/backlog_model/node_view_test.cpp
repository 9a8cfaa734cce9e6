// One node in full: links both ways, sessions and their actions, pull requests,
// notes and decisions.
#include "board/backlog_model/node_view.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using testing::inputs_of;
using testing::js;

// The row with id n appears twice, apart from each other, so tests can tell what is read from the
// first row and what is gathered from both. The ids gone, p2 and x have no row at all, which
// exercises links to missing nodes.
Inputs sample() {
  auto in = inputs_of({
      R"({"id":"n","slug":"the-node","title":"Node","cwd":"/tmp/it's","blocked_by":["gone","b"],"parent":["p1","p2"],)"
      R"("pr_number":42,"pr_url":"u","additional_prs":[{"number":7,"merge_status":"MERGED"},{"number":"8"},{"number":12.0}],)"
      R"("decisions":"text","decision_ids":["d-1"],"current_state":{"phase":"x"},)"
      R"("sessions":[{"session_id":"h-res","model":"own","observed_model":{"model":"seen"}},{"session_id":"h-none"},{}],)"
      R"("progress_notes":[{"text":"only"},{"text":"c","kind":"comment","ts":"02","author":5},{"text":"C","kind":"Comment","ts":"09"},)"
      R"({"text":"r","kind":"reply","ts":"02"},7]})",
      R"({"id":"b","title":"Blocker","status":"ready"})",
      R"({"id":"p1","title":"P1"})",
      R"({"id":"kid","parent":["x","n"]})",
      R"({"id":"n","sessions":[{"session_id":"h-pane","phase":"ship"}]})",
      R"({"id":9,"slug":"numeric"})",
  });
  // Agents join sessions through harness_session_id: h-res is resumable without a pane, h-pane has
  // a pane, and h-none is left without an agent row.
  proto::AgentRow res;
  res.name = "resumer";
  res.harness_session_id = "h-res";
  res.badge = proto::AgentBadge::blocked;
  res.resumable = true;
  proto::AgentRow pane;
  pane.name = "paned";
  pane.harness_session_id = "h-pane";
  pane.pane_id = 3;
  in.agents = {res, pane};
  return in;
}

TEST(NodeView, LinksBothWaysAndBySlug) {
  auto in = sample();
  auto by_slug = node(in, "the-node");
  ASSERT_TRUE(by_slug);
  EXPECT_EQ(by_slug->card.id, "n");
  // A link to a missing row keeps only its id, so gone is still listed; b has a row, and its
  // status ready puts it in the column Next.
  EXPECT_EQ(by_slug->blocked_by,
            (std::vector<Link>{{"gone", std::nullopt, std::nullopt, std::nullopt}, {"b", "Blocker", "Next", "ready"}}));
  EXPECT_TRUE(by_slug->card.blocked);
  EXPECT_EQ(by_slug->parent.size(), 2u);
  EXPECT_EQ(by_slug->parent[1].title, std::nullopt);
  ASSERT_EQ(by_slug->children.size(), 1u) << "reverse links use the real id";
  EXPECT_EQ(by_slug->children[0].id, "kid");
  // Nothing in row b names n; the link is found by scanning for rows whose blocked_by holds b.
  EXPECT_EQ(node(in, "b")->blocks.size(), 1u);
  EXPECT_FALSE(node(in, "numeric")) << "a row whose id is a number gives no view";
  EXPECT_FALSE(node(in, "nowhere"));
  EXPECT_EQ(by_slug->current_state, js(R"({"phase":"x"})"));
  EXPECT_FALSE(by_slug->details);
}

TEST(NodeView, SessionsAndTheirActions) {
  auto v = node(sample(), "n");
  ASSERT_TRUE(v);
  // Three sessions come from the first row n, the empty object included, and one from the second.
  ASSERT_EQ(v->sessions.size(), 4u);
  EXPECT_EQ(v->sessions[0].action, "resume");
  // The apostrophe in the directory closes the single-quoted shell word, is escaped, and reopens
  // it.
  EXPECT_EQ(v->sessions[0].command, "jiv agents resume h-res --cross-project --cwd '/tmp/it'\\''s'");
  // The observed model wins over the session's own model field.
  EXPECT_EQ(v->sessions[0].model, "seen");
  EXPECT_EQ(v->sessions[0].agent, "resumer");
  EXPECT_EQ(v->sessions[1].action, "none");
  EXPECT_EQ(v->sessions[1].reason, "no registry row");
  EXPECT_EQ(v->sessions[1].command, "jiv agents adopt h-none --cross-project");
  EXPECT_EQ(v->sessions[2].reason, "no registry row");
  // Without a session id there is nothing to adopt, so the reason stays and the command is absent.
  EXPECT_EQ(v->sessions[2].command, std::nullopt);
  EXPECT_EQ(v->sessions[3].action, "attach") << "the second row of the same id adds its sessions";
  EXPECT_EQ(v->sessions[3].command, "jiv agents attach paned");
  EXPECT_EQ(v->sessions[3].phase, "ship");
}

TEST(NodeView, PullRequestsNotesAndDecisions) {
  auto v = node(sample(), "n");
  ASSERT_TRUE(v);
  // Number 42 comes from the row's own pr_number and pr_url. Of the additional ones only 7 stays:
  // the string "8" and the floating-point 12.0 are dropped.
  EXPECT_EQ(v->prs, (std::vector<Pr>{{42, "u", std::nullopt}, {7, std::nullopt, "MERGED"}}));
  std::string order;
  // An underscore marks a note with empty text, which is what the bare 7 in the list becomes.
  for (const auto& n : v->notes) order += n.text.empty() ? "_" : n.text;
  EXPECT_EQ(order, "crConly_") << "discussion oldest first in stored order on ties, then the rest newest first";
  EXPECT_EQ(v->notes[0].author, std::nullopt) << "a numeric author is dropped";
  EXPECT_TRUE(v->decisions.empty()) << "a string `decisions` hides `decision_ids`";
  auto null_decisions = inputs_of({R"({"id":"a","decisions":null,"decision_ids":["d-1"]})"});
  // A null value counts as present too, so decision_ids is not consulted.
  EXPECT_TRUE(node(null_decisions, "a")->decisions.empty());
  auto ids = inputs_of({R"({"id":"a","decision_ids":["d-1",2]})"});
  EXPECT_EQ(node(ids, "a")->decisions, (std::vector<Json>{js("\"d-1\""), js("2")}));
}

}  // namespace
}  // namespace jiv::backlog_model
