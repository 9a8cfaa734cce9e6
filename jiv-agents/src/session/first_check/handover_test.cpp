// The node claim moving from a parent session to its child: at birth, on the
// child's acquire, and by a lead to a worker it is about to spawn, each a
// compare-and-swap that a racing mover cannot break.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/takeover.h"
#include "claims/store/testing/claim_fixtures.h"
#include "registry/row/registry_doc.h"
#include "session/first_check/first_check.h"

namespace handover_test {
namespace {

namespace fc = jiv::first_check;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::claims::AcquireOpts;
using jiv::claims::ClaimRecord;
using jiv::claims::Identity;

// Names the same node as `"node": "n1"` in child_row; the hand-over at birth finds the claim
// through that match.
constexpr const char* kKey = "node:n1";
// Lies far enough in the past that a row stamped with the current time cannot be mistaken for one
// stamped with the birth.
constexpr std::int64_t kBirth = 1'700'000'000'000;

// With `role` false the `role_level` key is left out, which makes a running session that is no
// lead.
Json lead_row(const std::string& status = "busy", bool role = true) {
  Json r{{"name", "lead"},           {"cwd", "/w/lead"}, {"harness", "claude"}, {"harness_session_id", "s-lead"},
         {"status", status},         {"substrate", "pane"}, {"pid", 4242}};
  if (role) r["role_level"] = 1;
  return r;
}

// Carries the two facts that tie the child to its parent's claim, `node` and `spawned_by_session`.
// Tests erase or change one of them to break that tie.
Json child_row(const std::string& status = "spawning") {
  return Json{{"name", "kid"},          {"cwd", "/w/kid"},           {"harness", "claude"},
              {"harness_session_id", "s-kid"}, {"status", status}, {"substrate", "pane"},
              {"pid", 4343},            {"node", "n1"},              {"spawned_by_session", "s-lead"}};
}

void seed_registry(const std::vector<Json>& rows) {
  jiv::testing::write_file(jiv::testing::tree() / "home/.jiv/agents/registry.json",
                           Json{{"schema_version", 40}, {"agents", rows}}.dump());
}

// Runs the row through the registry's own decoder, so the entry has the form a stored document
// would give it.
jiv::state::RegistryEntry entry(const Json& row) {
  auto reg = jiv::state::decode_registry(Json{{"schema_version", 40}, {"agents", {row}}});
  EXPECT_TRUE(reg.has_value());
  return reg->agents.at(0);
}

// The claim database lies beside this directory, at `graph.db` in its parent, which is where a
// test puts garbage to make the store unreadable.
fs::path claims_dir() { return *jiv::claims_root::claims_dir(kKey, std::nullopt); }

// The lead's claim on the node as the lead's own acquire left it.
void seed_lead_claim(const std::string& session = "s-lead") {
  // Holder and session come from one argument so that they agree. The "note" is there to show
  // later that a move keeps metadata it does not know.
  ClaimRecord r = jiv::claims::testing::ttl_claim(kKey, "target-session:" + session);
  r.session_id = session;
  r.harness = "claude";
  r.metadata = Json{{"note", "kept"}};
  ASSERT_TRUE(jiv::claims::testing::seed(claims_dir(), {r}).has_value());
}

// An empty answer means there is no row; a failed read is reported as a test failure as well, so
// the two are not confused.
std::optional<ClaimRecord> stored() {
  auto r = jiv::claim_store::read(kKey, std::nullopt);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

// The reason "work" and the one-hour lease differ from the birth's "spawn claim transfer" and two
// hours, so a stored row tells which kind of mover wrote it.
AcquireOpts as_session(const std::string& sid, const std::string& harness = "claude") {
  AcquireOpts o;
  o.ttl_ms = 3'600'000;
  o.reason = "work";
  o.identity = Identity{sid, harness};
  return o;
}

// Holds only for a plain refusal. An error or a lost swap is another alternative of the variant
// and fails the check.
bool no_takeover(const jiv::claims::Takeover& t) { return std::holds_alternative<jiv::claims::NoTakeover>(t); }

TEST(BirthHandOver, ARowWithoutNodeOrParentTouchesNoClaim) {
  // A claims store that cannot be opened fails any access, so success proves there was none.
  fs::create_directories(claims_dir().parent_path());
  jiv::testing::write_file(claims_dir().parent_path() / "graph.db", std::string(4096, 'x'));
  Json no_node = child_row();
  no_node.erase("node");
  Json no_parent = child_row();
  no_parent.erase("spawned_by_session");
  for (const Json& row : {no_node, no_parent}) EXPECT_TRUE(fc::transfer_birth_claim(entry(row), kBirth).has_value());
  // The control for the two rows above: a full child row does reach the store and fails, so their
  // success was not luck.
  EXPECT_FALSE(fc::transfer_birth_claim(entry(child_row()), kBirth).has_value()) << "the store is really unreadable";
}

TEST(BirthHandOver, TheParentsClaimMovesToTheChildStampedWithItsBirth) {
  seed_lead_claim();
  // The lease end depends on the clock inside the call, so the readings before and after it bound
  // the accepted range.
  const std::int64_t before = jiv::claims::now_ms();
  ASSERT_TRUE(fc::transfer_birth_claim(entry(child_row()), kBirth).has_value());
  const std::int64_t after = jiv::claims::now_ms();
  auto r = stored();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->holder, "target-session:s-kid");
  EXPECT_EQ(r->session_id, "s-kid");
  EXPECT_EQ(r->harness, "claude");
  // Only this stamp uses the birth time. The lease runs from the moment of the move: counted from
  // kBirth it would end at 1,700,007,200,000 ms, already past.
  EXPECT_EQ(r->acquired_at, kBirth);
  ASSERT_TRUE(r->expires_at);
  EXPECT_GE(*r->expires_at, before + fc::kBirthLeaseMs);
  EXPECT_LE(*r->expires_at, after + fc::kBirthLeaseMs);
  EXPECT_EQ(r->pid, 4343);
  EXPECT_FALSE(r->pid_unavailable);
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->pid_provenance, "ambient");
  EXPECT_EQ(r->reason, "spawn claim transfer");
  // The parent's metadata is merged, not replaced: "note" survives, and the parent session and the
  // child's working directory are added.
  EXPECT_EQ(r->metadata, (Json{{"note", "kept"}, {"dispatched_by_session", "s-lead"}, {"worktree", "/w/kid"}}));
  // A repeated birth finds the holder already set and leaves the row as it is.
  ASSERT_TRUE(fc::transfer_birth_claim(entry(child_row()), kBirth + 5).has_value());
  EXPECT_EQ(stored(), r);
}

// Without a harness session the holder falls back to the child's name, "spawn-handover:kid", and
// no session is recorded. Both pid-less cases still have 4343 in their registry row, so the claim
// leaves it out by rule and not for want of a value.
TEST(BirthHandOver, HolderAndPidFollowTheChildRow) {
  Json no_session = child_row();
  no_session.erase("harness_session_id");
  Json codex = child_row();
  codex["harness"] = "codex";
  struct Case {
    const char* what;
    Json row;
    std::string holder;
    std::optional<std::string> session;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"no harness session yet", no_session, "spawn-handover:kid", std::nullopt, std::nullopt},
      {"a codex child outlives no pid", codex, "target-session:s-kid", "s-kid", std::nullopt},
      {"a claude child backs it with its pid", child_row(), "target-session:s-kid", "s-kid", 4343},
  };
  for (const auto& c : cases) {
    // Clears the row of the previous case. In the first round no store exists yet and the delete
    // may fail, which is accepted only while its directory is missing.
    ASSERT_TRUE(jiv::claims::testing::store_sql(claims_dir(), "DELETE FROM claims").has_value() ||
                !fs::exists(claims_dir().parent_path()));
    seed_lead_claim();
    ASSERT_TRUE(fc::transfer_birth_claim(entry(c.row), kBirth).has_value()) << c.what;
    auto r = stored();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->holder, c.holder) << c.what;
    EXPECT_EQ(r->session_id, c.session) << c.what;
    EXPECT_EQ(r->pid, c.pid) << c.what;
    EXPECT_EQ(r->pid_unavailable, !c.pid) << c.what;
    // The record's schema version follows the pid: 1 with one, 2 when the claim is marked as
    // having none.
    EXPECT_EQ(r->schema_version, c.pid ? 1u : 2u) << c.what;
  }
}

TEST(BirthHandOver, AnotherSessionsClaimIsLeftAlone) {
  seed_lead_claim("s-stranger");
  // The whole record is compared, so even a renewed lease or an added metadata key would count as
  // touching it.
  auto before = stored();
  ASSERT_TRUE(fc::transfer_birth_claim(entry(child_row()), kBirth).has_value());
  EXPECT_EQ(stored(), before);
  // No claim at all is no error either.
  ASSERT_TRUE(jiv::claims::testing::store_sql(claims_dir(), "DELETE FROM claims").has_value());
  EXPECT_TRUE(fc::transfer_birth_claim(entry(child_row()), kBirth).has_value());
  EXPECT_FALSE(stored());
}

// Walks the claim through both steps: the lead's acquire parks it under "spawn-handover:kid", then
// the birth gives it to the child's session. The row keeps "s-lead" in between, and that is how
// the birth still recognises it as the parent's claim.
TEST(ParentTakeover, TheLeadHandsOverAndTheBirthFinishesTheMove) {
  seed_registry({lead_row(), child_row()});
  seed_lead_claim();
  jiv::claims::set_takeover_hook(&fc::take_parent_claim);
  auto handed = jiv::claims::acquire_with_session_witness(kKey, "spawn-handover:kid", as_session("s-lead"), nullptr);
  ASSERT_TRUE(handed.acquired());
  auto r = stored();
  EXPECT_EQ(r->holder, "spawn-handover:kid");
  EXPECT_EQ(r->session_id, "s-lead") << "the lead's session stays on the row";
  // Comes from the lead's own acquire options; the birth's reason is not written until the second
  // step.
  EXPECT_EQ(r->reason, "work");
  // Already on its way: the lead cannot hand it on again.
  EXPECT_FALSE(jiv::claims::acquire_with_session_witness(kKey, "spawn-handover:other", as_session("s-lead"), nullptr)
                   .acquired());
  ASSERT_TRUE(fc::transfer_birth_claim(entry(child_row()), kBirth).has_value());
  r = stored();
  EXPECT_EQ(r->holder, "target-session:s-kid");
  EXPECT_EQ(r->session_id, "s-kid");
  // The hook is shared by the whole process, so it is cleared to keep the rule out of later tests.
  jiv::claims::set_takeover_hook(nullptr);
}

// Each case spoils one condition of the rule and expects a refusal, not an error. The rule is
// called directly with a standing record built in memory, so no hook or stored claim takes part.
TEST(ParentTakeover, OnlyAProvenChildOrARunningLeadTakesTheClaim) {
  Json stranger = child_row();
  stranger["name"] = "stranger";
  stranger["harness_session_id"] = "s-stranger";
  stranger["spawned_by_session"] = "s-other";
  Json other_node = child_row();
  other_node["name"] = "elsewhere";
  other_node["harness_session_id"] = "s-elsewhere";
  other_node["node"] = "n2";
  Json gone = child_row("exited");
  gone["name"] = "gone";
  gone["harness_session_id"] = "s-gone";
  // Has a role level but is not yet running, while the plain lead below is running without a role
  // level. Each lacks just one half of what a lead needs.
  Json spawning_lead = lead_row("spawning");
  spawning_lead["name"] = "young";
  spawning_lead["harness_session_id"] = "s-young";
  Json plain_lead = lead_row("busy", false);
  plain_lead["name"] = "plain";
  plain_lead["harness_session_id"] = "s-plain";
  seed_registry({lead_row(), child_row(), stranger, other_node, gone, spawning_lead, plain_lead});
  ClaimRecord standing = jiv::claims::testing::ttl_claim(kKey, "target-session:s-lead");
  standing.session_id = "s-lead";
  // The two lead cases need a standing claim of their own session. With the claim of "s-lead" they
  // would be refused for holding nothing, and the status or role check would go untested.
  auto session_claim = [&](const std::string& sid) {
    ClaimRecord r = standing;
    r.holder = "target-session:" + sid;
    r.session_id = sid;
    return r;
  };
  // The bare prefix names no child, so even a running lead that owns the claim cannot hand it over
  // that way.
  struct Case {
    const char* what;
    std::string key, holder;
    AcquireOpts opts;
    ClaimRecord standing;
  } cases[] = {
      {"not a node claim", "dispatch:n1", "target-session:s-kid", as_session("s-kid"), standing},
      {"a holder of another session", kKey, "target-session:s-lead", as_session("s-kid"), standing},
      {"a child of another parent", kKey, "target-session:s-stranger", as_session("s-stranger"), standing},
      {"a child of another node", kKey, "target-session:s-elsewhere", as_session("s-elsewhere"), standing},
      {"an exited child", kKey, "target-session:s-gone", as_session("s-gone"), standing},
      {"a lead still spawning", kKey, "spawn-handover:kid", as_session("s-young"), session_claim("s-young")},
      {"a lead without a role level", kKey, "spawn-handover:kid", as_session("s-plain"), session_claim("s-plain")},
      {"the bare handover prefix", kKey, "spawn-handover:", as_session("s-lead"), standing},
      {"a stored row without a session", kKey, "target-session:s-kid", as_session("s-kid"), [&] {
         // The holder text still reads "target-session:s-lead", but without a recorded session it
         // does not prove whose claim this is.
         ClaimRecord r = standing;
         r.session_id.reset();
         return r;
       }()},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(no_takeover(fc::take_parent_claim(c.key, c.holder, c.opts, c.standing))) << c.what;
}

TEST(ParentTakeover, TheAcquirePathAsksTheHookOnlyWhenOneIsSet) {
  seed_registry({lead_row(), child_row()});
  seed_lead_claim();
  auto child = [] {
    return jiv::claims::acquire_with_session_witness(kKey, "target-session:s-kid", as_session("s-kid"), nullptr);
  };
  // The same request is made twice against the same row, so the hook is the only difference
  // between being held off and taking the claim.
  auto refused = child();
  ASSERT_TRUE(std::holds_alternative<jiv::claims::HeldByOther>(refused.value)) << "no rule set: held as today";
  jiv::claims::set_takeover_hook(&fc::take_parent_claim);
  auto taken = child();
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
  // otherwise leave the hook set.
  jiv::claims::set_takeover_hook(nullptr);
  ASSERT_TRUE(taken.acquired());
  // The caller gets the record as it was stored, so it can use the outcome without a second read.
  EXPECT_EQ(std::get<jiv::claims::AcquireOutcome::Acquired>(taken.value).record, *stored());
  EXPECT_EQ(stored()->holder, "target-session:s-kid");
  EXPECT_EQ(stored()->reason, "work");
  EXPECT_EQ(stored()->metadata["dispatched_by_session"], "s-lead");
}

// A child's proof lies in the registry, so a failed read must not pass for "no such child". Here
// it is an error, whereas lead_can_delegate answers false in the same situation.
TEST(ParentTakeover, AnUnreadableRegistryIsAnErrorOfTheAcquire) {
  seed_lead_claim();
  const fs::path home = jiv::testing::tree() / "home/.jiv/agents";
  jiv::testing::write_file(home / "registry.json", "{not json");
  auto answer = fc::take_parent_claim(kKey, "target-session:s-kid", as_session("s-kid"), *stored());
  ASSERT_TRUE(std::holds_alternative<jiv::claims::TakeoverError>(answer));
  jiv::claims::set_takeover_hook(&fc::take_parent_claim);
  // Through the acquire the failure stays an error and does not turn into the ordinary "held by
  // another" answer.
  auto got = jiv::claims::acquire_with_session_witness(kKey, "target-session:s-kid", as_session("s-kid"), nullptr);
  jiv::claims::set_takeover_hook(nullptr);
  EXPECT_TRUE(std::holds_alternative<jiv::claims::AcquireOutcome::Error>(got.value));
}

// What one racer did: 'm' it moved the row, 'r' its swap was refused, 'n' no takeover, 'k' it
// renewed its own claim, 'e' an error.
char race_once(int who) {
  // Racer 0 is the lead handing over and racer 1 the child acquiring, both through the hook.
  // Racers 2 and 3 call transfer directly, as a birth would.
  if (who == 0 || who == 1) {
    const bool lead = who == 0;
    auto got = jiv::claims::acquire_with_session_witness(
        kKey, lead ? "spawn-handover:kid" : "target-session:s-kid", as_session(lead ? "s-lead" : "s-kid"), nullptr);
    // A takeover stamps the parent it came from; the child's acquire of a claim it
    // already holds is its own renewal, no move ('k').
    if (auto* won = std::get_if<jiv::claims::AcquireOutcome::Acquired>(&got.value))
      return lead || won->record.metadata.contains("dispatched_by_session") ? 'm' : 'k';
    // This one message means the row changed between the refusal and the swap. It is a lost race
    // worth retrying, unlike any other error.
    if (auto* e = std::get_if<jiv::claims::AcquireOutcome::Error>(&got.value))
      return e->message == jiv::claims::kChangedAfterRefusal ? 'r' : 'e';
    return 'n';
  }
  // The row exists throughout the race, so a missing one is reported as an error and not as
  // "nothing to move".
  auto before = jiv::claim_store::read(kKey, std::nullopt);
  auto path = jiv::claims::claim_path(kKey, std::nullopt);
  if (!before || !*before || !path) return 'e';
  auto moved = fc::transfer(*path, "s-lead", "target-session:s-kid", [] {
    AcquireOpts o = as_session("s-kid");
    o.ttl_ms = fc::kBirthLeaseMs;
    return o;
  }(), kBirth);
  if (std::holds_alternative<jiv::claims::TakeoverError>(moved)) return 'e';
  // A swap that was tried but not stored lost the race. When the row no longer belongs to "s-lead"
  // no swap is tried, and the answer falls through to 'n'.
  if (auto* swap = std::get_if<jiv::claims::TakeoverSwap>(&moved)) return swap->stored ? 'm' : 'r';
  return 'n';
}

// The lead may win first, and then one child mover still takes the parked claim, which keeps the
// lead's session. If a child mover wins first, the lead finds nothing to hand over. Both orders
// end with the child as holder, so the lead's own move is not counted.
TEST(ParentTakeover, RacingMoversLeaveOneWinnerAndTheChildHoldingIt) {
  for (int round = 0; round < 8; ++round) {
    seed_registry({lead_row(), child_row()});
    // The first round has no store to clear; later ones must drop the child's claim before the
    // lead's is seeded again.
    if (round > 0) {
      ASSERT_TRUE(jiv::claims::testing::store_sql(claims_dir(), "DELETE FROM claims").has_value());
    }
    seed_lead_claim();
    int pipes[4][2];
    jiv::testing::ChildProcesses kids;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int who = 0; who < 4; ++who) {
      ASSERT_EQ(::pipe(pipes[who]), 0);
      pid_t p = ::fork();
      // The racer sets the hook in its own copy of the process, so the parent's stays unset. It
      // leaves through `_exit`, which keeps it from running the rest of the test program.
      if (p == 0) {
        jiv::claims::set_takeover_hook(&fc::take_parent_claim);
        char start;
        ::close(go[1]);
        // Blocks until the parent writes, so the racers start together and not in the order they
        // were forked.
        if (::read(go[0], &start, 1) < 0) ::_exit(3);
        // Each racer tries until it has a definite answer, as a real mover retries a lost swap.
        std::string trail;
        for (int i = 0; i < 20; ++i) {
          char c = race_once(who);
          trail += c;
          // Only a refused swap is tried again, at most 20 times. A trail of "rrm" is two lost
          // swaps and then a move.
          if (c != 'r') break;
        }
        if (::write(pipes[who][1], trail.data(), trail.size()) < 0) ::_exit(3);
        ::_exit(0);
      }
      kids.adopt(p);
      ::close(pipes[who][1]);
    }
    ::close(go[0]);
    // One byte for each of the four racers, as each reads exactly one.
    ASSERT_EQ(::write(go[1], "gggg", 4), 4);
    ::close(go[1]);
    std::string trails[4];
    // Each read loop ends when its racer exits. The parent closed its own write end straight after
    // the fork, and without that the loop would wait forever.
    for (int who = 0; who < 4; ++who) {
      char buf[64];
      ssize_t n;
      while ((n = ::read(pipes[who][0], buf, sizeof buf)) > 0) trails[who].append(buf, static_cast<size_t>(n));
      ::close(pipes[who][0]);
    }
    // The child's three movers: exactly one lands the move to the child; the rest were refused or found nothing to do.
    int child_moves = 0;
    for (int who = 1; who < 4; ++who) {
      // An empty trail means the racer ended without an answer, which must not pass as having
      // found nothing to do.
      ASSERT_FALSE(trails[who].empty()) << who;
      EXPECT_EQ(trails[who].find('e'), std::string::npos) << trails[who];
      // The last letter is the final answer, so "rm" counts as one move and "rn" as none.
      child_moves += trails[who].back() == 'm';
    }
    EXPECT_EQ(child_moves, 1) << trails[0] << " " << trails[1] << " " << trails[2] << " " << trails[3];
    EXPECT_EQ(trails[0].find('e'), std::string::npos) << trails[0];
    auto r = stored();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->holder, "target-session:s-kid");
    EXPECT_EQ(r->session_id, "s-kid");
  }
}

}  // namespace
}  // namespace handover_test
