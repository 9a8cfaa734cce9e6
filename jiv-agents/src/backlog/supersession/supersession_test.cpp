/*
 * Checks surface normalizing, the search for owing successors, the stamping of covered records and
 * the blocker settlement. Each test parses rows from literal JSON, calls the real functions on
 * them and looks at the returned values and the edited rows. Several expectations compare whole
 * dumps, so they also fix the key order of events and records.
 */
#include "backlog/supersession/supersession.h"

#include <gtest/gtest.h>

namespace jiv::backlog::supersession {
namespace {

TEST(NormalizeSurface, OneFormForOnePath) {
  // The "././a" case pins that just one prefix is dropped, and "./" shows that a surface can
  // normalize to nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/a.rs", "src/a.rs"},   {" ./src/a.rs\t", "src/a.rs"}, {"src\\a.rs", "src/a.rs"},
      {".\\src\\a.rs", "src/a.rs"}, {"././a", "./a"},              {"./", ""},
      {"  ", ""},                 {"/abs/p", "/abs/p"},          {"../up", "../up"},
  };
  for (const auto& [given, normal] : cases) EXPECT_EQ(normalize_surface(given), normal) << given;
}

}  // namespace
}  // namespace jiv::backlog::supersession

namespace jiv::backlog::supersession {
namespace {

using json_text::Json;

// Malformed text makes Json::parse throw, which fails the test that passed it.
std::vector<Json> rows_of(const std::string& text) {
  std::vector<Json> rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Only "new" qualifies, and two predecessors share it. "nopr" has a floating-point PR number,
// "new2" is already settled because verified_at is present though null, and "open" has no
// completed_at.
TEST(Supersession, TheOwingSuccessors) {
  const auto rows = rows_of(R"([
    {"id":"old1","superseded_by":"new","supersession":{"surfaces":["a"]}},
    {"id":"old2","superseded_by":"new","supersession":{"surfaces":["b"]}},
    {"id":"old3","superseded_by":"nopr","supersession":{}},
    {"id":"old4","superseded_by":"new2","supersession":{"verified_at":null}},
    {"id":"old5","superseded_by":"open","supersession":{}},
    {"id":"new","completed_at":"t","pr_number":-3},
    {"id":"nopr","completed_at":"t","pr_number":3.0},
    {"id":"new2","completed_at":"t","pr_number":4},
    {"id":"open","pr_number":5}])");
  auto owing = successors_owing_verification(rows);
  ASSERT_EQ(owing.size(), 1u);
  EXPECT_EQ(owing.begin()->first, "new");
  // A negative number still counts as an integer PR.
  EXPECT_EQ(owing.begin()->second["pr_number"], -3);
}

// Five predecessors of one successor, each with a different record: already settled, partly
// covered, no surfaces, a record that is a plain string, and a list with a number in it.
TEST(Supersession, VerificationStampsCoveredRecordsAndReportsTheRest) {
  auto rows = rows_of(R"([
    {"id":"a","superseded_by":"s","supersession":{"cause":"c1","surfaces":["src\\x.rs ","docs/y.md"],"verified_at":null}},
    {"id":"b","superseded_by":"s","supersession":{"cause":"c2","surfaces":["src/x.rs","lib/z.rs"," "]}},
    {"id":"c","superseded_by":"s","supersession":{"surfaces":[]}},
    {"id":"d","superseded_by":"s","supersession":"junk"},
    {"id":"e","superseded_by":"s","supersession":{"surfaces":["./src/x.rs",7]}}])");
  // "a" was verified meanwhile (its key is present): it is not stamped again.
  auto events = verify_pending_supersessions(rows, "s", {"./src/x.rs", "  "}, 12, "2026-01-02T03:04:05Z", true);
  EXPECT_TRUE(rows[0]["supersession"]["verified_at"].is_null());
  // Only "b" is reported: src/x.rs is covered, the blank surface is ignored, and lib/z.rs is left
  // over.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"kind":"supersession_unverified","predecessor":"b","successor":"s","cause":"c2","uncovered_surfaces":["lib/z.rs"],"evidence_pr":12})");
  // A partly covered record gets no stamp at all, so a later call can still settle it.
  EXPECT_FALSE(rows[1]["supersession"].contains("verified_at"));
  // No surfaces: any merged PR verifies it.
  EXPECT_EQ(rows[2]["supersession"].dump(),
            R"({"surfaces":[],"verified_at":"2026-01-02T03:04:05Z","evidence_pr":12,"matched_surfaces":[]})");
  // The string record yields neither a stamp nor an event.
  EXPECT_EQ(rows[3]["supersession"], "junk");
  // The number 7 is skipped instead of counting as uncovered, and the matched surface is stored in
  // normal form, without its "./".
  EXPECT_EQ(rows[4]["supersession"]["matched_surfaces"], Json::parse(R"(["src/x.rs"])"));
  // A truncated file list names the other kind.
  auto truncated = verify_pending_supersessions(rows, "s", {}, 12, std::nullopt, false);
  // Run on the rows the first call edited: "c" and "e" are now stamped, so "b" alone is pending.
  // With no changed surfaces both of its paths are uncovered.
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_EQ(truncated[0]["kind"], "supersession_evidence_truncated");
  EXPECT_EQ(truncated[0]["uncovered_surfaces"], Json::parse(R"(["src/x.rs","lib/z.rs"])"));
}

// Covers three rows: one whose list is emptied, one the settlement does not name, and one that had
// no list before.
TEST(Supersession, EdgeSettlementAndItsSummary) {
  auto rows = rows_of(R"([{"id":"a","blocked_by":["x","y"],"title":"A"},{"id":"b","blocked_by":["z"]},{"id":"c"}])");
  const Json settlement = Json::parse(R"({"blocked_by":{"a":[],"c":["q"]},
    "receipts":[{"kind":"blocked_by_pruned"},{"kind":"blocked_by_pruned"},{"kind":"blocked_by_held"},{"kind":"other"}]})");
  auto receipts = apply_edge_settlement(rows, settlement);
  // Assigning to an existing key keeps its place, so blocked_by still stands before title.
  EXPECT_EQ(rows[0].dump(), R"({"id":"a","blocked_by":[],"title":"A"})");
  EXPECT_EQ(rows[1]["blocked_by"], Json::parse(R"(["z"])"));
  EXPECT_EQ(rows[2]["blocked_by"], Json::parse(R"(["q"])"));
  // The receipt of kind "other" is returned with the rest but adds to none of the three counts.
  EXPECT_EQ(summarize_edge_settlement(receipts),
            "blocked_by edges settled: 2 pruned, 0 rewired, 1 held (a deferred or missing blocker stays)");
  // An array under blocked_by is the wrong shape, so even the well-formed receipt beside it is
  // dropped.
  auto none = apply_edge_settlement(rows, Json::parse(R"({"blocked_by":[],"receipts":[{"kind":"blocked_by_pruned"}]})"));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace jiv::backlog::supersession
