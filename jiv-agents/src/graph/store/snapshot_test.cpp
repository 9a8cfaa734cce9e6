// Hourly snapshots of graph.db after committed writes.

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::graph_store {
namespace {

namespace fs = std::filesystem;

// In milliseconds, as snapshot_db takes the time: the tests pass in their own clock and step it by
// hours rather than wait.
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

fs::path backups() { return backlog::anchor_path(graph_test::graph()).parent_path() / "backups"; }

int count_snapshots() {
  int n = 0;
  std::error_code ec;
  // A missing directory counts as zero; without this check the iterator below, built without an
  // error code, would throw.
  if (!fs::is_directory(backups(), ec)) return 0;
  for (const auto& e : fs::directory_iterator(backups()))
    if (e.path().filename().string().rfind("graph.db.", 0) == 0) ++n;
  return n;
}

std::optional<std::string> last_ms() {
  auto c = backlog::open(graph_test::graph());
  EXPECT_TRUE(c);
  auto v = backlog::meta(*c, "last_snapshot_ms");
  EXPECT_TRUE(v);
  return v ? *v : std::nullopt;
}

// Stores the text unchecked, so a test can plant a value that is no number. A failed assertion
// here ends only this helper, and the test that called it runs on.
void set_last(std::string_view v) {
  auto c = backlog::open(graph_test::graph());
  ASSERT_OK(c);
  ASSERT_OK(backlog::stamp_meta(*c, "last_snapshot_ms", v));
}

TEST(Snapshot, AtMostOncePerHourByTheStoredTime) {
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "t"}}});
  set_last(std::to_string(kT0));
  int base = count_snapshots();
  // (minutes after the stored time, snapshot taken)
  const std::pair<std::int64_t, bool> steps[] = {{59, false}, {60, true}, {60 + 59, false}, {60 + 61, true}};
  // The hour runs from the last snapshot, not from the first time: after the one at minute 60,
  // minute 119 is 59 minutes on and takes none, while minute 121 is 61 on and does.
  std::int64_t stored = kT0;
  for (const auto& [minutes, taken] : steps) {
    SCOPED_TRACE(minutes);
    std::int64_t now = kT0 + minutes * 60000;
    ASSERT_OK(snapshot_db(graph_test::graph(), now));
    if (taken) {
      ++base;
      stored = now;
    }
    EXPECT_EQ(count_snapshots(), base);
    // A call that takes nothing must leave the stored time alone; moving it on every call would
    // let frequent writes put the next snapshot off for good.
    EXPECT_EQ(last_ms(), std::to_string(stored));
  }
}

TEST(Snapshot, AClockThatWentBackWaitsForTheStoredTime) {
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "t"}}});
  set_last(std::to_string(kT0 + 2 * kHour));
  int base = count_snapshots();
  // The first time lies two hours before the stored one, the second a millisecond short of an hour
  // after it; neither is due.
  for (std::int64_t now : {kT0, kT0 + 2 * kHour + kHour - 1}) ASSERT_OK(snapshot_db(graph_test::graph(), now));
  EXPECT_EQ(count_snapshots(), base);
  ASSERT_OK(snapshot_db(graph_test::graph(), kT0 + 3 * kHour));
  EXPECT_EQ(count_snapshots(), base + 1);
}

TEST(Snapshot, AStoredTimeThatIsNoUnsignedNumberFailsEveryTime) {
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "t"}}});
  const std::pair<const char*, const char*> cases[] = {
      {"-5", "invalid digit found in string"},
      {"soon", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"999999999999999999999999999999999999999999", "number too large to fit in target type"}};
  for (const auto& [stored, why] : cases) {
    SCOPED_TRACE(stored);
    set_last(stored);
    // Asked twice, since a failure must not replace the bad value: the second call has to meet it
    // again and say the same.
    for (int i = 0; i < 2; ++i) {
      auto r = snapshot_db(graph_test::graph(), kT0 + 10 * kHour);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("last_snapshot_ms is not an integer: ") + why);
    }
  }
  set_last("+" + std::to_string(kT0));
  EXPECT_OK(snapshot_db(graph_test::graph(), kT0 + kHour));
}

TEST(Snapshot, RotationKeepsTheTenNewest) {
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "t"}}});
  fs::remove_all(backups());
  set_last(std::to_string(kT0));
  // Calls exactly one hour apart are all due, so twelve snapshots are made and two must be
  // removed.
  for (int i = 1; i <= 12; ++i) ASSERT_OK(snapshot_db(graph_test::graph(), kT0 + i * kHour));
  EXPECT_EQ(count_snapshots(), 10);
}

// The mutation has committed when the snapshot runs: its failure is reported
// beside the success, never as a failed write the caller would apply again.
TEST(Snapshot, AFailedSnapshotIsAWarningBesideTheCommittedWrite) {
  graph_test::seed({Json{{"id", "ab-0001"}, {"title", "t"}}});
  set_last("-5");
  int calls = 0;
  MutationStep step = [&](Rows& rows) -> Result<StepAnswer, StoreError> {
    ++calls;
    rows.push_back(Json{{"id", "ab-0002"}, {"title", "second"}, {"type", "task"}, {"priority", "p2"}});
    return StepAnswer::write;
  };
  auto out = mutate_rows(graph_test::graph(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  ASSERT_OK(out);
  ASSERT_TRUE(out->has_value());
  // One call shows that the failed snapshot did not make the write run again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*out)->snapshot_warning,
            std::optional<std::string>("last_snapshot_ms is not an integer: invalid digit found in string"));
  auto rows = read_rows(graph_test::graph());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]["id"], "ab-0002");

  // A snapshot that works leaves no warning.
  set_last("0");
  // The stored zero reads as a number and is far more than an hour back, so this write is due a
  // snapshot.
  auto ok = mutate_rows(graph_test::graph(), std::chrono::seconds(10), std::nullopt, nullptr,
                        [](Rows& rows) -> Result<StepAnswer, StoreError> {
                          rows[0]["title"] = "renamed";
                          return StepAnswer::write;
                        });
  ASSERT_OK(ok);
  EXPECT_FALSE((*ok)->snapshot_warning);
}

}  // namespace
}  // namespace jiv::graph_store
