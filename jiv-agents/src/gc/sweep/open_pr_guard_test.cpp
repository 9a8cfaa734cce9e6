/*
 * Runs open_pr_verdict through a table of cases over one shared graph view, then checks
 * recorded_open_pr on the same view and the JSON form of a report row. The five nodes differ in
 * merge status, session phase and PR number, so a case picks the rule it tests by naming a session
 * and a node. One counter runs through the whole table and shows how often the reader was reached.
 */
#include "gc/sweep/open_pr_guard.h"

#include <gtest/gtest.h>

#include "gc/sweep/graph_view.h"

namespace jiv::gc_open_pr_guard {
namespace {

using json_text::Json;
using Kind = OpenPrVerdict::Kind;

// Leaving out ended_at is what makes an entry open; a closed one gets an end one hour after its
// start.
Json entry(std::string_view sid, std::string_view phase, bool ended) {
  Json e{{"phase", phase}, {"harness", "codex"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (ended) e["ended_at"] = "2026-01-01T01:00:00Z";
  return e;
}

TEST(OpenPrGuard, ASessionIsBoundToTheUnmergedPrOfANodeItExecuted) {
  // N1 holds both a closed and an open execute entry, one with capitals and one with padding in
  // its id, so the view's key handling is tested on the same node.
  const gc_sweep::GraphRead view = gc_sweep::graph_view_of({
      Json{{"id", "N1"}, {"pr_number", 11}, {"sessions", Json::array({entry("Done-S", "execute", true),
                                                                          entry("  padded ", "execute", false)})}},
      Json{{"id", "N2"}, {"pr_number", 12}, {"merge_status", "Merged"}, {"sessions", Json::array({entry("s2", "execute", false)})}},
      Json{{"id", "N3"}, {"pr_number", 13}, {"merge_status", "merged"}, {"sessions", Json::array({entry("s3", "execute", false)})}},
      Json{{"id", "N4"}, {"pr_number", 14}, {"sessions", Json::array({entry("thinker", "think", true)})}},
      Json{{"id", "N5"}, {"sessions", Json::array({entry("s5", "execute", false)})}},
  });
  int reads = 0;
  // The counter is captured by reference, so each reader made here adds to the same total; the
  // answer is copied into the reader.
  auto answering = [&reads](LiveAnswer a) {
    return LiveReader([&reads, a](std::int64_t, const std::filesystem::path&) {
      ++reads;
      return a;
    });
  };
  struct Case {
    std::string name, session, node;
    bool live;
    LiveReader reader;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"a closed execute entry still binds", "Done-S", "N1", false, {}, Kind::Open},
      {"case differs", "done-s", "N1", false, {}, Kind::Open},
      {"the graph's white space is trimmed", "padded", "N1", false, {}, Kind::Open},
      {"a given id with white space is not", " padded", "N1", false, {}, std::nullopt},
      {"Merged is not merged", "s2", "N2", false, {}, Kind::Open},
      {"merged", "s3", "N3", true, answering(LiveAnswer::open), std::nullopt},
      {"a think-only session", "thinker", "N4", false, {}, std::nullopt},
      {"no primary PR", "s5", "N5", true, {}, std::nullopt},
      {"another session's node", "s2", "N1", false, {}, std::nullopt},
      {"live without a reader", "done-s", "N1", true, {}, Kind::Unread},
      {"flag off whatever the reader says", "done-s", "N1", false, answering(LiveAnswer::not_open), Kind::Open},
      {"the reader says not open", "done-s", "N1", true, answering(LiveAnswer::not_open), Kind::NotOpen},
      {"the reader cannot read", "done-s", "N1", true, answering(LiveAnswer::unread), Kind::Unread},
      {"the reader says open", "done-s", "N1", true, answering(LiveAnswer::open), Kind::Open},
  };
  for (const auto& c : cases) {
    auto got = open_pr_verdict(view, c.session, c.node, "/repo", c.live, c.reader);
    // No verdict maps to nullopt, so a case that expects nothing fails if a verdict of whatever
    // kind comes back.
    ASSERT_EQ(got ? std::optional<Kind>(got->kind) : std::nullopt, c.kind) << c.name;
    if (got) {
      EXPECT_EQ(got->node, c.node) << c.name;
      // Only N1 and N2 yield verdicts in this table, so a node other than N1 must carry 12.
      EXPECT_EQ(got->pr, c.node == "N1" ? 11 : 12) << c.name;
    }
  }
  // The three come from the last three cases. The N3 case has a reader and the flag on but stops
  // at its recorded merge, and the flag-off case returns before its reader is called.
  EXPECT_EQ(reads, 3) << "the reader is asked only for a bound, unmerged PR with the flag on";
  EXPECT_EQ(recorded_open_pr(view, "N1"), std::optional<std::int64_t>(11));
  EXPECT_EQ(recorded_open_pr(view, "N2"), std::optional<std::int64_t>(12));
  EXPECT_EQ(recorded_open_pr(view, "N3"), std::nullopt);
  EXPECT_EQ(recorded_open_pr(view, "N5"), std::nullopt);
  EXPECT_EQ(recorded_open_pr(view, "missing"), std::nullopt);
}

TEST(OpenPrGuard, TheReportRowKeepsItsKeyOrderAndNulls) {
  gc_sweep::OpenPrRow row{"w1", "s", "codex", "N1", std::nullopt, "/repo", std::nullopt, true, false};
  EXPECT_EQ(open_pr_row_json(row).dump(),
            R"({"id":"w1","session_id":"s","harness":"codex","node":"N1","pr":null,"cwd":"/repo","transcript_age_s":null,"live":true,"busy":false})");
  row.pr = 7;
  // The age is signed and is passed through as it is, so a negative value is neither clamped nor
  // turned into null.
  row.transcript_age_s = -2;
  EXPECT_EQ(open_pr_row_json(row)["pr"], 7);
  EXPECT_EQ(open_pr_row_json(row)["transcript_age_s"], -2);
}

}  // namespace
}  // namespace jiv::gc_open_pr_guard
