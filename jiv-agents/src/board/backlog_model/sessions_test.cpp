// What can be done with a session, the command that opens one, the features an
// outside backend cannot serve, and a row's session ids.
#include "board/backlog_model/sessions.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using testing::inputs_of;
using testing::js;

// Leaves pane, attach id and badge unset, so a test adds just the member it is about.
proto::AgentRow agent_row(const char* name, const char* session) {
  proto::AgentRow r;
  r.name = name;
  r.harness_session_id = session;
  return r;
}

// Flattens the variant to text so that a table of cases can compare one string, the refusal's
// reason included.
std::string action_text(const SessionAction& a) {
  if (std::holds_alternative<Attach>(a)) return "attach";
  if (std::holds_alternative<Resume>(a)) return "resume";
  return "refused: " + std::get<Refused>(a).text;
}

// Each case sets members that would lead to different answers and expects the stronger one. The
// pane beats the working badge, the attach id beats done, and both badges beat resumable. A
// blocked agent is not refused for its badge; resumable alone decides.
TEST(SessionAction, TheRulesInOrder) {
  struct Case {
    std::optional<uint64_t> pane;
    std::optional<std::string> attach;
    std::optional<proto::AgentBadge> badge;
    bool resumable;
    std::string want;
  } cases[] = {
      {7, std::nullopt, proto::AgentBadge::working, false, "attach"},
      {std::nullopt, "at-1", proto::AgentBadge::done, false, "attach"},
      {std::nullopt, std::nullopt, proto::AgentBadge::working, true, "refused: working"},
      {std::nullopt, std::nullopt, proto::AgentBadge::done, true, "refused: done"},
      {std::nullopt, std::nullopt, proto::AgentBadge::blocked, true, "resume"},
      {std::nullopt, std::nullopt, proto::AgentBadge::blocked, false, "refused: not resumable"},
      {std::nullopt, std::nullopt, std::nullopt, false, "refused: not resumable"},
  };
  for (const auto& c : cases) {
    auto row = agent_row("w", "h");
    row.pane_id = c.pane;
    row.attach_id = c.attach;
    row.badge = c.badge;
    row.resumable = c.resumable;
    EXPECT_EQ(action_text(session_action(&row)), c.want);
  }
  // The null row stands outside the table because the loop always passes a real one.
  EXPECT_EQ(action_text(session_action(nullptr)), "refused: no registry row");
}

// One agent for each outcome: a pane to focus, an id to attach, a blocked agent to respawn, and a
// bare row that is refused.
TEST(OpenSession, CommandsCommandLinesAndRefusals) {
  auto paned = agent_row("paned", "h-pane");
  paned.pane_id = 7;
  auto attachable = agent_row("att", "h-att");
  attachable.attach_id = "at-1";
  auto resumable = agent_row("res", "h-res");
  resumable.badge = proto::AgentBadge::blocked;
  resumable.resumable = true;
  auto stuck = agent_row("stuck", "h-stuck");
  const std::vector<proto::AgentRow> agents{paned, attachable, resumable, stuck};

  auto focus = std::get<OpenCommands>(open_session(agents, "h-pane")).commands;
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].variant, proto::CommandVariant::FocusPane);
  EXPECT_EQ(focus[0].fields[0], proto::Value(uint64_t{7}));

  auto attach = std::get<OpenCommands>(open_session(agents, "h-att")).commands;
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].variant, proto::CommandVariant::AttachAgent);
  EXPECT_EQ(attach[0].fields[0], proto::Value(std::string("at-1")));
  // The second field is a record, not a plain value, and must be read back by its type. Portal 0
  // is compared as a set optional, so an unset portal would fail.
  const auto* placement = attach[0].fields[1].record<proto::PanePlacement>();
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->portal, std::optional<uint8_t>(0));
  EXPECT_EQ(placement->fallback, proto::PlacementFallback::NewTab);

  auto respawn = std::get<OpenCommands>(open_session(agents, "h-res")).commands;
  EXPECT_EQ(respawn[0].variant, proto::CommandVariant::RespawnAgent);
  // Respawning goes by the agent's name, not by the session id used to find it.
  EXPECT_EQ(respawn[0].fields[0], proto::Value(std::string("res")));

  EXPECT_EQ(std::get<Refused>(open_session(agents, "h-stuck")).text, "not resumable");
  // "h-pa" begins the id "h-pane" but equals none, so no row is found and the session is offered
  // for adoption.
  EXPECT_EQ(std::get<OpenCommandLine>(open_session(agents, "h-pa")).line, "jiv agents adopt h-pa --cross-project")
      << "no prefix matching";
}

// The same rows are asked twice, first as the graph and then as another backend, so the difference
// comes from the backend name alone.
TEST(Unavailable, OnlyOutsideTheGraph) {
  // The values probe what counts as supplied: the number 3, the empty text and the empty list do
  // not, while the parent text and the empty object do. "epic lanes" and "sessions" are therefore
  // missing from the expected list.
  auto in = inputs_of({R"({"id":"a","size":3,"parent":"p","details":"","blocked_by":[],"sessions":{}})"});
  EXPECT_TRUE(unavailable(in).empty());
  in.backend = "linear";
  std::vector<std::string> features;
  for (const auto& u : unavailable(in)) features.push_back(u.feature);
  EXPECT_EQ(features, (std::vector<std::string>{"card moves", "field edits", "size filter", "details", "blockers",
                                                "Done column"}));
  EXPECT_EQ(unavailable(in)[0].reason, "linear takes no rank writes");
  EXPECT_EQ(unavailable(in)[1].reason, "edit it in linear");
  EXPECT_EQ(unavailable(in)[2].reason, "linear supplies no size");
  // A second row with a text size is enough to bring the size filter back, so the entry at index 2
  // moves on to "details".
  in.rows.push_back(js(R"({"id":"b","size":"M"})"));
  EXPECT_EQ(unavailable(in)[2].feature, "details");
}

// The first row repeats "s" in its sessions and as the source, next to a numeric id, a session
// without an id and an empty spawner; one "s" is left.
TEST(RowSessionIds, DistinctInFirstSeenOrder) {
  EXPECT_EQ(row_session_ids(js(R"({"sessions":[{"session_id":"s"},{"session_id":"s"},{"session_id":3},{}],)"
                               R"("source_session_id":"s","spawned_by_session":""})")),
            std::vector<std::string>{"s"});
  // The ids are not sorted: "b" from the sessions comes before the source "a" and the spawner "c".
  EXPECT_EQ(
      row_session_ids(js(R"({"sessions":[{"session_id":"b"}],"source_session_id":"a","spawned_by_session":"c"})")),
      (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace jiv::backlog_model
