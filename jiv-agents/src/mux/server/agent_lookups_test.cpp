// The Core's lookups over its own panes, workspaces and rows: the agent id a
// worker pane gets from its recorded session, the done badge a focused pane
// counts as seen, and the resume evidence a pane that resumes a session gives.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/pty/keeper.h"
#include "mux/pty/pty.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace agent_lookups_test {

using jiv::testing::tree;

// A Core fed by hand: panes and registry rows go in through the helpers, and the tests read the
// outcome from the lookups or from agent_row_table().
struct Rig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", tree() / "dev.sock", published};
  mux_pty::PaneChannels channels;

  // A pane running `cat`, entered as a spawn of `argv`, in a workspace of its own.
  void pane(uint64_t id, const std::vector<std::string>& argv) {
    // The child is `cat` whatever argv says: argv is only handed to register_spawned, never run
    // here. `cat` waits on its terminal, so the child stays alive for the table's liveness check.
    auto child = mux_pty::LocalPty::spawn_cmd_with_permit({"sh", "-c", "exec cat"}, 24, 80, std::nullopt, "dev", id,
                                                          channels, {});
    ASSERT_TRUE(child);
    SpawnedPane spawned;
    spawned.child = std::make_unique<mux_pty::PtyShell>(std::move(*child));
    ASSERT_TRUE(core.register_spawned(id, argv, 24, 80, "/r", std::move(spawned), ""));
    core.add_workspace("/r", id);
  }
  void rows(std::vector<mux_agents::RegistryAgent> rows) {
    core.handle_msg(msg::AgentRows{std::move(rows), {}, {}, {}, true});
  }
  // The pointer aims into the caller's vector, so the table must be kept in a variable while the
  // row is read. Null when no row has the name; the first match if several do.
  const proto::AgentRow* table_row(const std::vector<proto::AgentRow>& table, const std::string& name) {
    for (const auto& r : table)
      if (r.name == name) return &r;
    return nullptr;
  }
};

mux_agents::RegistryAgent row(std::string name, std::string harness, std::string session) {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.harness = std::move(harness);
  a.harness_session_id = std::move(session);
  return a;
}

TEST(CoreLookups, AWorkerPaneIsKnownByTheSessionItsMemberRecorded) {
  Rig rig;
  rig.pane(1, {"sh"});
  rig.rows({row("w1", "codex", "s1")});
  // The rows go in first because record_worker_pane passes the rows the Core holds to the member
  // rules, and that is where the member gets s1. The pane must already be in a workspace, or the
  // call returns with nothing recorded.
  rig.core.record_worker_pane(1, "w1", "/r");
  // No row points at the pane; the member's session binds it.
  EXPECT_EQ(rig.core.jiv_id_for_pane_with_agents(1, {}), "s1");
  auto named = row("w1", "codex", "s1");
  named.jiv_id = "ses_w1";
  // Given a row with the same session, the answer is its jiv_id; s1 was only the answer while no
  // row was passed.
  EXPECT_EQ(rig.core.jiv_id_for_pane_with_agents(1, {named}), "ses_w1");
  EXPECT_EQ(rig.core.worker_pane_for_agent(named), 1u);
  // The agent table binds the row to that pane too.
  rig.rows({named});
  const auto table = rig.core.agent_row_table();
  const proto::AgentRow* shown = rig.table_row(table, "w1");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->pane_id, 1u);
}

TEST(CoreLookups, FocusingAPaneSeesItsDoneBadge) {
  struct Case {
    const char* what;
    std::optional<mux_agents::WorkState> state;
    bool exited;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"done", mux_agents::WorkState::Done, false, true},
      {"still working", mux_agents::WorkState::Working, false, false},
      {"exited", mux_agents::WorkState::Done, true, false},
  };
  for (const auto& c : cases) {
    // A new Core for each case: seen_done_ lives in the Core, so a shared one could carry pane 1's
    // mark from the first case into the next.
    Rig rig;
    rig.pane(1, {"sh"});
    auto a = row("w1", "codex", "s1");
    // "dev" is the Core's own session and 1 the pane just made, so the row is bound without a
    // member record.
    a.mux = mux_agents::MuxBinding{"dev", 1};
    a.state = c.state;
    a.exited = c.exited;
    rig.rows({a});
    auto box = std::make_shared<Outbox>();
    rig.core.handle_msg(msg::Attach{"/r", "/r", box, 7, 24, 80});
    proto::Command focus{proto::CommandVariant::FocusPane, {proto::Value(uint64_t{1})}};
    // The 7 is the id the client attached with, which ties the command to it. The rows are already
    // in, as mark_seen_if_done judges the pane by the rows held when it runs.
    rig.core.handle_msg(msg::Forwarded{7, proto::ClientMsg{proto::ClientVariant::Command, {proto::nested(focus)}}});
    const auto table = rig.core.agent_row_table();
    const proto::AgentRow* shown = rig.table_row(table, "w1");
    ASSERT_NE(shown, nullptr) << c.what;
    EXPECT_EQ(shown->seen, c.seen) << c.what;
  }
}

TEST(CoreLookups, APaneResumingARowsSessionKeepsItFromBeingResumedAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool resumable;
  };
  // The first case puts `env` and an assignment before the harness, so the resumed session has to
  // be found past them. Its s1 equals the row's session and blocks a resume; s2 does not.
  const std::vector<Case> cases = {
      {"a live pane resumes the session", {"env", "JIV_NODE=n1", "claude", "--resume", "s1"}, false},
      {"a pane resuming another session", {"claude", "--resume", "s2"}, true},
      {"a pane resuming nothing", {"sh"}, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    // `cat` prints no shell marks, so the pane's activity is unmeasured, which the table still
    // counts as a running harness.
    rig.pane(1, c.argv);
    auto a = row("w1", "claude", "s1");
    a.exited = true;
    rig.rows({a});
    const auto table = rig.core.agent_row_table();
    const proto::AgentRow* shown = rig.table_row(table, "w1");
    ASSERT_NE(shown, nullptr) << c.what;
    EXPECT_EQ(shown->resumable, c.resumable) << c.what;
    EXPECT_EQ(shown->no_pane_reason.has_value(), !c.resumable) << c.what;
  }
}

}  // namespace agent_lookups_test
}  // namespace jiv::mux_server
