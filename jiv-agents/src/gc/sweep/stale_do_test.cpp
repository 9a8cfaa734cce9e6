/*
 * Runs the selection of stale rows on literal JSON, the settlement loop on a seeded graph store,
 * and the hold texts and ages on tables of cases. The settlement tests replace the steps: one
 * wraps the production close so that chosen calls fail, the other refuses every call, and both
 * record sleeps instead of waiting. Because the store is real, the tests can read it again
 * afterwards and compare what was written with what the settlement reported.
 */
#include "gc/sweep/stale_do.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/api/typed_api.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {
namespace {

using json_text::Json;
using testing::tree;
using testing::write_file;

const std::string kSessA = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";
const std::string kSessB = "1e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

// An entry without ended_at reads as open; a test that wants a closed one adds the field itself.
Json open_do(std::string_view sid, std::string_view harness = "claude") {
  return Json{{"phase", "execute"}, {"harness", harness}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
}

std::vector<std::string> sessions_of(const std::vector<StaleDoRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.node + "/" + r.session_id);
  return out;
}

// Only node A passes. Its closed additional PR does not block it, while its ended session and its
// think session are dropped. B has an additional PR with no recorded status, C no merge status, D
// is not done, and the last row has no id.
TEST(StaleDoRows, OnlyDoneMergedNodesWithoutOpenAdditionalPrs) {
  Json closed = open_do("ended");
  closed["ended_at"] = "2026-01-02T00:00:00Z";
  const std::vector<Json> rows = {
      Json{{"id", "A"}, {"status", "done"}, {"merge_status", "merged"},
           {"additional_prs", Json::array({Json{{"url", "https://x/pull/2"}, {"merge_status", "closed"}}})},
           {"sessions", Json::array({open_do(" S1 "), closed, open_do("S2", "codex"),
                                     Json{{"phase", "think"}, {"harness", "claude"}, {"session_id", "t"}, {"started_at", "x"}}})}},
      Json{{"id", "B"}, {"status", "done"}, {"merge_status", "merged"},
           {"additional_prs", Json::array({Json{{"url", "https://x/pull/3"}}})},
           {"sessions", Json::array({open_do("S3")})}},
      Json{{"id", "C"}, {"status", "done"}, {"sessions", Json::array({open_do("S4")})}},
      Json{{"id", "D"}, {"status", "in_review"}, {"merge_status", "merged"}, {"sessions", Json::array({open_do("S5")})}},
      Json{{"status", "done"}, {"merge_status", "merged"}, {"sessions", Json::array({open_do("S6")})}},
  };
  const auto stale = stale_open_do_rows(rows);
  // The spaces around S1 must survive, since the id is handed on exactly as the graph holds it.
  EXPECT_EQ(sessions_of(stale), (std::vector<std::string>{"A/ S1 ", "A/S2"}));
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[1].harness, "codex");
}

// Seeds one done and merged node, N1, with two open execute sessions, so each test starts with
// exactly two stale rows. The rows helper reads the store back, and gives an empty list after a
// failed read so that the test can go on to its own checks.
class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store reads a node done only once it has completed.
    graph_test::seed({Json{{"id", "N1"}, {"status", "done"}, {"completed_at", "2026-01-05T00:00:00Z"}, {"merge_status", "merged"},
                           {"sessions", Json::array({open_do(kSessA), open_do(kSessB)})}}});
  }
  std::vector<Json> rows() {
    auto r = backlog::api::rows(graph_test::graph());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Json>{};
  }
};

// Follows a settlement through three refused attempts to a fourth that succeeds, then checks the
// report, the waits and the stored end stamps separately, because the report covers less than what
// was written.
TEST_F(Settle, FailedAttemptsBackOffAndOnlyTheGoodAttemptsRowsAreReported) {
  if (HasFatalFailure()) return;
  // The first session's transcript stamps its close; the second is closed now.
  write_file(tree() / "projects" / "-repo" / (kSessA + ".jsonl"),
             R"({"type":"user","timestamp":"2026-02-03T04:05:06.000Z"})" "\n");
  // Points the transcript lookup at the test tree, where only the first session has a file.
  testing::EnvScope env("JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string());
  const SettleSteps real = production_settle_steps();
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits;
  SettleSteps steps;
  // Each of the first three attempts closes the first row, then fails on the next.
  steps.close = [&](const std::filesystem::path& graph, const StaleDoRow& row,
                    const std::optional<std::string>& stamp) -> Result<bool, std::string> {
    // Call 1 closes kSessA for real and call 2 refuses kSessB. The next two attempts read only
    // kSessB as stale and are refused at calls 3 and 4. By then three waits are recorded, so call
    // 5 goes through to the real close.
    ++calls;
    if (waits.size() < 3 && row.session_id == kSessB) return Err(std::string("database is locked"));
    if (waits.size() < 3 && calls > 1) return Err(std::string("database is locked"));
    return real.close(graph, row, stamp);
  };
  steps.sleep = [&](std::chrono::milliseconds ms) { waits.push_back(ms); };
  const Settlement got = settle_stale_do_rows_with(paths::AgentsHome::from_env(), steps);
  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(sessions_of(got.settled), std::vector<std::string>{"N1/" + kSessB})
      << "the row closed by a failed attempt is read as closed by the next";
  ASSERT_EQ(waits.size(), 3u);
  // The waits are random and may be 0, so only their upper bounds of 250, 500 and 1000 ms can be
  // checked.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_LE(waits[i].count(), 250 << i);
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  const auto& sessions = after[0]["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // The stamp is the transcript's own timestamp, kept with its milliseconds, although a later
  // attempt completed the settlement.
  EXPECT_EQ(sessions[0]["ended_at"], "2026-02-03T04:05:06.000Z");
  EXPECT_EQ(sessions[0]["ended_by"], "reap-sweep");
  ASSERT_TRUE(sessions[1].contains("ended_at"));
  // The second session has no transcript, and must not inherit the stamp of the first.
  EXPECT_NE(sessions[1]["ended_at"], "2026-02-03T04:05:06.000Z");
  EXPECT_TRUE(stale_open_do_rows(after).empty());
  // Nothing stale is left: a second settlement closes nothing and fails nothing.
  const Settlement again = settle_stale_do_rows(paths::AgentsHome::from_env());
  EXPECT_TRUE(again.settled.empty());
  EXPECT_TRUE(again.failures.empty());
}

// Every close is refused, so the loop uses up its five attempts and reports one failure under the
// empty key, not one for each attempt or row.
TEST_F(Settle, FiveRefusedAttemptsSettleNothing) {
  if (HasFatalFailure()) return;
  SettleSteps steps;
  steps.close = [](const std::filesystem::path&, const StaleDoRow&, const std::optional<std::string>&)
      -> Result<bool, std::string> { return Err(std::string("database is locked")); };
  int sleeps = 0;
  steps.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  const Settlement got = settle_stale_do_rows_with(paths::AgentsHome::from_env(), steps);
  EXPECT_TRUE(got.settled.empty());
  ASSERT_EQ(got.failures.size(), 1u);
  EXPECT_EQ(got.failures[0], (std::pair<std::string, std::string>{"", "settle write refused: database is locked (after 5 attempts)"}));
  // Five attempts have four gaps between them; the last refusal does not sleep.
  EXPECT_EQ(sleeps, 4);
  // Both sessions are still open in the store, as no real close ran.
  EXPECT_EQ(stale_open_do_rows(rows()).size(), 2u);
}

TEST(HoldTexts, BlockerPlanningAndReleaseTexts) {
  // P has two additional PRs without a status and one merged, which gives "2 of 3" even though its
  // own merge status is merged. R is merged with nothing open and gets the same text as S, which
  // has no status.
  const GraphRead view = graph_view_of({
      Json{{"id", "P"}, {"merge_status", "merged"},
           {"additional_prs", Json::array({Json{{"url", "u1"}}, Json{{"url", "u2"}}, Json{{"url", "u3"}, {"merge_status", "merged"}}})}},
      Json{{"id", "Q"}, {"merge_status", "open"}},
      Json{{"id", "R"}, {"merge_status", "merged"}},
      Json{{"id", "S"}},
  });
  const std::pair<const char*, const char*> blockers[] = {
      {"P", "additional_prs: 2 of 3 not recorded merged"},
      {"Q", "merge_status: open"},
      {"R", "merge_status: unrecorded"},
      {"S", "merge_status: unrecorded"},
      {"missing", "merge_status: unrecorded"},
  };
  for (const auto& [node, text] : blockers) EXPECT_EQ(settle_blocker_detail(view, node), text) << node;
  EXPECT_EQ(planning_hold_detail("N7", "ready"), "N7 ready: no close and no plan written by this session");
  // 3725 seconds are 1 h 2 min 5 s; the text drops the seconds and pads the minutes.
  EXPECT_EQ(release_basis_prefix("open_pr", 3725, "N1 #4"), "released open_pr held 1h02m: N1 #4; ");
  EXPECT_EQ(release_basis_prefix("open_pr", std::nullopt, "N1 #4"), "released open_pr held unmeasured: N1 #4; ");
}

TEST(HoldTexts, HoldAgeFromTheLastMessageElseTheCreation) {
  const std::int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  struct Case {
    std::optional<std::string> last;
    std::string created;
    std::optional<std::int64_t> held;
  };
  // The first case gives 3600 from the message, not the month since creation. A message stamped
  // exactly now gives no age, because a hold must be longer than zero. The empty and the
  // unreadable message fall back to the creation time, 60 seconds earlier, and the creation stamp
  // with a fraction is expected to give no age.
  const Case cases[] = {
      {"2025-12-31T23:00:00Z", "2025-12-01T00:00:00Z", 3600},
      {"2026-01-01T01:00:00Z", "2025-12-31T23:00:00Z", std::nullopt},  // a future message decides alone
      {"2026-01-01T00:00:00Z", "2025-12-31T23:00:00Z", std::nullopt},
      {"", "2025-12-31T23:59:00Z", 60},
      {"yesterday", "2025-12-31T23:59:00Z", 60},
      {std::nullopt, "2025-12-31T23:59:00.5Z", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    state::RegistryEntry row;
    row.last_message_at = c.last;
    row.created_at = c.created;
    EXPECT_EQ(unresolved_hold_secs(row, now), c.held) << c.last.value_or("(none)") << " / " << c.created;
  }
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(unresolved_hold_json({"w1", 42, true}).dump(), R"({"id":"w1","held_s":42,"nodes_done":true})");
}

}  // namespace
}  // namespace jiv::gc_sweep
