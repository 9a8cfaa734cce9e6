/*
 * Pins the column rules, the ranks of the column names and the open-dependency test with tables of
 * inputs and expected results. Nodes are written as JSON texts and parsed inside the loops, and a
 * failing row prints its text or name.
 */
#include "board/backlog_view/columns.h"

#include <gtest/gtest.h>

namespace jiv::backlog_view {
namespace {

// Several rows carry members that a later rule would act on, so a change in the order of the rules
// shows up as a wrong column. The roadmap row, for example, is also claimed and in progress, yet
// expects no column.
TEST(KanbanColumn, EachRuleInItsTurn) {
  struct Case {
    const char* node;
    bool claimed, started;
    std::optional<std::string> priority, want;
  } cases[] = {
      {R"({"type":"roadmap","status":"in_progress"})", true, false, std::nullopt, std::nullopt},
      {R"({"status":"ready","completed_at":"2026-01-02"})", false, false, std::nullopt, "Done"},
      {R"({"status":"deferred","completed_at":""})", false, false, std::nullopt, std::nullopt},
      {R"({"status":"done"})", false, false, std::nullopt, "Done"},
      {R"({"status":"superseded"})", true, false, std::nullopt, std::nullopt},
      {R"({"status":"in_progress"})", false, false, std::nullopt, "In Progress"},
      // The hyphenated spelling is placed by what follows.
      {R"({"status":"in-progress","priority":"p3"})", false, false, std::nullopt, "Later"},
      {R"({"status":"ready"})", true, false, std::nullopt, "In Progress"},
      {R"({"status":"ready","queued_at":"t"})", false, true, std::nullopt, "In Progress"},
      {R"({"status":"ready","queued_at":"t","priority":"p0"})", false, false, std::nullopt, "Triage"},
      {R"({"status":"ready","queued_at":"","priority":"p0"})", false, false, std::nullopt, "Now"},
      {R"({"status":"ready","priority":"p1"})", false, false, std::nullopt, "Now"},
      {R"({"status":"ready","priority":"p1"})", false, false, "p3", "Later"},
      {R"({"status":"ready","priority":"P1"})", false, false, std::nullopt, "Next"},
      {R"({"status":"ready","priority":"p10"})", false, false, std::nullopt, "Next"},
      {R"({"status":"ready","priority":7})", false, false, std::nullopt, "Next"},
      {R"({"_status":"done"})", false, false, std::nullopt, "Done"},
      {R"({"status":5,"_status":"done"})", false, false, std::nullopt, "Next"},
      {R"([])", false, false, std::nullopt, "Next"},
  };
  // The last row is an array, from which no member can be read, so the default "p2" leads to
  // "Next".
  for (const auto& c : cases)
    EXPECT_EQ(kanban_column(Json::parse(c.node), c.claimed, c.started, c.priority), c.want) << c.node;
}

// Names are matched exactly, so lower-case "done" ranks 6 like an unknown name, not 5.
TEST(KanbanColumn, LaneRanks) {
  const std::pair<const char*, int> cases[] = {{"In Progress", 0}, {"Now", 1},     {"Next", 2},     {"Later", 3},
                                               {"Triage", 4},      {"Done", 5},    {"unlaned", 6},  {"done", 6}};
  for (const auto& [name, rank] : cases) EXPECT_EQ(lane_rank(name), rank) << name;
}

TEST(OpenDependency, BlockersCloseOnlyByCompletion) {
  // The two statuses are set against the completion dates on purpose: this node is closed although
  // "ready", the next one open although "done".
  const Json done = Json::parse(R"({"id":"a","completed_at":"2026-01-01","status":"ready"})");
  const Json open = Json::parse(R"({"id":"b","status":"done"})");
  // The index holds addresses, so both nodes have to outlive it.
  const NodeIndex index{{"a", &done}, {"b", &open}};
  struct Case {
    const char* node;
    bool with_index, want;
  } cases[] = {
      {R"({"blocked_by":["a"]})", true, false},
      {R"({"blocked_by":["a","b"]})", true, true},
      {R"({"blocked_by":["zz"]})", true, true},
      {R"({"blocked_by":[1,"a"]})", true, false},
      {R"({"blocked_by":[]})", true, false},
      {R"({"blocked_by":"a"})", true, false},
      {R"({"blocked_by":["a"]})", false, true},
      {R"({"blocked_by":[1]})", false, false},
  };
  // Without an index the blocker "a" counts as open although it is completed, while [1] still
  // gives false because entries that are not text are passed over first.
  for (const auto& c : cases)
    EXPECT_EQ(has_open_dependency(Json::parse(c.node), c.with_index ? index : NodeIndex{}), c.want)
        << c.node << (c.with_index ? "" : " without index");
}

}  // namespace
}  // namespace jiv::backlog_view
