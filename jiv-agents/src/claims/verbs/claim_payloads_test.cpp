/*
 * Pins the JSON that the claim payload functions produce, down to the order of the keys. Most
 * cases build a claim record from a fixture, adjust a few fields, pass it to the status object or
 * the sweep and compare the parsed result. What the status object says also depends on two things
 * outside the record: the agent registry in the test home and the harness variables that name the
 * caller, so those tests set them first. Nearly all sweep tests pass their own clock reading. The
 * bucket rule is also called directly, with the state and expiry handed in, so that it can be
 * checked apart from the classification.
 */
#include "claims/verbs/claim_payloads.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"
#include "os/process_proof/process_proof.h"

namespace claim_payloads_test {

namespace claims = jiv::claims;
namespace cv = jiv::claim_verbs;
namespace ct = jiv::claims::testing;
namespace fs = std::filesystem;
using claims::ClaimRecord;
using claims::ClaimState;
using Json = nlohmann::ordered_json;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using Keys = std::vector<std::string>;

// An ordered_json object iterates in insertion order, so comparing this list with a literal one
// checks which keys exist and also their sequence. With the plain nlohmann::json type the keys
// would come back sorted and the order checks would mean nothing.
Keys keys_of(const Json& o) {
  Keys k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

Keys row_keys(const Json& payload) {
  Keys k;
  for (const auto& row : payload["claims"]) k.push_back(row["key"]);
  return k;
}

// Registry rows link an agent name to its harness session. Only a row built with `lead` true gets
// a role_level; for a worker the key is absent, not null or zero.
Json registry_row(const std::string& name, const std::string& session, bool lead) {
  Json r{{"name", name},     {"cwd", "/w"},        {"harness", "claude"}, {"harness_session_id", session},
         {"status", "busy"}, {"substrate", "pane"}};
  if (lead) r["role_level"] = 1;
  return r;
}

// The registry as a legacy document in the agents home; the store imports it on first read.
void seed_registry(const std::vector<Json>& rows) {
  jiv::testing::write_file(tree() / "home/.jiv/agents/registry.json",
                           Json{{"schema_version", 40}, {"agents", rows}}.dump());
}

// A claim of this process, taken after it started.
ClaimRecord own_claim(const std::string& key, const std::string& holder) {
  return ct::pid_claim(key, holder, static_cast<std::int32_t>(getpid()), claims::now_ms());
}

// No session of the environment speaks for the caller, whatever ran the tests.
EnvScope no_caller_identity() {
  return EnvScope({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt}});
}

TEST(ClaimStatusValue, KeysComeInTheirOrderAndAbsentFieldsAreNullOrLeftOut) {
  auto scope = no_caller_identity();
  ClaimRecord bare = ct::pid_claim("node:bare", "worker", ct::dead_pid());
  // The fixture needs a pid to be built, and dropping it afterwards gives a claim without one. The
  // key must still be there as null, as must machine_id and expires_at, while unset fields such as
  // reason and metadata leave no key at all.
  bare.pid.reset();
  Json got = cv::claim_status_value(bare);
  EXPECT_EQ(keys_of(got), (Keys{"key", "state", "basis", "holder", "schema_version", "pid", "pid_unavailable", "host",
                                "machine_id", "acquired_at", "expires_at", "expired"}));
  EXPECT_TRUE(got["pid"].is_null());
  EXPECT_TRUE(got["machine_id"].is_null());
  EXPECT_TRUE(got["expires_at"].is_null());
  EXPECT_EQ(got["expired"], false);
  EXPECT_EQ(got["state"], "stale");

  ClaimRecord full = own_claim("node:full", "worker");
  full.machine_id = claims::machine_id();
  // One millisecond before the current reading, so the claim has already expired when the status
  // object is built.
  full.expires_at = claims::now_ms() - 1;
  full.reason = "why";
  full.harness = "claude";
  full.session_id = "s-none";
  // Written b before a on purpose: the dump below shows that metadata keeps its own key order and
  // is not sorted.
  full.metadata = Json{{"b", 1}, {"a", 2}};
  got = cv::claim_status_value(full);
  EXPECT_EQ(keys_of(got), (Keys{"key", "state", "basis", "holder", "schema_version", "pid", "pid_unavailable", "host",
                                "machine_id", "acquired_at", "expires_at", "expired", "reason", "harness", "session_id",
                                "session_basis", "metadata"}));
  EXPECT_EQ(got["pid"], getpid());
  EXPECT_EQ(got["expired"], true);
  EXPECT_EQ(got["session_id"], "s-none");
  // This test seeds no registry row for s-none. The session id is still reported as stored, and
  // session_basis tells the reader that it could not be resolved.
  EXPECT_EQ(got["session_basis"], "unresolved");
  EXPECT_EQ(got["metadata"].dump(), R"({"b":1,"a":2})");
}

TEST(ClaimStatusValue, AWorkersClaimNamesTheWorkerAndItsDispatcher) {
  auto scope = no_caller_identity();
  seed_registry({registry_row("w1", "s-worker", false)});
  // The holder names w1 after the prefix, while the session stored in the claim is the lead's. The
  // status object looks w1 up in the registry, reports its session s-worker as session_id and
  // moves s-lead into metadata as dispatched_by_session.
  ClaimRecord handed = own_claim("node:h", "spawn-handover:w1");
  handed.session_id = "s-lead";
  Json got = cv::claim_status_value(handed);
  EXPECT_EQ(got["session_id"], "s-worker");
  EXPECT_EQ(got["metadata"].dump(), R"({"dispatched_by_session":"s-lead"})");

  // A dispatcher already recorded in the metadata wins: "kept" stays and s-lead is not written
  // over it. The other metadata keys survive as well.
  handed.metadata = Json{{"dispatched_by_session", "kept"}, {"x", 1}};
  got = cv::claim_status_value(handed);
  EXPECT_EQ(got["metadata"].dump(), R"({"dispatched_by_session":"kept","x":1})");
}

// The dispatch_occupied key depends on who is asking. The same record is read three ways: with no
// caller identity, as the lead that holds it, and with a session that is not the caller's. The key
// appears only in the second reading, as false; elsewhere it is left out, so readers must test for
// its presence first.
TEST(ClaimStatusValue, ALeadsOwnNodeClaimIsNotOccupiedForItsChild) {
  seed_registry({registry_row("lead", "s-lead", true)});
  ClaimRecord own = own_claim("node:7", "lead");
  own.session_id = "s-lead";
  {
    // The inner block ends this override before the lead's identity is set below, so the two
    // settings of the same variables do not overlap.
    auto scope = no_caller_identity();
    EXPECT_FALSE(cv::claim_status_value(own).contains("dispatch_occupied"));
  }
  EnvScope lead({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "s-lead"}});
  Json got = cv::claim_status_value(own);
  ASSERT_TRUE(got.contains("dispatch_occupied"));
  EXPECT_EQ(got["dispatch_occupied"], false);
  EXPECT_EQ(keys_of(got).back(), "dispatch_occupied");
  ClaimRecord other = own;
  other.session_id = "s-someone";
  EXPECT_FALSE(cv::claim_status_value(other).contains("dispatch_occupied"));
}

TEST(SweepPayload, RowsCarryTheirKeysInOrderAndAreSortedByKey) {
  ClaimRecord b = own_claim("node:b", "worker");
  ClaimRecord a = ct::ttl_claim("dispatch:a", "lead");
  a.pid_provenance = "ambient";
  a.reason = "r";
  a.harness = "claude";
  // The records go in as node:b, dispatch:a and must come out the other way round, which shows
  // that the rows are sorted and do not follow the input.
  auto payload = cv::claim_sweep_payload_at({b, a}, std::nullopt, {}, false, claims::now_ms());
  ASSERT_EQ(keys_of(payload), Keys{"claims"});
  EXPECT_EQ(row_keys(payload), (Keys{"dispatch:a", "node:b"}));
  const Json& first = payload["claims"][0];
  // A sweep row has its own key order, different from the status object: host and pid stand before
  // basis, and provably_dead and bucket follow expired. The optional reason and harness come last.
  EXPECT_EQ(keys_of(first), (Keys{"key", "state", "holder", "schema_version", "host", "pid", "basis", "expired",
                                  "provably_dead", "bucket", "machine_id", "pid_unavailable", "pid_provenance",
                                  "acquired_at", "expires_at", "reason", "harness"}));
  EXPECT_TRUE(first["pid"].is_null());
  EXPECT_EQ(first["pid_provenance"], "ambient");
  const Json& second = payload["claims"][1];
  EXPECT_EQ(second["state"], "live");
  EXPECT_EQ(second["bucket"], "live");
  // Fields with a fixed place in the row turn null when unset, so every row can be read by the
  // same keys. The fixture for node:b sets no provenance and no expiry.
  EXPECT_TRUE(second["pid_provenance"].is_null());
  EXPECT_TRUE(second["expires_at"].is_null());
  EXPECT_EQ(second["expired"], false);

  // With nothing to report the value is an empty array, not null, so a reader can loop over it
  // without a check.
  EXPECT_EQ(cv::claim_sweep_payload_from_records({}, std::nullopt, {}, true).dump(), R"({"claims":[]})");
}

// Explicit keys beat both the prefix and `all`, and a prefix beats `all`. An empty prefix differs
// from none: "" matches all five records, while no prefix falls back to the node and dispatch
// claims. A key that matches no record adds no row and is not an error.
TEST(SweepPayload, TheSelectionFollowsKeysThenPrefixThenAll) {
  std::vector<ClaimRecord> recs;
  for (const char* key : {"node:1", "dispatch:2", "lane-slot:3", "flight:4", "name:5"})
    recs.push_back(ct::ttl_claim(key, "worker"));
  const std::int64_t now = claims::now_ms();
  struct Case {
    std::optional<std::string> prefix;
    Keys keys;
    bool all;
    Keys want;
  } cases[] = {
      {std::nullopt, {}, false, {"dispatch:2", "node:1"}},
      {std::nullopt, {}, true, {"dispatch:2", "flight:4", "lane-slot:3", "name:5", "node:1"}},
      {"lane-", {}, false, {"lane-slot:3"}},
      {"lane-", {}, true, {"lane-slot:3"}},
      {"", {}, false, {"dispatch:2", "flight:4", "lane-slot:3", "name:5", "node:1"}},
      {"lane-", {"name:5", "flight:4"}, true, {"flight:4", "name:5"}},
      {std::nullopt, {"missing"}, false, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(row_keys(cv::claim_sweep_payload_at(recs, c.prefix, c.keys, c.all, now)), c.want)
        << c.prefix.value_or("(none)") << " " << c.keys.size() << " " << c.all;
}

TEST(SweepPayload, ExpiryCountsFromTheSweepsOwnClock) {
  ClaimRecord r = ct::ttl_claim("node:t", "worker");
  r.expires_at = 5'000'000;
  // The boundary belongs to the expired side: with expires_at at 5,000,000 the claim is unexpired
  // at 4,999,999 and expired from 5,000,000 on.
  const std::pair<std::int64_t, bool> cases[] = {{4'999'999, false}, {5'000'000, true}, {5'000'001, true}};
  for (const auto& [now, want] : cases)
    EXPECT_EQ(cv::claim_sweep_payload_at({r}, std::nullopt, {}, false, now)["claims"][0]["expired"], want) << now;
}

TEST(SweepPayload, AnUnresolvedExpiredClaimIsReclaimableAfterItsGrace) {
  ClaimRecord r = ct::ttl_claim("node:u", "worker", 500);
  r.expires_at = 1000;
  r.session_id = "s-unknown";
  Json row = cv::claim_sweep_payload_at({r}, std::nullopt, {}, false, 2000)["claims"][0];
  EXPECT_EQ(row["state"], "suspect");
  EXPECT_EQ(row["basis"], "ttl-expired-unresolved");
  EXPECT_EQ(row["bucket"], "suspect");
  EXPECT_EQ(row["session_basis"], "unresolved");
  // The grace is 1,800,000 ms (30 minutes) and counts from the expiry, not from the sweep: 1,000 +
  // 1,800,000 = 1,801,000. Counting from the sweep's reading of 2,000 would give 1,802,000.
  EXPECT_EQ(row["reclaimable_at"], 1'801'000);
  EXPECT_EQ(keys_of(row).back(), "reclaimable_at");

  // Suspect for another reason: no reclaim time.
  ClaimRecord denied = ct::ttl_claim("node:d", "worker");
  denied.session_id.reset();
  Json other = cv::claim_sweep_payload_at({denied}, std::nullopt, {}, false, claims::now_ms())["claims"][0];
  EXPECT_EQ(other["state"], "suspect");
  EXPECT_EQ(other["basis"], "pid-unavailable");
  EXPECT_FALSE(other.contains("reclaimable_at"));
}

TEST(SweepPayload, APidSharedByTwoHoldersIsSuspectUnlessKeysAreNamed) {
  // Two holders on one live process of a session that dies with it.
  std::vector<ClaimRecord> recs;
  for (const char* key : {"node:x", "node:y"}) {
    // Both records carry this test process's pid but different holder names, which is the conflict
    // the sweep looks for. The expiry an hour ahead keeps the TTL from deciding the result.
    ClaimRecord r = own_claim(key, std::string("holder-") + key);
    r.pid_provenance = "session-prover";
    r.harness = "claude";
    r.expires_at = claims::now_ms() + 3'600'000;
    recs.push_back(r);
  }
  const std::int64_t now = claims::now_ms();
  Json swept = cv::claim_sweep_payload_at(recs, std::nullopt, {}, false, now);
  EXPECT_EQ(swept["claims"][0]["state"], "suspect");
  EXPECT_EQ(swept["claims"][0]["basis"], "pid-shared");
  // The records and the clock are the same as before; only the selection differs. Naming the keys
  // switches the shared-pid rule off, even though both holders are named, and the rows come back
  // live.
  Json named = cv::claim_sweep_payload_at(recs, std::nullopt, {"node:x", "node:y"}, false, now);
  EXPECT_EQ(named["claims"][0]["state"], "live");
  EXPECT_EQ(named["claims"][0]["basis"], "live");
}

TEST(SweepPayload, AStaleLocalClaimIsProvablyDead) {
  Json row = cv::claim_sweep_payload_at({ct::pid_claim("node:dead", "worker", ct::dead_pid())}, std::nullopt, {}, false,
                                        claims::now_ms())["claims"][0];
  EXPECT_EQ(row["state"], "stale");
  // A provably dead claim belongs to no group, so the bucket is the empty string and provably_dead
  // carries the answer.
  EXPECT_EQ(row["bucket"], "");
  EXPECT_EQ(row["provably_dead"], true);
}

// A foreign machine id settles the matter: the claim is off-host even when stale and expired. A
// foreign host name without an id counts only until the expiry; after that the claim is sorted by
// its state, so stale becomes provably dead and suspect stays suspect. States other than stale and
// suspect, free and corrupted included, land in "live".
TEST(SweepBucket, OffHostClaimsThenTheClassification) {
  ClaimRecord local = ct::ttl_claim("node:b", "worker");
  ClaimRecord remote_id = local;
  remote_id.host = "elsewhere.example";
  remote_id.machine_id = "0123456789abcdef0123456789abcdef";
  ClaimRecord remote_host = local;
  remote_host.host = "elsewhere.example";
  struct Case {
    const char* what;
    // A reference to one of the three records above, which must therefore outlive the table.
    const ClaimRecord& rec;
    ClaimState state;
    bool expired;
    std::string_view bucket;
    bool dead;
  } cases[] = {
      {"another machine's id, expired", remote_id, ClaimState::Stale, true, "offhost", false},
      {"another host without id, unexpired", remote_host, ClaimState::Suspect, false, "offhost", false},
      {"another host without id, expired", remote_host, ClaimState::Stale, true, "", true},
      {"another host without id, expired, suspect", remote_host, ClaimState::Suspect, true, "suspect", false},
      {"local suspect", local, ClaimState::Suspect, false, "suspect", false},
      {"local stale", local, ClaimState::Stale, true, "", true},
      {"local live", local, ClaimState::Live, false, "live", false},
      {"local free", local, ClaimState::Free, false, "live", false},
      {"local corrupted", local, ClaimState::Corrupted, false, "live", false},
  };
  for (const auto& c : cases) {
    auto got = cv::sweep_bucket(c.rec, c.state, c.expired);
    EXPECT_EQ(got.bucket, c.bucket) << c.what;
    EXPECT_EQ(got.provably_dead, c.dead) << c.what;
  }
}

}  // namespace claim_payloads_test
