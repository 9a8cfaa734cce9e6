// A lead's fire history folded from its journal rows.
#include "loops/lead/lead_fire_history.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::loop_lead {
namespace {

using Strings = std::vector<std::string>;

// Builds one check row. `extra` is spliced in right after the session id's closing quote, so it
// has to be empty or begin with a comma, or the row is no longer valid JSON.
std::string check(const std::string& session, const std::string& extra = "") {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"lead_loop_check","source":"hook","data":{"session_id":")" + session +
         "\"" + extra + "}}";
}
// An action row carries only the session and the target, the two values that decide whether it
// counts as progress for this session.
std::string action(const std::string& session, const std::string& target) {
  return R"({"ts":"2026-01-01T00:00:01Z","type":"lead_action","source":"hook","data":{"session_id":")" + session +
         R"(","target_id":")" + target + "\"}}";
}

// Mixes the session's rows with near misses: another session, a longer id that contains this one,
// a line that is no JSON, a row ending in a carriage return and a last line without a newline.
TEST(LeadFireHistory, FoldsOnlyTheSessionsOwnRows) {
  const std::string lines =
      check("lead-a", R"(,"undelivered":4,"actionable_ids":["n-1","n-2"])") + "\n" +
      check("lead-b", R"(,"undelivered":9)") + "\n" +  // another session
      R"({"type":"lead_loop_check","data":{"session_id":"lead-ab"}})"
      "\n"  // holds the id, names another
      "not json lead-a\n" +
      check("lead-a", R"(,"cleared":true,"undelivered":-2)") + "\r\n" +
      check("lead-a", R"(,"actionable_ids":["n-3",7,"n-4"])") + "\n" +
      R"({"type":"lead_loop_check","data":{"undelivered":1}})";  // no session: only the empty id's
  const auto h = fold_lead_fire_rows(lines, "lead-a");
  // Counts the three check rows of lead-a; the carriage return before the newline does not cost
  // the second one.
  EXPECT_EQ(h.fires, 3u);
  EXPECT_EQ(h.fires_since_progress, 1u);  // cleared at the second, one more since
  EXPECT_EQ(h.last_undelivered, -2);      // the last row without an integer keeps it
  // The list comes from the last check row alone, and its non-string entry 7 is dropped while the
  // strings on both sides of it stay.
  EXPECT_EQ(h.actionable_ids, (Strings{"n-3", "n-4"}));
  EXPECT_FALSE(h.last_termination);

  // The empty id counts the rows that name no session, and no row that names one.
  const auto nobody = fold_lead_fire_rows(lines, "");
  EXPECT_EQ(nobody.fires, 1u);
  EXPECT_EQ(nobody.last_undelivered, 1);
}

// Each case folds its rows under session "s". Progress sets the streak back to zero: check, check,
// action on n-1, check gives three fires but a streak of one. A second action on n-1 is no new
// progress, so the two checks before it still count. Of the four terminations only the first is
// kept, since the others have another driver, an empty stamp or an empty reason.
TEST(LeadFireHistory, ProgressTargetsAndTerminations) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::uint64_t fires, since;
    std::optional<std::pair<std::string, std::string>> termination = std::nullopt;
    Strings actionable = {};
  } cases[] = {
      {"a new target resets the streak", {check("s"), check("s"), action("s", "n-1"), check("s")}, 3, 1},
      {"a repeated target changes nothing",
       {check("s"), action("s", "n-1"), check("s"), check("s"), action("s", "n-1")},
       3,
       2},
      {"an empty target is no progress", {check("s"), action("s", "")}, 1, 1},
      {"a row without actionable_ids empties the list",
       {check("s", R"(,"actionable_ids":["a"])"), check("s", R"(,"actionable_ids":"a")")},
       2,
       2},
      {"a lead termination with its stamp and reason",
       {R"({"ts":"2026-01-02T00:00:00Z","type":"termination","data":{"session_id":"s","driver":"lead","reason":"Budget"}})",
        R"({"ts":"2026-01-03T00:00:00Z","type":"termination","data":{"session_id":"s","driver":"target","reason":"NoWork"}})",
        R"({"ts":"","type":"termination","data":{"session_id":"s","driver":"lead","reason":"Late"}})",
        R"({"ts":"2026-01-04T00:00:00Z","type":"termination","data":{"session_id":"s","driver":"lead","reason":""}})"},
       0,
       0,
       std::make_pair(std::string("2026-01-02T00:00:00Z"), std::string("Budget"))},
      {"other types are skipped", {R"({"type":"loop_check","data":{"session_id":"s"}})"}, 0, 0},
  };
  for (const auto& c : cases) {
    // Rows are joined oldest first, the order the fold expects; swapping an action with a check
    // would change the streak.
    std::string lines;
    for (const auto& r : c.rows) lines += r + "\n";
    const auto h = fold_lead_fire_rows(lines, "s");
    EXPECT_EQ(h.fires, c.fires) << c.what;
    EXPECT_EQ(h.fires_since_progress, c.since) << c.what;
    EXPECT_EQ(h.last_termination, c.termination) << c.what;
    EXPECT_EQ(h.actionable_ids, c.actionable) << c.what;
  }
}

TEST(LeadFireHistory, ReadsTheJournalAndAMissingOneAsEmpty) {
  const auto journal = jiv::testing::tree() / "space" / "events.jsonl";
  // Has to run before the write below, while the journal does not exist yet.
  EXPECT_EQ(lead_fire_history(journal, "s").fires, 0u);
  jiv::testing::write_file(
      journal, check("s", R"(,"undelivered":3)") + "\n" + action("s", "n-1") + "\n" +
                   R"({"ts":"2026-01-01T00:00:02Z","type":"note","source":"hook","data":{"session_id":"s"}})"
                   "\n");
  const auto h = lead_fire_history(journal, "s");
  EXPECT_EQ(h.fires, 1u);
  // The action after the check brings the streak from one to zero, and the note row, though it
  // names the session, adds no fire.
  EXPECT_EQ(h.fires_since_progress, 0u);
  EXPECT_EQ(h.last_undelivered, 3);
}

// Only lost ids matter. Going from a, b to b, c is a clear because a is gone, while a, b growing
// to a, b, c is not.
TEST(LeadClearedARow, ComparesThePreviousIdsWithTheCurrent) {
  const std::tuple<Strings, Strings, bool> cases[] = {
      {{"a", "b"}, {"b", "c"}, true},
      {{"a", "b"}, {"a", "b", "c"}, false},
      {{}, {"a"}, false},
      {{}, {}, false},
      {{"a"}, {}, true},
  };
  for (const auto& [previous, current, want] : cases) EXPECT_EQ(lead_cleared_a_row(previous, current), want);
}

}  // namespace
}  // namespace jiv::loop_lead
