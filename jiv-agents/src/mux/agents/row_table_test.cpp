/*
 * Builds small registry lists by hand and checks the joined table, the pane binding and the key
 * lookups against them. The helpers make a row, place it on a pane and wrap a list in Inputs, so
 * each test sets only the facts it is about. Most hooks stay empty, which also exercises the
 * join's defaults. The expected indexes rely on the table's order: tree panes, then unclaimed
 * registry rows, then outside entries.
 */
#include "mux/agents/row_table.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::row_table {
namespace {

using proto::AgentNoPaneReason;
using proto::Reach;

// The default harness gives a row without an attach id the reach `follow`, and the stub in
// inputs() treats it as resumable.
RegistryAgent row(const std::string& name, std::optional<std::string> harness = "claude") {
  RegistryAgent r;
  r.name = name;
  r.harness = std::move(harness);
  r.cwd = "/p/" + name;
  return r;
}

RegistryAgent on_pane(RegistryAgent r, const std::string& session, uint64_t pane) {
  r.mux = agents_view::MuxBinding{};
  r.mux->session = session;
  r.mux->pane_id = pane;
  return r;
}

Inputs inputs(const std::vector<RegistryAgent>& rows) {
  Inputs in;
  in.session = "t1";
  // Keeps a pointer to the caller's list, so that list must be a named variable that outlives the
  // Inputs.
  in.rows = &rows;
  // Replaces the default lookup, so the expectations do not depend on the real table of resume
  // forms.
  in.resume_form = [](std::string_view h) { return h == "claude" || h == "codex"; };
  return in;
}

TEST(AgentRows, TreePanesBindOnceAndTheRestGoOffTreeOrNowhere) {
  // All three rows name pane 5. The first takes it, the second becomes off-tree, and the third
  // belongs to another session and is dropped; with the plain pane 6 that makes three rows.
  const std::vector<RegistryAgent> rows = {on_pane(row("a"), "t1", 5), on_pane(row("b"), "t1", 5),
                                           on_pane(row("c"), "other", 5)};
  Inputs in = inputs(rows);
  in.tree = {{1, 10, 5}, {1, 10, 6}};
  in.panes[5] = PaneFacts{"/p/a", "a-label", {}, false, proto::PaneActivity::running, {}};
  in.panes[6] = PaneFacts{"/w/plain", "zsh", std::string("acct"), false, proto::PaneActivity::idle, 12};
  const auto t = agent_rows(in);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "a");
  EXPECT_EQ(t[0].pane_id, 5u);
  EXPECT_EQ(t[0].pane_activity, proto::PaneActivity::running);
  EXPECT_EQ(t[0].reach, Reach::follow);
  EXPECT_EQ(t[1].name, "zsh") << "a tree pane bound to no row is a plain row";
  EXPECT_EQ(t[1].reach, Reach::locate);
  EXPECT_EQ(t[1].cwd_base, "plain");
  EXPECT_EQ(t[1].last_activity_age_s, 12u);
  EXPECT_EQ(t[2].name, "b") << "the second row naming the pane is off-tree";
  EXPECT_FALSE(t[2].pane_id);
  EXPECT_EQ(t[2].reach, Reach::locate);
}

TEST(AgentRows, SidelineDispositions) {
  auto exited = row("e");
  exited.exited = true;
  exited.harness_session_id = "s1";
  auto unmeasured = row("u");
  unmeasured.harness_session_id = "s2";
  auto zcode = row("z", "zcode");
  zcode.harness_session_id = "s3";
  auto bare = row("n", std::nullopt);
  const std::vector<RegistryAgent> rows = {exited, unmeasured, zcode, bare};
  // There is no tree, so every row is on the sideline and the results keep the order of the list.
  const auto t = agent_rows(inputs(rows));
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(t[0].resumable);
  EXPECT_FALSE(t[0].no_pane_reason);
  EXPECT_TRUE(t[0].exited);
  EXPECT_EQ(receipt_reason(t[1]), "liveness was never measured");
  EXPECT_EQ(receipt_reason(t[2]), "harness cannot resume sessions");
  EXPECT_EQ(receipt_reason(t[3]), "harness is missing");
  EXPECT_FALSE(t[1].resumable);
}

TEST(BindAgentToPane, PassesInOrder) {
  auto ended = on_pane(row("ended"), "t1", 5);
  ended.exited = true;
  auto attached = row("att");
  attached.attach_id = "abcd1234";
  const std::map<std::string, uint64_t> attach = {{"abcd1234", 5}};
  // Pane 5 is claimed twice. The live pass runs through both ways of binding before ended rows are
  // considered, so index 1 wins; the next check shows the ended row does bind when it is alone.
  EXPECT_EQ(bind_agent_to_pane({ended, attached}, "t1", 5, attach, {}), 1u) << "a live row by attach id beats an ended reference";
  EXPECT_EQ(bind_agent_to_pane({ended}, "t1", 5, {}, {}), 0u);
  auto worker = row("w");
  auto fallback = [](const RegistryAgent& r) -> std::optional<uint64_t> {
    if (r.name == "w") return 7;
    return std::nullopt;
  };
  // The attach id of the first row leads to pane 5, not 7, and the fallback does not know it, so
  // the search moves on to the worker at index 1.
  EXPECT_EQ(bind_agent_to_pane({attached, worker}, "t1", 7, attach, fallback), 1u);
  EXPECT_FALSE(bind_agent_to_pane({worker}, "t1", 8, attach, fallback));
}

TEST(TruthReading, KeysInOrder) {
  auto reading = [](uint64_t age) {
    TruthReading t;
    t.last_activity_age_s = age;
    return t;
  };
  const std::map<std::string, TruthReading> readings = {{"s1", reading(1)}, {"u1", reading(2)}, {"n", reading(3)}};
  auto r = row("n");
  EXPECT_EQ(truth_reading(readings, r)->last_activity_age_s, 3u);
  r.claude_session_uuid = "u1";
  EXPECT_EQ(truth_reading(readings, r)->last_activity_age_s, 2u);
  r.harness_session_id = "s1";
  EXPECT_EQ(truth_reading(readings, r)->last_activity_age_s, 1u);
  // The Claude id "u1" is still set and has a reading of 2, yet the result must be 3: a missed
  // session id does not fall through to it.
  r.harness_session_id = "missing";
  EXPECT_EQ(truth_reading(readings, r)->last_activity_age_s, 3u) << "a miss falls back to the name";
  EXPECT_FALSE(truth_reading({}, r));
}

TEST(AgentRows, TombstonesAndExternalEntries) {
  auto gone = row("g");
  gone.exited = true;
  gone.attach_id = "a1";
  gone.harness_session_id = "s1";
  const std::vector<RegistryAgent> rows = {gone};
  Inputs in = inputs(rows);
  in.workspaces = {{1, std::nullopt, {"/w"}}, {2, std::nullopt, {"/w/sub"}}};
  squad_store::StoredMember m;
  // The member has no session id, so it is matched to the registry row by attach id alone.
  m.attach_id = "a1";
  m.tombstone = true;
  in.squad_members[2] = {m};
  squad_store::ExternalLifecycle e;
  e.attach_id = "x1";
  e.name = "ext";
  // Both origins own this directory; "/w/sub" with 6 characters beats "/w" with 2, which selects
  // workspace 2.
  e.cwd = "/w/sub/deep";
  e.state = squad_store::ExternalState::failed;
  in.external = {e};
  const auto t = agent_rows(in);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].tombstone);
  EXPECT_EQ(t[0].squad, 2u);
  EXPECT_EQ(t[0].attach_id, "a1");
  // Also shows that the ended row has no no-pane reason, since that would be reported ahead of the
  // tombstone.
  EXPECT_EQ(receipt_reason(t[0]), "tombstoned member; dismissable");
  EXPECT_TRUE(t[1].external);
  EXPECT_EQ(t[1].squad, 2u) << "the longest owning origin";
  // The entry failed without giving a reason, so the fixed text stands in.
  EXPECT_EQ(t[1].reason, "stop failed");
  EXPECT_EQ(t[1].cwd_base, "deep");
}

TEST(CwdBase, LastComponentOrTheWholeText) {
  EXPECT_EQ(cwd_base("/a/b"), "b");
  EXPECT_EQ(cwd_base("/"), "/");
  EXPECT_EQ(cwd_base("/a/.."), "/a/..");
  EXPECT_FALSE(cwd_base(""));
}

}  // namespace
}  // namespace jiv::mux_agents::row_table
