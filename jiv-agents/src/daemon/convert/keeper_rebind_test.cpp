#include "daemon/convert/keeper_rebind.h"

#include <gtest/gtest.h>

#include "registry/row/registry_entry.h"

namespace jiv::convert::keeper_rebind {
namespace {

TEST(KeeperRebind, TheThreadSocketSitsUnderTheBase) {
  EXPECT_EQ(thread_socket_path("/s", "ada"), "/s/mux/threads/ada.sock");
  EXPECT_EQ(thread_socket_path("/s", "a b/c"), "/s/mux/threads/a b/c.sock");
}

TEST(KeeperRebind, TheFlipRewritesSevenFieldsAndNothingElse) {
  state::RegistryEntry row;
  row.name = "ada";
  row.cwd = "/w";
  row.harness = "agy";
  row.harness_session_id = "s-1";
  row.status = state::AgentStatus::Busy;
  row.substrate = "pane";
  row.mux = state::MuxRef{"main", 3};
  row.pid = 10;
  row.pid_start_time = 999;
  row.keeper_child_pid = 11;
  row.host_mode = "autonomous";
  row.messaging_socket_path = "/old.sock";

  struct Case {
    const char* what;
    RebindOutcome outcome;
  };
  const Case cases[] = {
      {"with a start time", RebindOutcome{123456, "/s/mux/threads/ada.sock", 500, 4242}},
      {"without one the row's is cleared", RebindOutcome{std::nullopt, "/t.sock", 501, 4243}},
  };
  for (const auto& c : cases) {
    auto got = row;
    flipped_row(got, c.outcome);
    auto want = row;
    want.substrate = "thread";
    want.mux.reset();
    want.messaging_socket_path = c.outcome.socket_path;
    want.pid_start_time = c.outcome.pid_start_time;
    want.pid = c.outcome.pid;
    want.keeper_child_pid = c.outcome.keeper_child_pid;
    want.host_mode = "interactive";
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(got.status, state::AgentStatus::Busy) << c.what;
  }
}

}  // namespace
}  // namespace jiv::convert::keeper_rebind
