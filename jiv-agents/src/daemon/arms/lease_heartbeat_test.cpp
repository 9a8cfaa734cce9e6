// The lease heartbeat against the stand-in shared store: the claims table,
// its reads and the renewing UPDATE ... RETURNING run on real SQLite.
#include "daemon/arms/lease_heartbeat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/leases_on_primary.h"
#include "claims/store/probes.h"
#include "fakes/hrana_server.h"
#include "journal/event_store/journal_text.h"

namespace jiv::lease_heartbeat {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
namespace cs = jiv::claim_store;
using fakes::HranaServer;

// A pid that named a process of this machine and names none now.
std::int32_t gone_pid() {
  pid_t p = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied output buffers.
  if (p == 0) ::_exit(0);
  // A child that has ended but was not waited for keeps its pid as a zombie; the wait below is
  // what makes the pid name no process.
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

// A store with its client and an event log inside the test tree. `server` is declared before
// `remote` because members are initialised in that order and the client needs the server's url.
// `now` is read once, so the expiries a test sets and the ones it expects count from the same
// instant.
struct Primary {
  HranaServer server{t::tree() / "primary.db"};
  store_remote::Remote remote = *store_remote::Remote::parse(server.url());
  std::int64_t now = claims::now_ms();
  t::EnvScope events{{{"JIV_EVENTS_PATH", (t::tree() / "events.jsonl").string()}}};

  Primary() {
    cs::Db db(remote);
    EXPECT_TRUE(cs::leased_on(db, "m"));  // sets the claim schema up on the primary
  }
  // Inserts the row directly instead of taking a claim, so a test can choose any pid, machine and
  // expiry.
  void put(const std::string& key, std::int32_t pid, std::int64_t expires_at,
           const std::string& machine = claims::machine_id()) {
    claims::ClaimRecord r;
    r.key = key;
    r.holder = "holder-of-" + key;
    r.acquired_at = now;
    r.pid = pid;
    r.host = claims::hostname();
    r.machine_id = machine;
    r.expires_at = expires_at;
    std::string marks;
    // Builds "?1,?2," and so on up to "?14"; the count must match both kColumns and the values
    // from columns_of.
    for (int i = 1; i <= 14; ++i) marks += fmt::format("{}?{}", i > 1 ? "," : "", i);
    auto ok = remote.execute(fmt::format("INSERT INTO claims ({}) VALUES ({})", cs::kColumns, marks), cs::columns_of(r));
    ASSERT_TRUE(ok) << ok.error().text;
  }
  // Gives -1 for a failed query, a missing row or an expiry that is not an integer, so none of
  // these can pass for an expected time.
  std::int64_t expiry(const std::string& key) {
    auto r = remote.execute("SELECT expires_at FROM claims WHERE key = ?", {store_remote::SqlValue::text(key)});
    return r && !r->rows.empty() && r->rows[0][0].as_integer() ? *r->rows[0][0].as_integer() : -1;
  }
  std::string lost_events() { return event_store::journal_text(t::tree() / "events.jsonl", {"claim_lost"}); }
};

TEST(LeaseHeartbeat, LiveClaimsOfTheFourFamiliesAreRenewedOnTheStoreClockAndNeverShortened) {
  if (claims::machine_id().empty()) GTEST_SKIP() << "this machine has no id to hold claims by";
  Primary p;
  // `soon` is 5 s ahead, below the 600 s of kLeaseMs, so a renewal must raise it; `late` is 7200 s
  // ahead, beyond what a renewal would set.
  const std::int64_t soon = p.now + 5'000, late = p.now + 7'200'000;
  const std::int32_t me = ::getpid(), dead = gone_pid();
  // All six share pid, expiry and machine and differ in the key alone, so the two left out below,
  // gate:e and spawn:f, are left out for their family.
  for (const char* k : {"node:a", "dispatch:b", "reconcile:c", "name:d", "gate:e", "spawn:f"}) p.put(k, me, soon);
  p.put("node:later", me, late);
  p.put("node:dead", dead, soon);
  p.put("node:theirs", me, soon, "another-machine");

  Held held;
  auto b = beat(p.remote, held, kLeaseMs);
  ASSERT_TRUE(b) << b.error();
  std::set<std::string> renewed(b->renewed.begin(), b->renewed.end());
  // node:later counts as renewed although its expiry does not move, so it also stays in the held
  // map and makes the fifth entry there.
  EXPECT_EQ(renewed, (std::set<std::string>{"node:a", "dispatch:b", "reconcile:c", "name:d", "node:later"}));
  EXPECT_TRUE(b->lost.empty());
  for (const char* k : {"node:a", "dispatch:b", "reconcile:c", "name:d"}) {
    // The second of slack lets the store's clock lag a little behind the one `now` was read from.
    EXPECT_GE(p.expiry(k), p.now + kLeaseMs - 1'000) << k;
    EXPECT_EQ(held.count(k), 1u) << k;
  }
  EXPECT_EQ(p.expiry("node:later"), late) << "a later expiry stays";
  for (const char* k : {"gate:e", "spawn:f", "node:dead", "node:theirs"}) EXPECT_EQ(p.expiry(k), soon) << k;
  EXPECT_EQ(held.size(), 5u);

  // One statement renews them all, however many there are.
  std::size_t updates = 0;
  // The comparison adds 0 or 1, so this counts requests that contain the statement, not rows
  // renewed.
  for (const auto& q : p.server.requests()) updates += q.body.find("UPDATE claims") != std::string::npos;
  EXPECT_EQ(updates, 1u);
}

TEST(LeaseHeartbeat, AClaimRetakenByAnotherMachineIsReportedLostOnceAndADeadHolderNever) {
  if (claims::machine_id().empty()) GTEST_SKIP() << "this machine has no id to hold claims by";
  Primary p;
  p.put("node:kept", ::getpid(), p.now + 5'000);
  p.put("node:taken", ::getpid(), p.now + 5'000);
  Held held;
  ASSERT_TRUE(beat(p.remote, held, kLeaseMs));
  ASSERT_EQ(held.size(), 2u);

  // Rewrites the row as if another machine had claimed it. The new machine_id takes it out of this
  // machine's listing, so the next beat does not renew it and looks up its record instead.
  p.server.exec("UPDATE claims SET holder = 'thief', host = 'far-box', machine_id = 'far-machine', acquired_at = " +
                std::to_string(p.now + 1) + " WHERE key = 'node:taken'");
  // A holder that died stops being renewed, and its own row is no loss.
  held["node:gone-holder"] = "holder-of-node:gone-holder";
  // The row still names the holder that the map remembers, but its pid is dead: the claim is not
  // renewed, its record is read, and no loss may come of it.
  p.put("node:gone-holder", gone_pid(), p.now + 5'000);
  auto b = beat(p.remote, held, kLeaseMs);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->lost.size(), 1u);
  EXPECT_EQ(b->lost[0].first, "node:taken");
  EXPECT_NE(b->lost[0].second.find("node:taken is now held by thief on far-box since "), std::string::npos)
      << b->lost[0].second;
  // Three entries went into the beat and one is left: the taken claim and the one with the dead
  // holder were not renewed.
  EXPECT_EQ(held, (Held{{"node:kept", "holder-of-node:kept"}}));
  EXPECT_EQ(p.expiry("node:gone-holder"), p.now + 5'000);

  // The map no longer holds node:taken, so this beat has nothing to compare with the thief's row.
  auto again = beat(p.remote, held, kLeaseMs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lost.empty()) << "reported once";
  const std::string events = p.lost_events();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = events.find("\"claim_lost\"", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << events;
  EXPECT_NE(events.find("\"holder\":\"holder-of-node:taken\""), std::string::npos) << events;
  // The holder is written just before the reason, so this text would appear if the new holder had
  // been journaled in place of the remembered one.
  EXPECT_EQ(events.find("thief\",\"reason"), std::string::npos) << "the holder is the one remembered";
}

// The primary has no claims while the map remembers one, so no renewal is sent and the beat goes
// from the listing straight to the record read for node:x, which is the call made to fail.
TEST(LeaseHeartbeat, AFailedRecordReadKeepsTheHeldMap) {
  Primary p;
  Held held{{"node:x", "h"}};
  p.server.on_request([&](const fakes::HranaRequest& q) {
    // The answer of the request after the listing: the record read.
    if (q.body.find("machine_id = ?1") != std::string::npos) p.server.answer_status(500, "down");
  });
  auto b = beat_as(p.remote, held, kLeaseMs, "some-machine");
  EXPECT_FALSE(b);
  // The beat returned before the map was replaced, so node:x can be looked up again next time.
  EXPECT_EQ(held, (Held{{"node:x", "h"}}));
}

TEST(LeaseHeartbeatRun, NoStoreIsSilentABrokenSettingOneLineAndAMissingIdItsText) {
  std::atomic<bool> warned{false};
  std::ostringstream err;
  HeldMap held;
  run_with(std::optional<store_remote::Remote>{}, warned, err, held, "m");
  EXPECT_EQ(err.str(), "");
  for (int i = 0; i < 3; ++i) run_with(Err(store_remote::RemoteError{"bad url"}), warned, err, held, "m");
  EXPECT_EQ(err.str(), "lease-heartbeat: bad url\n");

  HranaServer server(t::tree() / "p.db");
  std::ostringstream beat_err;
  // `warned` is already set here, but it silences the broken setting alone; the failure of a beat
  // is printed whatever its value.
  run_with(*store_remote::Remote::parse(server.url()), warned, beat_err, held, "");
  EXPECT_EQ(beat_err.str(),
            "lease-heartbeat: this machine has no stable id, so the primary cannot tell its claims\n");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace jiv::lease_heartbeat
