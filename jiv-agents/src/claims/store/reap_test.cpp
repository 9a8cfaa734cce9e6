/*
 * Runs the reaper against a real store under the test tree. Each test seeds rows, calls `reap`,
 * and compares both the report text and the keys left in the store. The witness factories double
 * as hooks: since the scan factory runs before a batch is classified and the confirm factory
 * between scan and delete, they record batch sizes, change the store in between, or let a deadline
 * pass. The last test covers the lenient listing of unexpired node claims.
 */
#include "claims/store/reap.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace fs = std::filesystem;
using claims::ClaimRecord;
using claims::SessionLiveness;
namespace ct = jiv::claims::testing;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;
using Keys = std::vector<std::string>;

namespace reap_test {

fs::path dir() { return tree() / "proj" / ".jiv" / "claims"; }

// Yields no witness at all, so expiry and the process probe decide alone.
const cs::WitnessFactory kNoWitness = [](const std::vector<ClaimRecord>&) {
  return std::optional<claims::SessionWitness>();
};

// A factory whose witness gives every session the same answer.
cs::WitnessFactory answering(SessionLiveness::Kind kind, std::string basis = {}) {
  return [kind, basis](const std::vector<ClaimRecord>&) {
    return std::optional<claims::SessionWitness>(
        claims::SessionWitness([kind, basis](const ClaimRecord&) { return SessionLiveness{kind, basis}; }));
  };
}

// A claim without a process whose lease ended a minute ago: stale as soon as no witness speaks for
// it.
ClaimRecord expired(const std::string& key) {
  auto r = ct::local_claim(key, std::nullopt);
  r.expires_at = claims::now_ms() - 60'000;
  return r;
}

void wait_until(Clock::time_point t) {
  while (Clock::now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Runs the reaper on the test directory. A failed run is recorded as a test failure and gives a
// null report, so the comparison that follows fails too instead of reading an absent value.
Json reap(bool apply, const cs::WitnessFactory& scan = kNoWitness, const cs::WitnessFactory& confirm = kNoWitness,
          std::optional<std::string_view> key = std::nullopt,
          std::optional<Clock::time_point> deadline = std::nullopt) {
  auto report = cs::reap_in_directory(dir(), apply, scan, confirm, key, deadline);
  EXPECT_TRUE(report) << report.error();
  return report ? *report : Json();
}

// Builds the expected report with its keys in the reaper's order, because the two are compared as
// text. The root is the directory all the tests share.
std::string report_text(bool apply, int scanned, int would, int reaped, int deferred, Json failed = Json::array()) {
  Json r{{"apply", apply},     {"scanned", scanned},      {"would_reap", would}, {"reaped", reaped},
         {"deferred", deferred}, {"reap_failed", failed}, {"root", dir().string()}};
  return r.dump();
}

TEST(ClaimReap, DeletesOnlyStaleRowsOfThisMachine) {
  auto live = ct::local_claim("node:live", static_cast<std::int32_t>(getpid()));
  auto suspect = ct::local_claim("node:suspect", std::nullopt);  // no pid, lease running: unproven, kept
  auto offhost = expired("node:offhost");
  // Both the host name and the machine id are replaced, since the reaper passes both to its
  // same-machine check.
  offhost.host = "elsewhere.invalid";
  offhost.machine_id = "0123456789abcdef0123456789abcdef";
  ASSERT_OK(ct::seed(dir(), {ct::local_claim("node:dead", ct::dead_pid()), expired("node:expired"), live, suspect, offhost}));
  const Keys all = {"node:dead", "node:expired", "node:live", "node:offhost", "node:suspect"};

  // A dry run counts the candidates, deletes nothing and leaves nothing undecided.
  EXPECT_EQ(reap(false).dump(), report_text(false, 4, 2, 0, 0));
  EXPECT_EQ(ct::stored_keys(dir()), all);

  EXPECT_EQ(reap(true).dump(), report_text(true, 4, 2, 2, 0));
  EXPECT_EQ(ct::stored_keys(dir()), (Keys{"node:live", "node:offhost", "node:suspect"}));
}

TEST(ClaimReap, KeyIsMatchedExactlyThoughTheReadTakesItAsAPrefix) {
  ASSERT_OK(ct::seed(dir(), {ct::local_claim("node:a", ct::dead_pid()), ct::local_claim("node:ab", ct::dead_pid())}));
  // "node:ab" is just as dead, yet it is neither scanned nor deleted.
  EXPECT_EQ(reap(true, kNoWitness, kNoWitness, "node:a").dump(), report_text(true, 1, 1, 1, 0));
  EXPECT_EQ(ct::stored_keys(dir()), (Keys{"node:ab"}));
}

TEST(ClaimReap, RowRenewedAfterTheScanStays) {
  ASSERT_OK(ct::seed(dir(), {expired("node:r")}));
  // One hour ahead, so the stored row is plainly unexpired by the time the delete is tried.
  const std::int64_t renewed = claims::now_ms() + 3'600'000;
  // Serves as the confirm factory, so the row changes after the scan has found it stale and before
  // the delete.
  cs::WitnessFactory renew_meanwhile = [&](const std::vector<ClaimRecord>&) {
    EXPECT_OK(ct::store_sql(dir(), "UPDATE claims SET expires_at = " + std::to_string(renewed)));
    return std::optional<claims::SessionWitness>();
  };
  // The confirm pass judges the copy read earlier, which is still expired, so the delete is
  // attempted. The stored row no longer equals that copy and stays: nothing reaped, no failure
  // listed, nothing deferred.
  EXPECT_EQ(reap(true, kNoWitness, renew_meanwhile).dump(), report_text(true, 1, 1, 0, 0));
  // `read` is given the project directory, two levels above the claims directory the reaper works
  // on.
  auto row = cs::read("node:r", tree() / "proj");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->expires_at, renewed);
}

TEST(ClaimReap, TheConfirmPassDecidesWithItsOwnWitness) {
  struct Case {
    SessionLiveness::Kind confirm;
    int reaped;
    Keys left;
  };
  // The scan answers Absent in both cases, so a difference in the outcome can come only from the
  // confirm witness.
  const Case cases[] = {
      {SessionLiveness::Kind::Live, 0, {"node:s"}},
      {SessionLiveness::Kind::Absent, 1, {}},
  };
  for (const auto& c : cases) {
    auto r = expired("node:s");
    r.session_id = "s1";
    ASSERT_OK(ct::seed(dir(), {r}));
    std::vector<std::size_t> scan_batches, confirm_batches;
    auto scan = [&](const std::vector<ClaimRecord>& rows) {
      scan_batches.push_back(rows.size());
      return answering(SessionLiveness::Kind::Absent)(rows);
    };
    auto confirm = [&](const std::vector<ClaimRecord>& rows) {
      confirm_batches.push_back(rows.size());
      return answering(c.confirm, "registry-session-live")(rows);
    };
    // An expired node claim whose session is gone is a candidate; live at the
    // confirm pass it stays, but it was still counted as one.
    EXPECT_EQ(reap(true, scan, confirm).dump(), report_text(true, 1, 1, c.reaped, 0));
    EXPECT_EQ(ct::stored_keys(dir()), c.left);
    // One call for each pass shows that a witness is primed per batch, not per lookup.
    EXPECT_EQ(scan_batches, (std::vector<std::size_t>{1}));
    EXPECT_EQ(confirm_batches, (std::vector<std::size_t>{1}));
    // Empties the store so the next case can seed the same key afresh.
    ASSERT_OK(ct::store_sql(dir(), "DELETE FROM claims"));
  }
}

TEST(ClaimReap, BatchesOfEightArePrimedSeparately) {
  std::vector<ClaimRecord> rows;
  for (int i = 0; i < 19; ++i) rows.push_back(ct::local_claim("node:" + std::to_string(100 + i), ct::dead_pid()));
  ASSERT_OK(ct::seed(dir(), rows));
  std::vector<std::size_t> scan_batches;
  auto scan = [&](const std::vector<ClaimRecord>& batch) {
    scan_batches.push_back(batch.size());
    return std::optional<claims::SessionWitness>();
  };
  // A dry run with no deadline: all 19 rows are decided and the confirm factory is not needed.
  EXPECT_EQ(reap(false, scan).dump(), report_text(false, 19, 19, 0, 0));
  // 19 rows split as 8 + 8 + 3; the last batch is just what remains.
  EXPECT_EQ(scan_batches, (std::vector<std::size_t>{8, 8, 3}));
}

TEST(ClaimReap, RowsLeftAtTheDeadlineAreDeferred) {
  const Keys dead = {"node:1", "node:2", "node:3"};
  // Replaces the stored rows by `n` claims of a dead process, so each part starts from a known
  // count.
  auto seed_dead = [&](int n) {
    ASSERT_OK(ct::store_sql(dir(), "DELETE FROM claims"));
    std::vector<ClaimRecord> rows;
    for (int i = 0; i < n; ++i) rows.push_back(ct::local_claim("node:" + std::to_string(i + 1), ct::dead_pid()));
    ASSERT_OK(ct::seed(dir(), rows));
  };

  // Past the deadline nothing is decided: no witness is even asked for.
  seed_dead(3);
  int calls = 0;
  auto counted = [&](const std::vector<ClaimRecord>&) {
    ++calls;
    return std::optional<claims::SessionWitness>();
  };
  // With the deadline a second in the past the time left is zero, so the loop ends before the
  // first batch and all three rows are deferred.
  EXPECT_EQ(reap(true, counted, counted, std::nullopt, Clock::now() - std::chrono::seconds(1)).dump(),
            report_text(true, 3, 0, 0, 3));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ct::stored_keys(dir()), dead);

  // A deadline that passes during the first batch's priming: the second batch is not started.
  // The deadline is far enough off that the reaper reaches its first batch before it even
  // on a loaded machine; the witness waits it out, so the margin only lengthens the test.
  seed_dead(10);
  auto deadline = Clock::now() + std::chrono::seconds(3);
  auto slow_scan = [&](const std::vector<ClaimRecord>&) {
    wait_until(deadline);
    return std::optional<claims::SessionWitness>();
  };
  // In a dry run the first batch is still decided once its witness returns, even past the
  // deadline: 8 decided and 10 - 8 = 2 deferred.
  EXPECT_EQ(reap(false, slow_scan, kNoWitness, std::nullopt, deadline).dump(), report_text(false, 10, 8, 0, 2));

  // A deadline that passes during the confirm priming: no candidate is deleted.
  seed_dead(3);
  deadline = Clock::now() + std::chrono::seconds(3);
  auto slow_confirm = [&](const std::vector<ClaimRecord>&) {
    wait_until(deadline);
    return std::optional<claims::SessionWitness>();
  };
  // The scan has already counted three candidates. The deadline is checked again before each
  // delete, so all three end up both in `would_reap` and in `deferred`.
  EXPECT_EQ(reap(true, kNoWitness, slow_confirm, std::nullopt, deadline).dump(), report_text(true, 3, 3, 0, 3));
  EXPECT_EQ(ct::stored_keys(dir()), dead);
}

TEST(ClaimReap, FailedDeletesAreListedAndTheRestGoOn) {
  ASSERT_OK(ct::seed(dir(), {ct::local_claim("node:a", ct::dead_pid()), ct::local_claim("node:b", ct::dead_pid())}));
  auto db = *cs::database_path_from_directory(dir());
  // The store turns into something no connection opens after the scan.
  auto break_store = [&](const std::vector<ClaimRecord>&) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::create_directories(db);
    return std::optional<claims::SessionWitness>();
  };
  auto report = reap(true, kNoWitness, break_store);
  // Asserted before indexing. Two entries show that the first failure did not end the loop.
  ASSERT_EQ(report["reap_failed"].size(), 2u) << report.dump();
  EXPECT_EQ(report["reap_failed"][0].get<std::string>().rfind("node:a: ", 0), 0u) << report.dump();
  EXPECT_EQ(report["reap_failed"][1].get<std::string>().rfind("node:b: ", 0), 0u) << report.dump();
  EXPECT_EQ(report["reaped"], 0);
  // A failed delete still counts as decided, so these rows are not reported as deferred as well.
  EXPECT_EQ(report["deferred"], 0);
}

TEST(ClaimReap, UnreadableDirectoryIsAnError) {
  auto db = *cs::database_path_from_directory(dir());
  fs::create_directories(db);  // where the store belongs stands a directory
  fs::create_directories(dir());
  // When the rows cannot be read there is no report to give, so the call returns an error rather
  // than one with zero counts.
  EXPECT_FALSE(cs::reap_in_directory(dir(), true, kNoWitness, kNoWitness, std::nullopt, std::nullopt));
}

TEST(ClaimReap, UnexpiredNodeRecordsReadLeniently) {
  const std::int64_t now = claims::now_ms();
  // Its process is dead, yet it is listed below: this reader goes by expiry and does not probe.
  auto open = ct::local_claim("node:open", ct::dead_pid());
  auto later = expired("node:later");
  later.expires_at = now + 600'000;
  auto odd = expired("node:odd-metadata");
  odd.expires_at = now + 600'000;
  auto task = ct::local_claim("task:1", ct::dead_pid());
  ASSERT_OK(ct::seed(dir(), {open, expired("node:gone"), later, odd, task}));
  // Metadata that is an array is what separates the lenient reading from the strict one.
  ASSERT_OK(ct::store_sql(dir(), "UPDATE claims SET metadata = '[1]' WHERE key = 'node:odd-metadata'"));

  auto got = cs::unexpired_node_records(dir());
  ASSERT_TRUE(got) << got.error();
  Keys keys;
  for (const auto& r : *got) keys.push_back(r.key);
  // "node:gone" has expired and "task:1" lacks the prefix; the rest come in key order.
  EXPECT_EQ(keys, (Keys{"node:later", "node:odd-metadata", "node:open"}));
  // The unusable metadata is replaced by an empty object, so callers can still treat it as a map.
  EXPECT_TRUE((*got)[1].metadata.is_object() && (*got)[1].metadata.empty());
  // The strict listing leaves the row with odd metadata out.
  auto strict = cs::rows_in(dir(), "node:odd");
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->empty());
}

}  // namespace reap_test
