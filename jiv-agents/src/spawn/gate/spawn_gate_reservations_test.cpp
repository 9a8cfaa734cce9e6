/*
 * Checks redemption of reservations against a real claim store. The tests seed claim records
 * directly, call release_redeemed_reservation by worker name, and then look at the places where
 * the call leaves a trace: stderr, the keys still stored, and the journal of forced overrides. The
 * cases share the global claims root through root() and dir(), so what the helpers seed is what
 * the code under test reads. The last test needs no store and pins the receipt's JSON.
 */
#include "spawn/gate/spawn_gate_reservations.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/audit_events.h"
#include "claims/store/claims.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/journal_text.h"

namespace jiv::spawn_gate_reservations {
namespace {

namespace ct = jiv::claims::testing;
namespace t = jiv::testing;
using json_text::Json;

std::optional<std::filesystem::path> root() { return claims_root::global_claims_root(); }
std::filesystem::path dir() { return *claims::claims_dir_for(root()); }

// Builds a record that has the shape of a reservation. What makes it one is the metadata passed
// in, not the fixed holder, so the same helper also makes plain worker claims for the negative
// cases. Without a pid the claim can count only on its lease: suspect while that runs, stale once
// it has ended.
claims::ClaimRecord reservation(const std::string& name, std::optional<std::int32_t> pid, Json meta) {
  auto r = ct::local_claim("worker:" + name, pid);
  r.holder = "reserve:1";
  r.metadata = std::move(meta);
  return r;
}

// Returns the "data" member of each journal entry of one type, in journal order. A failed read is
// recorded as a test failure and gives an empty list, so the size checks that follow fail as well
// instead of crashing.
std::vector<Json> journal_events(const std::string& type) {
  std::vector<Json> out;
  auto read = event_store::journal_text_checked(claims::audit_journal(std::nullopt),
                                               event_store::EventQuery::of_types({type}));
  EXPECT_TRUE(read);
  std::string text = read ? *read : "";
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // A last line without a newline must move straight to the end of the text. Adding 1 to npos
    // would wrap to 0 and start the scan over without end.
    at = nl == std::string::npos ? text.size() : nl + 1;
    auto v = json_text::parse(line);
    if (v && v->is_object() && (*v)["type"] == type) out.push_back((*v)["data"]);
  }
  return out;
}

TEST(Reservations, OnlyALiveOrSuspectReservationIsRedeemed) {
  const auto live_pid = static_cast<std::int32_t>(::getpid());
  auto stale = reservation("stale", std::nullopt, Json{{"reserved_by", "lead-a"}});
  // The lease ended a minute ago and there is no pid, so this record is stale although it carries
  // reserved_by.
  stale.expires_at = claims::now_ms() - 60'000;
  struct Case {
    claims::ClaimRecord rec;
    bool released;
    std::string err;
  };
  // The negative cases each miss one condition: no reserved_by at all, with a live or a dead pid,
  // an empty one, one that is a number, and a stale claim. All of them must leave both stderr and
  // the store untouched.
  const Case cases[] = {
      {reservation("r1", live_pid, Json{{"reserved_by", "lead-a"}, {"reserved_reason", "review"}}), true,
       "spawn-gate: redeemed reservation worker:r1 (reserved by lead-a: review)\n"},
      // Suspect: no pid, lease still running.
      {reservation("r2", std::nullopt, Json{{"reserved_by", "lead-b"}}), true,
       "spawn-gate: redeemed reservation worker:r2 (reserved by lead-b: no reason recorded)\n"},
      {reservation("plain", live_pid, Json{{"model_provider", "zai"}}), false, ""},
      {reservation("plain-dead", ct::dead_pid(), Json{{"model_provider", "zai"}}), false, ""},
      {reservation("empty-by", live_pid, Json{{"reserved_by", ""}}), false, ""},
      {reservation("number-by", live_pid, Json{{"reserved_by", 7}}), false, ""},
      {stale, false, ""},
  };
  for (const auto& c : cases) ASSERT_TRUE(ct::seed(dir(), {c.rec}));
  for (const auto& c : cases) {
    // The call takes the bare worker name and adds the prefix itself, so the 7 characters of
    // "worker:" are cut off: "worker:r1" becomes "r1".
    const std::string name = c.rec.key.substr(7);
    ::testing::internal::CaptureStderr();
    release_redeemed_reservation(name, root());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << name;
    auto keys = ct::stored_keys(dir());
    // The left side is true when the key is gone from the store, which must match whether the case
    // expects a release.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), c.rec.key) == keys.end(), c.released) << name;
  }
  // A name nobody reserved is a silent no-op.
  ::testing::internal::CaptureStderr();
  release_redeemed_reservation("nobody", root());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Reservations, EveryRedemptionJournalsWhoRedeemedItBesideWhoReservedIt) {
  // The redeemer's identity comes from these two variables. They make the caller part of the
  // override reason predictable: "session redeemer-session (claude), ".
  t::EnvScope env({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "redeemer-session"}});
  ASSERT_TRUE(ct::seed(dir(), {reservation("w", static_cast<std::int32_t>(::getpid()),
                                           Json{{"reserved_by", "target-session:reserver"},
                                                {"reserved_reason", "hold for review"}})}));
  ::testing::internal::CaptureStderr();
  release_redeemed_reservation("w", root());
  ::testing::internal::GetCapturedStderr();
  auto overrides = journal_events("claim_force_overridden");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0]["key"], "worker:w");
  EXPECT_EQ(overrides[0]["override_reason"],
            "redeemed by spawn w; redeemer session redeemer-session (claude), pid " + std::to_string(::getpid()) +
                "; reserved_by target-session:reserver");
  // Through the gate, the gate's holder names the spawner that outlives the verb's process.
  ASSERT_TRUE(ct::seed(dir(), {reservation("g", static_cast<std::int32_t>(::getpid()),
                                           Json{{"reserved_by", "target-session:reserver"}})}));
  ::testing::internal::CaptureStderr();
  // With a gate holder given, its text stands between the pid and reserved_by. The call above left
  // it out, and there the whole phrase is absent.
  release_redeemed_reservation("g", root(), "spawn-gate:77:g");
  ::testing::internal::GetCapturedStderr();
  overrides = journal_events("claim_force_overridden");
  // The journal keeps the first override, so the new one is the second entry.
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[1]["override_reason"],
            "redeemed by spawn g; redeemer session redeemer-session (claude), pid " + std::to_string(::getpid()) +
                ", gate holder spawn-gate:77:g; reserved_by target-session:reserver");
  // A plain slot claim is never redeemed, so nothing more is journaled.
  ASSERT_TRUE(ct::seed(dir(), {reservation("p", static_cast<std::int32_t>(::getpid()), Json::object())}));
  release_redeemed_reservation("p", root());
  EXPECT_EQ(journal_events("claim_force_overridden").size(), 2u);
}

TEST(Reservations, ReceiptRowsKeepTheirOrderAndAZeroExpiry) {
  // The rows follow the list and are not sorted by name, so "b" stays ahead of "a". An expiry of 0
  // is written as the number 0, neither dropped nor turned into null.
  EXPECT_EQ(json_text::compact_dumps(reserved_receipt({{"b", 1700000000000}, {"a", 0}})),
            R"([{"name":"b","expires_at":1700000000000},{"name":"a","expires_at":0}])");
  EXPECT_EQ(json_text::compact_dumps(reserved_receipt({})), "[]");
}

}  // namespace
}  // namespace jiv::spawn_gate_reservations
