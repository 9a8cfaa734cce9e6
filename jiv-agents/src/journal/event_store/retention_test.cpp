/*
 * Tests the deletion of old ephemeral rows and the folding of old telemetry into daily counts,
 * against a fixed present time and a real store. PruneFixture holds one open connection, inserts
 * rows by age and reads back the counts. Tests of the cut-offs call prune_telemetry directly,
 * while tests of the pacing go through prune and the times it stamps in the store's meta values.
 * Since the row with the largest seq is not deleted, many tests end their inserts with a fresh
 * agent_spawned row, so that the rows under test can go.
 */
#include "journal/event_store/retention.h"

#include <string>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::event_store {
namespace {

using jiv::testing::tree;

constexpr std::int64_t kPruneDay = 86400000;
// This is 2027-01-15 08:00 UTC. The days in the expected roll-ups count back from it, so an age of
// 8 days falls on 2027-01-07.
constexpr std::int64_t kPruneNow = 1800000000000;

// Opens the store in the proj directory on construction, so a loop that wants an empty store must
// remove that directory before it makes the next fixture.
struct PruneFixture {
  store_conn::Conn c;
  // Goes into each line, so rows of equal type and data still get different hashes and event ids.
  int n = 0;
  PruneFixture() {
    auto s = open_store(tree() / "proj/events.db");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (s) c = std::move(*s);
  }
  // One row of `type` aged `age_ms` at kPruneNow, with `data` (a JSON object text).
  void row(const std::string& type, std::int64_t age_ms, const std::string& data = "{}",
           std::optional<std::string> reject = std::nullopt) {
    RowInput r;
    r.line = R"({"type":")" + type + R"(","n":)" + std::to_string(++n) + R"(,"data":)" + data + "}";
    auto h = sha256(r.line);
    r.row_hash.assign(h.begin(), h.end());
    r.event_id = "legacy:" + hex(h);
    // The age sets the stored time directly, which is what the cut-offs compare; the line itself
    // holds no time.
    r.ts_ms = kPruneNow - age_ms;
    r.type = type;
    r.reject_reason = std::move(reject);
    auto ins = insert_v2_row(c, RowTable::events, r);
    // Requires that one row really went in, since a skipped insert would shift the later counts.
    ASSERT_TRUE(ins && *ins == 1);
  }
  // Counts the rows matching an SQL condition, where "1" matches them all. A failed query gives
  // -1, which no test expects.
  std::int64_t count(const std::string& where) {
    auto v = c.query_int("SELECT count(*) FROM events WHERE " + where);
    return v && *v ? **v : -1;
  }
  // Prints one line for each roll-up row, sorted by type, subject and then day, though the day is
  // printed first. An empty subject leaves two spaces in a row.
  std::string rollup() {
    std::string out;
    auto st = c.prepare("SELECT day, type, subject, stored, occurrences FROM event_rollup ORDER BY 2, 3, 1");
    if (!st) return "no rollup table";
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      out += st->col_text(0) + " " + st->col_text(1) + " " + st->col_text(2) + " " + std::to_string(st->col_int(3)) +
             " " + std::to_string(st->col_int(4)) + "\n";
    }
    return out;
  }
};

TEST(Prune, EphemeralPruneRunsOnceADayExactlyAtTheBoundary) {
  struct Case {
    std::int64_t since_last;
    bool prunes;
  };
  // The prune is due once the time since the last one reaches a day, so exactly 86400000 ms runs
  // it and 86399999 ms does not.
  for (Case k : {Case{kPruneDay, true}, Case{kPruneDay - 1, false}}) {
    SCOPED_TRACE(k.since_last);
    std::filesystem::remove_all(tree() / "proj");
    PruneFixture f;
    ASSERT_OK(stamp_meta(f.c, "last_prune_ms", kPruneNow - k.since_last));
    // At 40 days this row is past the 28-day cut-off, and it is stored before the fresh row so
    // that it is not the newest.
    f.row("claim_acquired", 40 * kPruneDay);
    f.row("agent_spawned", 0);
    ASSERT_OK(prune(f.c, kPruneNow));
    EXPECT_EQ(f.count("1"), k.prunes ? 1 : 2);
    // The stamp moves only when the prune ran; moving it on a skipped call would put the next
    // prune off again and again.
    EXPECT_EQ(meta_ms(f.c, "last_prune_ms"), k.prunes ? kPruneNow : kPruneNow - k.since_last);
  }
}

TEST(Prune, DeletesOnlyEphemeralRowsPastTheirCutoffAndStaleCursors) {
  PruneFixture f;
  // The fixture sets no retention class, so the class comes from the type when the row is stored.
  // The review_coverage row goes in last and holds the largest seq, so none of the ephemeral rows
  // is spared for being the newest.
  f.row("claim_acquired", 28 * kPruneDay + 1);                   // deleted
  f.row("claim_released", 28 * kPruneDay + 1, "{}", "no type");  // rejected rows go too
  f.row("claim_acquired", 28 * kPruneDay);                       // kept: not older than the cut-off
  f.row("agent_spawned", 400 * kPruneDay);                       // durable: kept
  f.row("review_coverage", 400 * kPruneDay);                     // gate: kept
  // Cursors use the same strict cut-off as rows: the one a millisecond past 28 days goes, and the
  // one exactly at it stays.
  ASSERT_OK(f.c.run("INSERT INTO ingest_cursor VALUES (1, 1, x'00', 0, 'old', ?1)", kPruneNow - 28 * kPruneDay - 1));
  ASSERT_OK(f.c.run("INSERT INTO ingest_cursor VALUES (1, 2, x'00', 0, 'new', ?1)", kPruneNow - 28 * kPruneDay));
  ASSERT_OK(prune(f.c, kPruneNow));
  EXPECT_EQ(f.count("retention_class = 'ephemeral'"), 1);
  EXPECT_EQ(f.count("type IN ('agent_spawned', 'review_coverage')"), 2);
  auto cursors = f.c.query_text("SELECT group_concat(path) FROM ingest_cursor");
  ASSERT_OK(cursors);
  EXPECT_EQ(cursors->value_or(""), "new");
}

// A reader that resumes after the last seq it read must meet every row stored
// since: so no pass deletes the newest row, and the next row's seq is past it.
TEST(Prune, TheNewestRowStaysSoNoSeqIsGivenOutTwice) {
  PruneFixture f;
  // All three rows are past their cut-offs, so the last one survives for its seq alone.
  f.row("claim_acquired", 40 * kPruneDay);
  f.row("guard_decision", 40 * kPruneDay, R"({"guard":"g","decision":"allow"})");
  f.row("claim_released", 40 * kPruneDay);
  auto newest = f.c.query_int("SELECT max(seq) FROM events");
  ASSERT_OK(newest);
  ASSERT_OK(prune(f.c, kPruneNow));
  // The prune above already ran the paced roll-up; this direct call ignores the pacing and tries
  // the passes once more.
  ASSERT_OK_AND_ASSIGN(bool done, prune_telemetry(f.c, kPruneNow));
  EXPECT_TRUE(done);
  EXPECT_EQ(f.count("1"), 1);
  EXPECT_EQ(f.count("seq = " + std::to_string(newest->value_or(-1))), 1);
  f.row("claim_acquired", 0);
  EXPECT_EQ(f.count("seq > " + std::to_string(newest->value_or(-1))), 1);
}

TEST(PruneTelemetry, FoldsEachTypeAtItsOwnCutoff) {
  PruneFixture f;
  f.row("control_plane_tick", 10 * kPruneDay, R"({"arm":"machine_watch"})");  // kept: 30 days for this arm
  f.row("control_plane_tick", 31 * kPruneDay, R"({"arm":"machine_watch"})");  // folded
  f.row("control_plane_tick", 8 * kPruneDay, R"({"arm":"lead_wake"})");       // folded
  f.row("control_plane_tick", 6 * kPruneDay, R"({"arm":"lead_wake"})");       // kept
  // An allowed decision has a cut-off of one day, so 2 days is enough here, while the block of the
  // same age waits for seven.
  f.row("guard_decision", 2 * kPruneDay, R"({"guard":"g","decision":"allow","occurrence_count":4})");  // folded
  f.row("guard_decision", 2 * kPruneDay, R"({"guard":"g","decision":"block"})");                       // kept
  f.row("guard_decision", 8 * kPruneDay, R"({"guard":"g","decision":"block"})");                       // folded
  f.row("inside_leg_report", 9 * kPruneDay, R"({"state":"busy"})");                                    // folded
  f.row("store_socket_unlinked", 9 * kPruneDay);                                                       // folded
  f.row("inside_leg_report", 9 * kPruneDay, R"({"state":"busy"})", "unparseable ts");  // rejected: never folded
  f.row("agent_spawned", 90 * kPruneDay);                                              // not telemetry
  ASSERT_OK_AND_ASSIGN(bool done, prune_telemetry(f.c, kPruneNow));
  EXPECT_TRUE(done);
  // Six of the eleven rows are folded. Left are the 10-day machine_watch tick, the 6-day lead_wake
  // tick, the 2-day block, the rejected report and the agent_spawned row.
  EXPECT_EQ(f.count("1"), 5);
  EXPECT_EQ(f.count("type = 'control_plane_tick' AND ts_ms = " + std::to_string(kPruneNow - 10 * kPruneDay)), 1);
  EXPECT_EQ(f.count("type = 'guard_decision' AND line LIKE '%block%' AND ts_ms = " +
                    std::to_string(kPruneNow - 2 * kPruneDay)),
            1);
  EXPECT_EQ(f.count("reject_reason IS NOT NULL"), 1);
  // The last two numbers are rows stored and occurrences. The allowed decision is one row with an
  // occurrence_count of 4, hence 1 and 4; a row without that field counts as one occurrence.
  EXPECT_EQ(f.rollup(),
            "2027-01-07 control_plane_tick lead_wake 1 1\n"
            "2026-12-15 control_plane_tick machine_watch 1 1\n"
            "2027-01-13 guard_decision g:allow 1 4\n"
            "2027-01-07 guard_decision g:block 1 1\n"
            "2027-01-06 inside_leg_report busy 1 1\n"
            "2027-01-06 store_socket_unlinked  1 1\n");
}

TEST(PruneTelemetry, FoldsInBatchesAndAddsToEarlierCounts) {
  PruneFixture f;
  // Half the rows count 3 occurrences and half count 1 by default: 1250 * 3 + 1250 = 5000.
  for (int i = 0; i < 2500; ++i)
    f.row("inside_leg_report", 8 * kPruneDay, i % 2 ? R"({"state":"s","occurrence_count":3})" : R"({"state":"s"})");
  f.row("agent_spawned", 0);  // the newest row, which no pass deletes
  int batches = 0;
  // The budget clock is read once at the start and once before each batch.
  set_rollup_clock([&] {
    ++batches;
    return std::chrono::steady_clock::time_point{};
  });
  auto done = prune_telemetry(f.c, kPruneNow);
  // Restored before the assertion, which could leave the test early while the clock still referred
  // to its local variables.
  set_rollup_clock(nullptr);
  ASSERT_OK(done);
  EXPECT_TRUE(*done);
  // 1000, 1000 and 500 for the pass, then one empty batch of each other pass.
  EXPECT_EQ(batches, 1 + 3 + 7);
  EXPECT_EQ(f.rollup(), "2027-01-07 inside_leg_report s 2500 5000\n");
  // A later run must add to the day's existing count and not replace it: 2500 + 1 rows and 5000 +
  // 1 occurrences.
  f.row("inside_leg_report", 8 * kPruneDay, R"({"state":"s"})");
  // Without a newer row behind it, the report just added would be the newest and would stay
  // unfolded.
  f.row("agent_spawned", 0);
  ASSERT_OK(prune_telemetry(f.c, kPruneNow));
  EXPECT_EQ(f.rollup(), "2027-01-07 inside_leg_report s 2501 5001\n");
}

TEST(PruneTelemetry, TheBudgetStopsARunAndTheNextComesFiveMinutesLater) {
  PruneFixture f;
  for (int i = 0; i < 2500; ++i) f.row("codex_thread_inside_leg", 8 * kPruneDay, R"({"state":"s"})");
  f.row("agent_spawned", 0);  // the newest row, which no pass deletes
  ASSERT_OK(stamp_meta(f.c, "last_prune_ms", kPruneNow));  // the ephemeral prune is not due
  // Every reading of the clock is one second later: two batches fit in the budget.
  std::int64_t ticks = 0;
  // The start reads 0 and the checks before the batches read 1, 2 and 3. The third reaches the
  // 3-second budget, so two batches of 1000 go and 501 of the 2501 rows remain.
  set_rollup_clock([&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(ticks++); });
  ASSERT_OK(prune(f.c, kPruneNow));
  EXPECT_EQ(f.count("1"), 501);
  // The flag is set before the folding and cleared only by a finished run, so a run cut short
  // leaves it at 1 and the shorter wait applies.
  EXPECT_EQ(meta_ms(f.c, "telemetry_backlog"), 1);
  EXPECT_EQ(meta_ms(f.c, "telemetry_pruned_ms"), kPruneNow);

  // Gives the next call a full budget again, so that unchanged rows show the pacing at work and
  // not a spent clock.
  ticks = 0;
  ASSERT_OK(prune(f.c, kPruneNow + 299999));  // not yet due
  EXPECT_EQ(f.count("1"), 501);
  set_rollup_clock(nullptr);
  // Exactly 300000 ms after the claimed run the roll-up is due again, and with the real clock it
  // folds the 500 rows left.
  ASSERT_OK(prune(f.c, kPruneNow + 300000));
  EXPECT_EQ(f.count("1"), 1);
  EXPECT_EQ(meta_ms(f.c, "telemetry_backlog"), 0);
  EXPECT_EQ(meta_ms(f.c, "telemetry_pruned_ms"), kPruneNow + 300000);
  // Finished: the next run waits a whole day.
  f.row("guard_decision", 8 * kPruneDay, R"({"guard":"g","decision":"block"})");
  // With the flag cleared the wait is a day from the last run, and this call comes one millisecond
  // short of it.
  ASSERT_OK(prune(f.c, kPruneNow + 300000 + kPruneDay - 1));
  EXPECT_EQ(f.count("1"), 2);
}

TEST(PruneTelemetry, EachCutoffKeepsARowOfExactlyItsAgeAndFoldsOneMillisecondOlder) {
  struct Case {
    const char* type;
    const char* data;
    std::int64_t cutoff;
  };
  // The machine_watch and allow cases share a type with a seven-day pass. The machine_watch tick
  // must be passed over by that pass to reach 30 days, and a decision other than allow must be
  // passed over by the one-day pass.
  const Case cases[] = {
      {"store_seat_lock_unlinked", "{}", 7 * kPruneDay},
      {"control_plane_tick", R"({"arm":"lead_wake"})", 7 * kPruneDay},
      {"control_plane_tick", R"({"arm":"machine_watch"})", 30 * kPruneDay},
      {"guard_decision", R"({"guard":"g","decision":"allow"})", kPruneDay},
      {"guard_decision", R"({"guard":"g","decision":"deny"})", 7 * kPruneDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    std::filesystem::remove_all(tree() / "proj");
    PruneFixture f;
    f.row(c.type, c.cutoff, c.data);
    // The cut-off test is strictly older than, so this row is folded while the one exactly at the
    // cut-off stays.
    f.row(c.type, c.cutoff + 1, c.data);
    f.row("agent_spawned", 0);  // the newest row, which no pass deletes
    ASSERT_OK(prune_telemetry(f.c, kPruneNow));
    EXPECT_EQ(f.count("ts_ms = " + std::to_string(kPruneNow - c.cutoff)), 1);
    EXPECT_EQ(f.count("1"), 2);
  }
}

}  // namespace
}  // namespace jiv::event_store
