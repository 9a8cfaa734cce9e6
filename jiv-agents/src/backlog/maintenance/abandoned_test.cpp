/*
 * Pins the abandoned leg against a fixed clock, so that idle times, verdicts and report lines can
 * be compared exactly. Small helpers build execute rows and nodes whose stamps lie a chosen number
 * of seconds before that clock. The idle and verdict tests work on rows in memory, with a graph
 * path that does not exist, since none of their runs has a row to close. The reaping test seeds a
 * real store, lets the leg write, and reads the graph back to count the rows still open.
 */
#include "backlog/maintenance/abandoned.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/maintenance/detectors.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

const std::int64_t kLegNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

Json do_row(const std::string& sid, const std::string& started) {
  return Json{{"session_id", sid}, {"phase", "execute"}, {"harness", "codex"}, {"started_at", started}};
}

// A stamp `s` seconds before the leg's clock.
std::string ago(std::int64_t s) {
  // The clock is in milliseconds, so it is cut to seconds before the subtraction: ago(7200) gives
  // 2025-12-31T22:00:00Z.
  const std::int64_t t = kLegNow / 1000 - s;
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Members of `extra` are written last, so they can replace a default, as the status "done" does
// below, or add a member such as progress_notes.
Json node_with(const std::string& id, std::vector<Json> sessions, Json extra = Json::object()) {
  Json n = {{"id", id}, {"title", id}, {"status", "ready"}, {"sessions", sessions}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

using Roster = Result<std::map<std::string, std::vector<std::string>>, std::string>;

TEST(AbandonedLeg, IdleTimes) {
  const Json row = do_row("s1", ago(7200));
  EXPECT_EQ(do_row_idle_s(node_with("n", {row}), row, kLegNow), 7200);
  // The note of s1 is 60 s old and beats the row's start at 7200 s; the newer note of s2 must not
  // count, because it belongs to another session.
  const Json notes = node_with("n", {row}, Json{{"progress_notes", Json::array({
      Json{{"source_session_id", "s1"}, {"ts", ago(60)}}, Json{{"source_session_id", "s2"}, {"ts", ago(1)}}})}});
  EXPECT_EQ(do_row_idle_s(notes, row, kLegNow), 60);
  // With an unreadable start and no note there is nothing to measure from; the answer is none, not
  // zero, which would read as just active.
  const Json unparsed = do_row("s1", "not a time");
  EXPECT_EQ(do_row_idle_s(node_with("n", {unparsed}), unparsed, kLegNow), std::nullopt);
}

TEST(AbandonedLeg, RosterGateAndVerdicts) {
  int roster_calls = 0;
  ReachableWorkersSeam roster = [&]() -> Roster {
    ++roster_calls;
    return std::map<std::string, std::vector<std::string>>{{"ab-000003", {"w1", "w2"}}};
  };
  // Exactly 86400 s is 24h and still inside the bound, and a start that cannot be parsed is held
  // as well. With no row past the bound the roster is not asked, even under apply.
  const std::vector<Json> inside = {node_with("ab-000001", {do_row("sess1-long-id", ago(86400))}),
                                    node_with("ab-000002", {do_row("s2", "junk")})};
  auto quiet = abandoned_leg(inside, {}, "/nonexistent/graph", true, 24, roster, kLegNow);
  EXPECT_EQ(roster_calls, 0);
  EXPECT_EQ(quiet.lines, (std::vector<std::string>{
                             "abandoned-do-rows reaped 0 of 2 candidate(s)",
                             "  held do row ab-000001 (codex sess1-lo): row idle 24h, inside the 24h bound",
                             "  held do row ab-000002 (codex s2): row idle ?h, inside the 24h bound"}));

  // One second over the bound is enough: 86401 s makes ab-000001 gone although it still prints as
  // 24h. The next two are 25h idle but protected by a claim and by workers. The done node and the
  // row without a harness are not candidates, hence 3 from 5 nodes.
  const std::vector<Json> mixed = {node_with("ab-000001", {do_row("s1", ago(86401))}),
                                   node_with("ab-000002", {do_row("s2", ago(90000))}),
                                   node_with("ab-000003", {do_row("s3", ago(90000))}),
                                   node_with("ab-000004", {do_row("s4", ago(90000))}, Json{{"status", "done"}}),
                                   node_with("ab-000005", {Json{{"session_id", "s5"}, {"phase", "execute"},
                                                                {"started_at", ago(90000)}}})};
  auto dry = abandoned_leg(mixed, {"ab-000002"}, "/nonexistent/graph", false, 24, roster, kLegNow);
  EXPECT_EQ(roster_calls, 1);
  EXPECT_FALSE(dry.warning);
  EXPECT_EQ(dry.lines, (std::vector<std::string>{
                           "abandoned-do-row candidates 3",
                           "  would reap do row ab-000001 (codex s1): row idle 24h, no reachable worker on the node",
                           "  held do row ab-000002 (codex s2): live claim",
                           "  held do row ab-000003 (codex s3): reachable worker on node w1, w2"}));

  // An unread roster cannot show that a node has no worker, so the whole leg gives way to one
  // warning.
  ReachableWorkersSeam broken = []() -> Roster { return tl::unexpected(std::string("registry locked")); };
  auto skipped = abandoned_leg(mixed, {}, "/nonexistent/graph", true, 24, broken, kLegNow);
  EXPECT_TRUE(skipped.lines.empty());
  EXPECT_EQ(skipped.warning, "abandoned-do-row leg skipped: roster unread (registry locked)");
}

TEST(AbandonedLeg, ReapsTenOfTwelveAndShowsTheReapOnEveryLineOfItsNode) {
  std::vector<Json> nodes;
  for (int i = 1; i <= 12; ++i) {
    // Twelve rows idle for 100000 s (27h), plus a row ten seconds old on the first node, make 13
    // candidates against a cap of 10.
    std::vector<Json> sessions = {do_row(fmt::format("gone{:02}", i), ago(100000))};
    if (i == 1) sessions.push_back(do_row("held-row", ago(10)));
    nodes.push_back(node_with(fmt::format("ab-{:06x}", i), sessions));
  }
  graph_test::seed(nodes);
  ReachableWorkersSeam roster = []() -> Roster { return std::map<std::string, std::vector<std::string>>{}; };
  auto wet = abandoned_leg(nodes, {}, graph_test::graph(), true, 24, roster, kLegNow);
  // One header, 13 row lines and the cap note.
  ASSERT_EQ(wet.lines.size(), 15u);
  EXPECT_EQ(wet.lines[0], "abandoned-do-rows reaped 10 of 13 candidate(s)");
  EXPECT_EQ(wet.lines[1].rfind("  settled do row ab-000001 (codex gone01): row_closed true", 0), 0u) << wet.lines[1];
  EXPECT_EQ(wet.lines[2].rfind("  settled do row ab-000001 (codex held-row): row_closed true", 0), 0u) << wet.lines[2];
  // The ids are hexadecimal, so the two nodes left over, the 11th and 12th, end in 0b and 0c.
  EXPECT_EQ(wet.lines[12].rfind("  would reap do row ab-00000b", 0), 0u) << wet.lines[12];
  EXPECT_EQ(wet.lines[13].rfind("  would reap do row ab-00000c", 0), 0u) << wet.lines[13];
  EXPECT_EQ(wet.lines[14], "  NOTE: abandoned-do-row blast cap hit - 2 gone row(s) not reaped (cap 10); re-run to continue");
  auto after = read_graph(graph_test::graph());
  ASSERT_TRUE(after);
  int open = 0;
  for (const auto& n : *after)
    for (const auto& s : n["sessions"]) open += graph_store::is_open_phase_row(s, "execute") ? 1 : 0;
  EXPECT_EQ(open, 3);  // two above the cap and the held row
}

}  // namespace
}  // namespace jiv::backlog::maintenance
