/*
 * Checks how claim rows, graph sessions and registry rows become the node maps and driver rows of
 * the board. Small builders make an open session, the same session closed by an added `ended_at`,
 * and a registry entry whose node and session id may be absent. Each test mixes good and bad rows
 * in one input, so precedence and dropped rows show in the same comparison.
 */
#include "board/org/drivers.h"

#include <gtest/gtest.h>

namespace ob = jiv::org_board;
using jiv::json_text::Json;
using jiv::state::AgentStatus;
using jiv::state::RegistryEntry;

namespace {

Json open_session(const std::string& sid, const std::string& phase = "execute") {
  return Json{{"phase", phase}, {"harness", "claude"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
}

Json closed_session(const std::string& sid) {
  Json s = open_session(sid);
  s["ended_at"] = "2026-01-01T01:00:00Z";
  return s;
}

RegistryEntry agent(const std::string& name, AgentStatus status, std::optional<std::string> node = std::nullopt,
                    std::optional<std::string> sid = std::nullopt) {
  RegistryEntry e;
  e.name = name;
  e.status = status;
  e.node = std::move(node);
  e.harness_session_id = std::move(sid);
  return e;
}

}  // namespace

TEST(BoardDrivers, ClaimAcquisitionTimesByNode) {
  // Node a keeps 9, the later of its two rows, and the bare prefix gives the empty node id.
  // Dropped are 1.5 (no integer), lane:c (another prefix) and 18446744073709551615, which does not
  // fit a signed 64-bit value.
  const Json claims = Json::parse(R"([{"key":"node:a","acquired_at":5},{"key":"node:","acquired_at":6},
      {"key":"node:b","acquired_at":1.5},{"key":"lane:c","acquired_at":7},{"key":"node:a","acquired_at":9},
      {"key":"node:d","acquired_at":18446744073709551615}])");
  EXPECT_EQ(ob::claim_acquired_at_by_node(claims), (std::map<std::string, std::int64_t>{{"a", 9}, {"", 6}}));
}

TEST(BoardDrivers, SessionNodesOpenFirstThenClosedOnANodeWithAPr) {
  // s1 goes to B although A comes first, because an open session outranks a closed one even on a
  // node with a pull request. s5 is closed on a node without one and maps nowhere; the spaces
  // around s4 survive.
  const std::vector<Json> rows = {
      Json{{"id", "A"}, {"status", "open"}, {"pr_number", 4}, {"sessions", {closed_session("s1")}}},
      Json{{"id", "B"}, {"status", "open"}, {"sessions", {open_session("s1")}}},
      Json{{"id", "C"}, {"status", "done"}, {"sessions", {open_session("s2")}}},
      Json{{"id", "D"}, {"status", "open"}, {"sessions", {open_session("s3", "ship"), open_session("   ")}}},
      Json{{"id", "E"}, {"sessions", {open_session(" s4 ")}}},
      Json{{"id", "F"}, {"status", "open"}, {"sessions", {closed_session("s5")}}},
  };
  EXPECT_EQ(ob::graph_session_nodes(rows), (std::map<std::string, std::string>{{"s1", "B"}, {" s4 ", "E"}}));
}

TEST(BoardDrivers, RunningAgentsWithANodeOrABoundSessionDrive) {
  // w2 has exited, so it keeps a token but gets no driver row. The second w1 row has no session
  // id: its driver row uses the name as token, not the sess-1 the token map holds for w1.
  const std::vector<RegistryEntry> rows = {
      agent("w1", AgentStatus::Busy, "n1", "sess-1"), agent("w2", AgentStatus::Exited, "n2"),
      agent("w3", AgentStatus::Live, std::nullopt, "sess-3"), agent("w4", AgentStatus::Idle),
      agent("w1", AgentStatus::Ready, "n5")};
  EXPECT_EQ(ob::driver_token_map(rows),
            (std::map<std::string, std::string>{{"w1", "sess-1"}, {"w2", "w2"}, {"w3", "sess-3"}, {"w4", "w4"}}));
  const auto drivers = ob::read_driver_rows(rows, {{"sess-3", "n3"}});
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0].dump(), R"({"name":"w1","node":"n1","token":"sess-1"})");
  EXPECT_EQ(drivers[1].dump(), R"({"name":"w3","node":"n3","token":"sess-3"})");
  EXPECT_EQ(drivers[2].dump(), R"({"name":"w1","node":"n5","token":"w1"})");
}
