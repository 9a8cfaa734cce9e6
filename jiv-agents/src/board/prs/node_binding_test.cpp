/*
 * Pins when a backlog row counts as ended, which status it shows and which rows bind a pull
 * request number. The rows are JSON literals whose parse result is dereferenced at once, so each
 * literal has to be valid JSON.
 */
#include "board/prs/node_binding.h"

#include <gtest/gtest.h>

namespace jiv::org_board {
namespace {

using json_text::Json;

// The ready rows vary one other field at a time, so each result is due to superseded_by or
// completed_at alone.
TEST(NodeBinding, TerminalRows) {
  struct Case {
    const char* row;
    bool terminal;
  } cases[] = {
      {R"({"status":"done"})", true},
      {R"({"status":"superseded"})", true},
      {R"({"status":"ready","superseded_by":"n9"})", true},
      {R"({"status":"ready","superseded_by":null})", false},
      {R"({"status":"ready","completed_at":"2026-01-01"})", true},
      {R"({"status":"ready","completed_at":"deferred: later"})", false},
      {R"({"status":"ready","completed_at":""})", false},
      {R"({"status":"in_progress"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal(*json_text::parse(c.row)), c.terminal) << c.row;
}

TEST(NodeBinding, DerivedStatus) {
  // The deferred row is not terminal, so its empty status comes back as written and not as
  // "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":"superseded","completed_at":"2026-01-01T00:00:00Z"})", "done"},
      // Terminal, but no completion stamp: the status as written.
      {R"({"status":"superseded","completed_at":null})", "superseded"},
      {R"({"status":"in_progress"})", "in_progress"},
      {R"({"status":"","completed_at":"deferred: later"})", ""},
      {R"({"status":7})", "unknown"},
      {R"({})", "unknown"},
      {R"([])", "unknown"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(prs::derived_status(*json_text::parse(row)), want) << row;
}

// Row b binds 7 through its second additional entry, the row without an id is left out although
// its number matches, and d shows that a done row still counts.
TEST(NodeBinding, RowsBindingAPullRequest) {
  std::vector<Json> rows{*json_text::parse(R"({"id":"a","pr_number":7})"),
                         *json_text::parse(R"({"id":"b","additional_prs":[{"number":9},{"number":7}]})"),
                         *json_text::parse(R"({"pr_number":7})"), *json_text::parse(R"({"id":"c","pr_number":8})"),
                         *json_text::parse(R"({"id":"d","status":"done","pr_number":7})")};
  EXPECT_EQ(prs::nodes_binding_pr(rows, 7), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(prs::nodes_binding_pr(rows, 9), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(prs::nodes_binding_pr(rows, 1).empty());
}

}  // namespace
}  // namespace jiv::org_board
