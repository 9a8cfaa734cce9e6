/*
 * Runs release_for_stopped_session against real claim stores seeded through the fixtures, and
 * checks both the receipt and its JSON form. The first test mixes holder shapes with live, dead,
 * remote and shared pids, so that each row exercises one rule of matching or keeping. The second
 * installs SQL triggers after seeding to make single deletes fail, then reads the store back to
 * see which rows survived.
 */
#include "claims/store/release_stopped.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::claims::release_stopped {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

using claims::testing::dead_pid;

ClaimRecord claim(const std::string& key, const std::string& holder) { return claims::testing::ttl_claim(key, holder); }

TEST(ReleaseStopped, ReleasesTheSessionsClaimsAndKeepsWhatALiveProcessBacks) {
  fs::path dir = t::tree() / "claims";
  std::vector<ClaimRecord> rows;
  rows.push_back(claim("node:1", "session:abc"));
  rows.push_back(claim("node:2", "target-session:abc"));
  rows.push_back(claim("node:3", "mux-placement:lane:3:abc"));
  // The id stands in the middle here and the last segment is "3", so this row is not the
  // session's.
  rows.push_back(claim("node:4", "mux-placement:lane:abc:3"));
  // Hand-overs are matched by agent name, and "abc" is the session id, not the name "w1".
  rows.push_back(claim("node:5", "spawn-handover:abc"));
  rows.push_back(claim("node:6", "spawn-handover:w1"));
  rows.push_back(claim("node:7", "other"));
  // The holder "other" says nothing about the session; the row matches through its session_id
  // field alone.
  rows.back().session_id = "abc";
  // Turns the lease fixture into a claim backed by this test's own pid, which is certain to be
  // running during the probe. The rows below are copies that differ in one respect besides the
  // key.
  auto live = claim("node:8", "session:abc");
  live.schema_version = 1;
  live.pid_unavailable = false;
  live.expires_at = std::nullopt;
  live.pid = static_cast<int32_t>(getpid());
  rows.push_back(live);
  auto dead = live;
  dead.key = "node:9";
  dead.pid = dead_pid();
  rows.push_back(dead);
  auto remote = live;
  remote.key = "node:10";
  // The pid is alive on this machine, yet the foreign host must win and the pid must not be
  // probed.
  remote.host = "elsewhere.example";
  rows.push_back(remote);
  auto codex = live;
  codex.key = "node:11";
  codex.harness = "codex";  // its pid outlives the session
  rows.push_back(codex);
  ASSERT_OK(claims::testing::seed(dir, rows));

  // The spaces around the id check that it is trimmed before it is compared.
  auto receipt = release_for_stopped_session({"w1", std::string(" abc ")}, {dir}, t::tree());
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  std::vector<std::string> released, kept;
  for (const auto& r : receipt->released) released.push_back(r.key);
  for (const auto& k : receipt->kept) kept.push_back(k.key + " " + k.observed);
  // Sorting is by text, which is why "node:11" comes before "node:2" in the expected list.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released,
            (std::vector<std::string>{"node:1", "node:11", "node:2", "node:3", "node:6", "node:7", "node:9"}));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"node:10 off-host elsewhere.example",
                                            "node:8 pid " + std::to_string(getpid()) + " present"}));
  // All 11 rows count as scanned: 7 released, 2 kept, and node:4 and node:5, which belong to
  // someone else.
  EXPECT_EQ(receipt->scanned, rows.size());
  auto j = receipt->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"released", "kept", "scanned", "dirs", "read_dirs", "failed"}));
  EXPECT_TRUE(receipt->failed.empty());

  // Without a session only the hand-over in the agent's name counts.
  auto again = release_for_stopped_session({"node", std::nullopt}, {dir}, std::nullopt);
  ASSERT_TRUE(again.has_value());
  // The first call left node:4, node:5, node:8 and node:10. The one hand-over among them names
  // "abc", not "node", and the others could match only through a session id.
  EXPECT_TRUE(again->released.empty());
}

// A claim that no directory deletes is neither released nor kept, yet it is the
// session's and nothing backs it: the receipt lists it with why it stayed.
TEST(ReleaseStopped, AClaimNoDirectoryDeletesIsReportedAsFailed) {
  fs::path dir = t::tree() / ".jiv" / "claims";
  ASSERT_OK(claims::testing::seed(dir, {claim("node:changed", "session:abc"), claim("node:gone", "session:abc"),
                                        claim("node:refused", "session:abc")}));
  // The store itself stands in for a concurrent writer: one row's delete is skipped
  // as if the row had changed since the listing, another's fails outright.
  ASSERT_OK(claims::testing::store_sql(dir,
                                       "CREATE TRIGGER t_changed BEFORE DELETE ON claims WHEN old.key = 'node:changed' "
                                       "BEGIN SELECT RAISE(IGNORE); END; "
                                       "CREATE TRIGGER t_refused BEFORE DELETE ON claims WHEN old.key = 'node:refused' "
                                       "BEGIN SELECT RAISE(ABORT, 'delete refused by test'); END;"));

  auto receipt = release_for_stopped_session({"w1", std::string("abc")}, {dir}, t::tree());
  ASSERT_OK(receipt);
  // Only node:gone has no trigger on it, so its delete goes through.
  ASSERT_EQ(receipt->released.size(), 1u);
  EXPECT_EQ(receipt->released[0].key, "node:gone");
  EXPECT_TRUE(receipt->kept.empty());
  ASSERT_EQ(receipt->failed.size(), 2u);
  // The entries are checked by index without sorting, so the test relies on the listing returning
  // node:changed before node:refused.
  EXPECT_EQ(receipt->failed[0].key, "node:changed");
  EXPECT_EQ(receipt->failed[0].holder, "session:abc");
  // A skipped delete raises no error, so the receipt falls back to its default text.
  EXPECT_EQ(receipt->failed[0].error, "claim changed since the scan");
  EXPECT_EQ(receipt->failed[1].key, "node:refused");
  // Only the trigger's own message is looked for, which leaves the store free to add text around
  // it.
  EXPECT_NE(receipt->failed[1].error.find("delete refused by test"), std::string::npos) << receipt->failed[1].error;
  auto failed = receipt->to_json()["failed"];
  ASSERT_EQ(failed.size(), 2u);
  // The exact dump also pins the order of the keys inside an entry.
  EXPECT_EQ(failed[0].dump(), R"({"key":"node:changed","holder":"session:abc","error":"claim changed since the scan"})");
  // Both rows are still there: a failed release never loses a claim silently.
  auto left = claim_store::rows_in(dir, std::nullopt);
  ASSERT_OK(left);
  std::vector<std::string> keys;
  for (const auto& r : *left) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node:changed", "node:refused"}));
}

}  // namespace
}  // namespace jiv::claims::release_stopped
