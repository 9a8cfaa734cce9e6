/*
 * Exercises the rebind pieces that need no running mux, keeper or registry file. A recording
 * lambda takes the place of the mux command, and hand-built JSON takes the place of a keeper's
 * answer. The plans share child pid 4242 and session kSid, so each verdict follows from comparing
 * an answer with those two values. The flip is checked by comparing whole rows.
 */
#include "daemon/convert/keeper_rebind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/convert/plan.h"
#include "registry/row/registry_entry.h"

namespace jiv::convert::keeper_rebind {
namespace {

const std::string kSid = "0b6e8a52-3c1d-4e7f-9a2b-5d4c3b2a1f00";

// Only the host varies between tests; the steps stay empty because neither hand_off nor
// verify_moved reads them.
ConvertPlan plan_at(ConvertHost host) {
  return ConvertPlan{"ada", "agy", "keeper-rebind", kSid, {}, std::move(host), true};
}

TEST(KeeperRebind, OnlyAKeeperPaneIsHandedOff) {
  std::vector<std::string> asked;
  auto op = [&](const std::string& session, uint64_t pane, const std::string& target) -> Result<void, std::string> {
    asked.push_back(session + ":" + std::to_string(pane) + " -> " + target);
    return {};
  };
  EXPECT_TRUE(hand_off(plan_at(KeeperPane{"main", "/k.sock", 7, 500, 4242}), "/s/mux/threads/ada.sock", op));
  auto refused = hand_off(plan_at(ServerPane{"main", 7, 4242}), "/s/mux/threads/ada.sock", op);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ada is not keeper-hosted; the rebind strategy has no socket to move");
  // One entry for two calls shows that the server-hosted plan was refused before op ran. The entry
  // also shows that op receives the session, pane and target, not the keeper's old socket
  // "/k.sock".
  EXPECT_EQ(asked, (std::vector<std::string>{"main:7 -> /s/mux/threads/ada.sock"}));
}

TEST(KeeperRebind, TheMovedKeeperMustProveItsChildAndSession) {
  using Json = json_text::Json;
  const auto plan = plan_at(HandedOffKeeper{"/t.sock", 500, 4242});
  // The number 5 is deliberate: string_items drops it, and the session id must still be found in
  // the strings that remain.
  const Json argv = {"agy", 5, "--session-id", kSid};
  struct Case {
    Json answer;
    std::string socket;
    std::string want;  // empty: proven
  };
  // Each failing case changes one thing from the proven answer, so its message can come from one
  // check alone. The pid -1 falls just below the accepted range and 4294967296 is 2^32, one past
  // its top. The argv "agy" is a string instead of an array, which yields no items and therefore
  // no session id.
  const std::vector<Case> cases = {
      {Json{{"child_pid", 4242}, {"keeper_pid", 500}, {"argv", argv}}, "/t.sock", ""},
      {Json{{"keeper_pid", 500}, {"argv", argv}}, "/t.sock", "the moved keeper answered no child pid"},
      {Json{{"child_pid", -1}, {"keeper_pid", 500}, {"argv", argv}}, "/t.sock",
       "the moved keeper answered no child pid"},
      {Json{{"child_pid", 4243}, {"keeper_pid", 500}, {"argv", argv}}, "/t.sock",
       "the moved keeper holds child 4243, but ada was converted at child 4242; refusing to bind the row to another "
       "process"},
      {Json{{"child_pid", 4242}, {"keeper_pid", 500}, {"argv", "agy"}}, "/t.sock",
       "the moved keeper answers no session id"},
      {Json{{"child_pid", 4242}, {"keeper_pid", 500}, {"argv", {"agy", "--session-id", "other"}}}, "/t.sock",
       "the moved keeper holds session other, but ada was converted at " + kSid +
           "; refusing to bind the row to another session"},
      {Json{{"child_pid", 4242}, {"keeper_pid", 4294967296}, {"argv", argv}}, "/t.sock",
       "the moved keeper answered no keeper pid"},
      {Json{{"child_pid", 4242}, {"keeper_pid", 500}, {"argv", argv}}, "", "the moved keeper was read from no socket path"},
  };
  for (const auto& c : cases) {
    auto got = verify_moved(plan, c.answer, c.socket);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->pid, 500u);
      EXPECT_EQ(got->keeper_child_pid, 4242u);
      EXPECT_EQ(got->session_id, kSid);
      EXPECT_EQ(got->socket_path, "/t.sock");
    } else {
      ASSERT_FALSE(got) << c.answer.dump();
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(KeeperRebind, TheThreadSocketSitsUnderTheBase) {
  EXPECT_EQ(thread_socket_path("/s", "ada"), "/s/mux/threads/ada.sock");
  // Nothing is escaped: the space stays, and the slash makes "a b" a directory with "c.sock"
  // inside it.
  EXPECT_EQ(thread_socket_path("/s", "a b/c"), "/s/mux/threads/a b/c.sock");
}

// Each field the flip rewrites starts with a value different from the one expected, so a skipped
// assignment shows up as a mismatch.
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
      {"with a start time", RebindOutcome{123456, "/s/mux/threads/ada.sock", 500, 4242, "s-1"}},
      {"without one the row's is cleared", RebindOutcome{std::nullopt, "/t.sock", 501, 4243, "s-1"}},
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
    // Busy must survive the flip, because setting the status is left to the caller.
    EXPECT_EQ(got.status, state::AgentStatus::Busy) << c.what;
  }
}

}  // namespace
}  // namespace jiv::convert::keeper_rebind
