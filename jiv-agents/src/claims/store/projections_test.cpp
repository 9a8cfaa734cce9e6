/*
 * Checks each projection of claim records against hand-built lists, without opening a store.
 * Records come from fixture builders, go straight into one projection, and the returned collection
 * is compared. Where the result is a vector, that fixes order and repeats too. The projections
 * that only read keys, holders and sessions need plain lease claims. The board and age tests need
 * records whose state differs, so they use a running process, a dead one and leases that have run
 * out.
 */
#include "claims/store/projections.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::claims {
namespace {

namespace ct = claims::testing;
using Json = nlohmann::ordered_json;

// Takes the record by value so a fixture can be adjusted inside an initializer list.
// `std::nullopt` leaves the claim without a session, which is a different input from a blank one.
ClaimRecord with_session(ClaimRecord r, std::optional<std::string> session) {
  r.session_id = std::move(session);
  return r;
}

// A lease claim with no process behind it: its pid is null in the board rows, and the age scan
// reports 1000 as its acquisition time.
ClaimRecord rec(const std::string& key, const std::string& holder = "h") { return ct::ttl_claim(key, holder); }

TEST(Projections, SessionMapsTrimAndLowerCaseAndALaterRecordWins) {
  // The first two sessions both normalise to "ses-one", the third is blank after trimming and the
  // fourth is absent. The sixth key has an empty node id.
  std::vector<ClaimRecord> records = {
      with_session(rec("node:AB-1", "w1"), "  SES-One \t"),
      with_session(rec("dispatch:x", "w2"), "ses-one"),
      with_session(rec("node:ab-2", "w3"), " \t "),
      with_session(rec("node:Cd-3", "w4"), std::nullopt),
      with_session(rec("node:cd-3", "w5"), "Two"),
      with_session(rec("node:", "w6"), "three"),
      with_session(rec("gate:spawn", "w7"), "Four"),
  };
  // Seven records give four entries: w2 replaces w1 under "ses-one", and the blank and absent
  // sessions give none.
  EXPECT_EQ(sessions_holding_claims(records), (std::map<std::string, std::string>{
                                                  {"ses-one", "dispatch:x (holder w2)"},
                                                  {"two", "node:cd-3 (holder w5)"},
                                                  {"three", "node: (holder w6)"},
                                                  {"four", "gate:spawn (holder w7)"},
                                              }));
  // Only "node:" keys count, so "ab-1" gets its session from the first record. "Cd-3" and "cd-3"
  // are one node after lower-casing, and the record with a session supplies the value.
  EXPECT_EQ(node_claims_by_session(records), (std::map<std::string, std::string>{
                                                 {"ab-1", "ses-one"},
                                                 {"cd-3", "two"},
                                                 {"", "three"},
                                             }));
}

TEST(Projections, NodeIdsHoldersAndUndispatchedRows) {
  std::vector<ClaimRecord> records = {rec("node:B-2", "w1"), rec("dispatch:b-2", "w2"), rec("node:a-1", "w3"),
                                      rec("node:B-2", "w4"), rec("nodes:x", "w5")};
  // "nodes:x" is left out because the colon belongs to the prefix. Case is kept here, unlike in
  // the session maps.
  EXPECT_EQ(claimed_node_ids(records), (std::vector<std::string>{"B-2", "a-1", "B-2"}));
  // The same input as a set: the second "B-2" collapses into the first.
  EXPECT_EQ(live_node_ids(records), (std::set<std::string>{"B-2", "a-1"}));
  EXPECT_EQ(claim_holders(records), (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5"}));
  auto rows = undispatched_claim_rows({ct::pid_claim("node:a-1", "w", static_cast<std::int32_t>(::getpid()), 0)});
  ASSERT_EQ(rows.size(), 1u);
  // The state stays null even for a claim whose process runs.
  EXPECT_EQ(json_text::compact_dumps(rows[0], false), R"({"key":"node:a-1","state":null})");
}

// The holder alone decides whether a record counts. After "pr:" must come decimal digits, with at
// most a leading plus, that fit in 64 bits: 18446744073709551615 is accepted, and one more
// overflows and drops the record. The key loses "merge-slot:" only when it starts with exactly
// that, so "merge-slots:x" stays whole.
TEST(Projections, MergeSlotPullRequests) {
  struct Case {
    std::string holder, key;
    std::optional<std::pair<std::uint64_t, std::string>> pair;
  } cases[] = {
      {"pr:42", "merge-slot:repo/main", std::pair<std::uint64_t, std::string>{42, "repo/main"}},
      {"pr:+7", "merge-slot:x", std::pair<std::uint64_t, std::string>{7, "x"}},
      {"pr:18446744073709551615", "k", std::pair<std::uint64_t, std::string>{18446744073709551615ULL, "k"}},
      {"pr:1", "merge-slot:", std::pair<std::uint64_t, std::string>{1, ""}},
      {"pr:2", "merge-slots:x", std::pair<std::uint64_t, std::string>{2, "merge-slots:x"}},
      {"pr:3", "xmerge-slot:y", std::pair<std::uint64_t, std::string>{3, "xmerge-slot:y"}},
      {"pr:", "merge-slot:a", std::nullopt},
      {"pr:+", "merge-slot:a", std::nullopt},
      {"pr:-", "merge-slot:a", std::nullopt},
      {"pr:-5", "merge-slot:a", std::nullopt},
      {"pr:12a", "merge-slot:a", std::nullopt},
      {"pr: 12", "merge-slot:a", std::nullopt},
      {"pr:18446744073709551616", "merge-slot:a", std::nullopt},
      {"PR:12", "merge-slot:a", std::nullopt},
      {"w1", "merge-slot:a", std::nullopt},
  };
  for (const auto& c : cases) {
    // One record per call, so an empty result means this very record was skipped.
    auto got = merge_slot_prs({rec(c.key, c.holder)});
    if (c.pair) {
      ASSERT_EQ(got.size(), 1u) << c.holder;
      EXPECT_EQ(got[0], *c.pair) << c.holder;
    } else {
      EXPECT_TRUE(got.empty()) << c.holder;
    }
  }
  // The list keeps its order.
  auto both = merge_slot_prs({rec("merge-slot:b", "pr:9"), rec("merge-slot:c", "w"), rec("merge-slot:a", "pr:3")});
  // The record held by "w" drops out, and 9 stays ahead of 3: the pairs are not sorted by number.
  EXPECT_EQ(both, (std::vector<std::pair<std::uint64_t, std::string>>{{9, "b"}, {3, "a"}}));
}

TEST(Projections, BoardRowsClassifyByTheProcessAlone) {
  auto live = ct::pid_claim("node:a", "w1", static_cast<std::int32_t>(::getpid()), claims::now_ms());
  live.session_id = "s-1";
  auto gone = ct::pid_claim("node:b", "w2", ct::dead_pid());
  auto lapsed = with_session(rec("dispatch:c", "w3"), "s-live");
  // Milliseconds since the epoch, so the lease ended two seconds into 1970 and has lapsed whenever
  // the test runs.
  lapsed.expires_at = 2000;
  auto rows = org_board_claim_rows({live, gone, lapsed});
  ASSERT_EQ(rows.size(), 3u);
  // `ordered_json` keeps insertion order, so these assignments also fix the expected order of the
  // columns when the two texts are compared.
  Json first = Json::object();
  first["key"] = "node:a";
  first["state"] = "live";
  first["holder"] = "w1";
  first["host"] = live.host;
  first["pid"] = *live.pid;
  first["session_id"] = "s-1";
  first["acquired_at"] = live.acquired_at;
  EXPECT_EQ(json_text::compact_dumps(rows[0], false), json_text::compact_dumps(first, false));
  // The pid of this record belongs to no running process, which is enough for stale.
  EXPECT_EQ(rows[1]["state"], "stale");
  EXPECT_EQ(rows[1]["session_id"], nullptr);
  EXPECT_EQ(rows[2]["pid"], nullptr);
  // No witness: a lapsed lease is stale whatever its session says.
  EXPECT_EQ(rows[2]["state"], "stale");
}

TEST(Projections, ClaimAgesKeepNodeAndDispatchClaimsAndAskTheCallersWitness) {
  auto lapsed = with_session(rec("dispatch:c", "w3"), "s-live");
  lapsed.expires_at = 2000;
  auto other = with_session(rec("node:d", "w4"), "s-other");
  other.expires_at = 2000;
  std::vector<ClaimRecord> records = {rec("gate:spawn"), lapsed, rec("name:x"), other, rec("flight:y"),
                                      rec("node:e", "w5")};
  int asked = 0;
  // Counts its calls, so the test can tell which records the classifier asked about and not just
  // what it concluded.
  SessionWitness witness = [&](const ClaimRecord& r) {
    ++asked;
    if (r.session_id == "s-live") return SessionLiveness{SessionLiveness::Kind::Live, "registry-session-live"};
    return SessionLiveness{SessionLiveness::Kind::Absent, {}};
  };
  auto ages = scan_claim_ages(records, &witness);
  // The gate, name and flight records are dropped. Both lapsed leases ended at 2000, yet
  // "dispatch:c" is live because its session is, while the absent session leaves "node:d" stale.
  // "node:e" has a running lease but no process to prove it, hence suspect.
  EXPECT_EQ(ages, (std::vector<ClaimAge>{{"dispatch:c", "w3", 1000, ClaimState::Live},
                                         {"node:d", "w4", 1000, ClaimState::Stale},
                                         {"node:e", "w5", 1000, ClaimState::Suspect}}));
  // Only the two lapsed claims reach the witness; "node:e" is settled without it.
  EXPECT_EQ(asked, 2);
  auto blind = scan_claim_ages(records, nullptr);
  ASSERT_EQ(blind.size(), 3u);
  // The same "dispatch:c" that was live above: without a witness the lapsed lease decides.
  EXPECT_EQ(blind[0].state, ClaimState::Stale);
}

}  // namespace
}  // namespace jiv::claims
