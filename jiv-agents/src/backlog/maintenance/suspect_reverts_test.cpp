/*
 * Checks the drained-reason pattern, the order in which evidence labels win, and the exact lines
 * of the printed report. The cases build rows with drained() and events with undeferral(), so each
 * one spells out only the fields that matter to it.
 */
#include "backlog/maintenance/suspect_reverts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

const char* kDrained = "stale >21d, drained by maintain";

// Members of `extra` are written last and so replace the defaults, which is how "u2" gets its
// unreadable deferred_at.
Json drained(const char* id, Json extra = Json::object()) {
  Json row = {{"id", id}, {"status", "deferred"}, {"deferred_reason", kDrained},
              {"deferred_at", "2026-01-10T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

Json undeferral(const char* node, const char* ts) {
  return Json{{"type", "node_undeferred"}, {"ts", ts}, {"data", Json{{"node_id", node}}}};
}

TEST(SuspectReverts, DrainedReasons) {
  for (const char* r : {"stale >21d, drained by maintain", "stale >5d, drained by maintain (batch 2)"})
    EXPECT_TRUE(is_drained_reason(Json{{"deferred_reason", r}})) << r;
  // These fail for having no digits, a space before the digits, and a cut-off tail.
  for (const char* r : {"stale >d, drained by maintain", "stale > 21d, drained by maintain", "stale >21d, drained"})
    EXPECT_FALSE(is_drained_reason(Json{{"deferred_reason", r}})) << r;
  EXPECT_FALSE(is_drained_reason(Json{{"deferred_reason", 5}}));
}

TEST(SuspectReverts, EvidenceInOrder) {
  // "late", "p2", "rnull", "nosess" and "other" must not be reported: they stand for an undeferral
  // after the defer, an ordinary priority, a null rank, an empty session list and a reason the
  // drain did not write.
  const std::vector<Json> rows = {
      drained("u1", {{"priority", "p0"}}),
      drained("u2", {{"priority", "p1"}, {"deferred_at", "junk"}}),
      drained("late", {}),
      drained("p2", {{"priority", "p2"}}),
      drained("r0", {{"rank", 0}}),
      drained("rnull", {{"rank", nullptr}}),
      drained("sess", {{"sessions", Json::array({Json::object()})}}),
      drained("nosess", {{"sessions", Json::array()}}),
      drained("notes", {{"progress_notes", "x"}}),
      drained("plan", {{"plan_path", "a.md"}}),
      drained("pr", {{"pr_number", 4}}),
      Json{{"id", "other"}, {"deferred_reason", "manual"}, {"priority", "p0"}},
  };
  // Both "u1" times precede its defer on 2026-01-10, and that label beats its p0 priority. The
  // "p2" event has a numeric ts, so it is ignored.
  const std::vector<Json> events = {undeferral("u1", "2026-01-05T00:00:00Z"), undeferral("u1", "2026-01-02T00:00:00Z"),
                                    undeferral("u2", "2026-01-02T00:00:00Z"), undeferral("late", "2026-02-01T00:00:00Z"),
                                    Json{{"type", "node_undeferred"}, {"ts", 5}, {"data", Json{{"node_id", "p2"}}}}};
  std::vector<std::string> got;
  for (const auto& s : suspect_reverts(rows, events)) got.push_back(s.id + ": " + s.evidence);
  EXPECT_EQ(got, (std::vector<std::string>{"u1: undeferred before this defer", "u2: priority p1 (non-default ranking)",
                                           "r0: curated board rank", "sess: session history", "notes: progress notes",
                                           "plan: reached planning (plan_path set)",
                                           "pr: reached delivery (pr_number set)"}));
}

TEST(SuspectReverts, PrintedReport) {
  std::vector<std::string> lines;
  Out out;
  out.line_fn = [&](const std::string& l) { lines.push_back(l); };
  // A null events seam must be accepted, and an empty report still prints its header and footer.
  EXPECT_EQ(run_suspect_reverts({}, nullptr, out), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "reversals: 0 of the drained pile carry evidence of a human decision",
                       "(read-only: no node was changed. Rule on these yourself with `jiv backlog undefer <id>...`)"}));

  lines.clear();
  std::string title;
  // Each character takes two bytes, so cutting the title at 60 code points leaves 120 bytes; a cut
  // by bytes would keep only 30 characters.
  for (int i = 0; i < 80; ++i) title += "\xc3\xa9";
  const std::vector<Json> rows = {drained("a", {{"priority", "p1"}, {"title", title}})};
  EXPECT_EQ(run_suspect_reverts(rows, [] { return std::vector<Json>{}; }, out), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "  a  p1  2026-01-10  priority p1 (non-default ranking)  " + title.substr(0, 120));
}

}  // namespace
}  // namespace jiv::backlog::maintenance
