/*
 * Runs the verdict rules over a table of hand-built records with canned probes, canned witnesses
 * and a fixed time, so no row depends on the wall clock or a real process. The remaining tests
 * cover what the rules lean on: counting holders per process, probing real pids including a zombie
 * child, telling this machine from others, and deciding which harness outlives its session.
 * Records carry this machine's real host and id, because the same-machine check inside the
 * classifier is not replaced.
 */
#include "claims/store/classify.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "claims/store/probes.h"

namespace claims = jiv::claims;
namespace cc = jiv::claims_classify;
using claims::ClaimState;
using claims::PidProbe;
using claims::SessionLiveness;

namespace {

constexpr std::int64_t kAt = 1'000'000'000'000;  // acquired_at of every record below
constexpr std::int64_t kMin = 60'000;

// The baseline is a claim from this machine with a pid and no expiry or session, so each row edits
// only what its rule looks at. The number 4242 is arbitrary, since the table's probes ignore it.
// An empty machine id is left out of the record, which makes the comparison fall back to the host.
claims::ClaimRecord here(std::string key, std::string holder = "w") {
  claims::ClaimRecord r;
  r.key = std::move(key);
  r.holder = std::move(holder);
  r.acquired_at = kAt;
  r.pid = 4242;
  r.host = claims::hostname();
  if (auto m = claims::machine_id(); !m.empty()) r.machine_id = m;
  return r;
}

// The default start lies one second before the claim, so an Alive probe reads as the claim's own
// process.
claims::ProcessProbe probe_of(PidProbe::Kind kind, std::int64_t start = kAt - 1000) {
  return [=](std::int64_t) { return PidProbe{kind, start}; };
}
const auto kOwn = probe_of(PidProbe::Kind::Alive);
// A start 60 seconds after the claim is beyond the tolerance, so the pid must belong to a later
// process.
const auto kReused = probe_of(PidProbe::Kind::Alive, kAt + 60'000);
const auto kGone = probe_of(PidProbe::Kind::Gone);
const auto kDenied = probe_of(PidProbe::Kind::AccessDenied);

// Ignores the record it is asked about. The basis word reaches the verdict only for a Live answer.
claims::SessionWitness answer(SessionLiveness::Kind k, std::string basis = "registry-session-live") {
  return [=](const claims::ClaimRecord&) { return SessionLiveness{k, basis}; };
}
const auto kLive = answer(SessionLiveness::Kind::Live);
const auto kAbsent = answer(SessionLiveness::Kind::Absent);
const auto kUnresolved = answer(SessionLiveness::Kind::Unresolved);

}  // namespace

// Each row pins one way through the chain. Since the first matching rule wins, a reordering of the
// rules shows up as a wrong state or a wrong evidence word.
TEST(Classify, RulesInOrder) {
  struct Case {
    const char* name;
    claims::ClaimRecord rec;
    std::int64_t now;
    claims::ProcessProbe probe;
    // Null stands for no witness; the other rows point at the constants above, which outlive the
    // table.
    const claims::SessionWitness* witness;
    cc::Exclusivity excl;
    ClaimState state;
    const char* basis;
  };
  // Takes the record by value and hands back the edited copy, so edits nest inside a row.
  auto with = [](claims::ClaimRecord r, auto edit) {
    edit(r);
    return r;
  };
  // The ttl counts from the claim: with kMin the expiry is 1,000,000,060,000, and a row judged at
  // kAt + 2 * kMin is one minute past it.
  auto expiring = [&](std::string key, std::int64_t ttl) {
    return with(here(std::move(key)), [&](auto& r) { r.expires_at = kAt + ttl; });
  };
  // Changes both host and id, so the record is foreign whichever of the two the comparison uses.
  auto offhost = [&](claims::ClaimRecord r) {
    r.host = "elsewhere";
    r.machine_id = "other-machine";
    return r;
  };
  // The session rule needs both edits: a harness whose pid may outlive the session, and a session
  // id to ask about.
  auto codex = [&](claims::ClaimRecord r) {
    r.harness = "codex";
    r.session_id = "t1";
    return r;
  };
  // The harness stays unset, which counts as a pid that dies with its session, as the prover rules
  // require.
  auto prover = [&](claims::ClaimRecord r) {
    r.pid_provenance = "session-prover";
    r.session_id = "s1";
    return r;
  };
  // With no pid to probe, the lease alone decides: Suspect while it runs and Stale after it.
  auto v2 = [&](claims::ClaimRecord r) {
    r.schema_version = 2;
    r.pid_unavailable = true;
    r.pid.reset();
    return r;
  };
  const auto U = cc::Exclusivity::Unknown;
  const auto S = cc::Exclusivity::Shared;
  // Neighbouring rows mark the edges. With expiry at kAt + 60,000 the grace period ends at kAt +
  // 1,860,000: the 29 minute row is judged at kAt + 1,800,000 and is Suspect, the 30 minute row at
  // exactly the end and is Stale. The two shared prover rows show that sharing weakens a claim
  // with a lease but not one without expiry, and the offhost node row shows an Absent answer being
  // disbelieved.
  const Case cases[] = {
      {"own process, no expiry", here("k:1"), kAt, kOwn, nullptr, U, ClaimState::Live, "live"},
      {"gone, no expiry", here("k:1"), kAt, kGone, nullptr, U, ClaimState::Stale, "pid-absent"},
      {"reused, no expiry", here("k:1"), kAt, kReused, nullptr, U, ClaimState::Stale, "pid-reuse"},
      // A start a second after the claim is jitter of the boot-time clock, not a reuse.
      {"start jitter", here("k:1"), kAt, probe_of(PidProbe::Kind::Alive, kAt + 1000), nullptr, U, ClaimState::Live,
       "live"},
      {"denied, no expiry", here("k:1"), kAt, kDenied, nullptr, U, ClaimState::Suspect, "access-denied"},
      {"offhost, no expiry", offhost(here("k:1")), kAt, kOwn, nullptr, U, ClaimState::Stale, "offhost"},
      {"offhost, lease ahead", offhost(expiring("k:1", kMin)), kAt, kOwn, nullptr, U, ClaimState::Suspect, "offhost"},
      {"v2 before expiry", v2(expiring("k:1", kMin)), kAt + kMin - kMin / 2, kOwn, nullptr, U, ClaimState::Suspect,
       "pid-unavailable"},
      {"v2 after expiry", v2(expiring("k:1", kMin)), kAt + 2 * kMin, kOwn, nullptr, U, ClaimState::Stale,
       "ttl-expired"},
      {"expired, witness live", with(expiring("k:1", kMin), [](auto& r) { r.session_id = "s"; }), kAt + 2 * kMin, kGone,
       &kLive, U, ClaimState::Live, "registry-session-live"},
      {"expired, unresolved 29 min", with(expiring("k:1", kMin), [](auto& r) { r.session_id = "s"; }),
       kAt + kMin + 29 * kMin, kGone, &kUnresolved, U, ClaimState::Suspect, "ttl-expired-unresolved"},
      {"expired, unresolved 30 min", with(expiring("k:1", kMin), [](auto& r) { r.session_id = "s"; }),
       kAt + kMin + 30 * kMin, kGone, &kUnresolved, U, ClaimState::Stale, "ttl-expired-unresolved"},
      {"expired node, session absent", with(expiring("node:1", kMin), [](auto& r) { r.session_id = "s"; }),
       kAt + 2 * kMin, kGone, &kAbsent, U, ClaimState::Stale, "session-absent"},
      {"expired node offhost, session absent",
       offhost(with(expiring("node:1", kMin), [](auto& r) { r.session_id = "s"; })), kAt + 2 * kMin, kGone, &kAbsent, U,
       ClaimState::Suspect, "ttl-expired-unresolved"},
      {"expired review branch", expiring("review:branch:x", kMin), kAt + 2 * kMin, kOwn, nullptr, U, ClaimState::Stale,
       "ttl-expired"},
      {"expired dispatch, own process", expiring("dispatch:x", kMin), kAt + 2 * kMin, kOwn, nullptr, U,
       ClaimState::Live, "live"},
      {"gate gone before expiry", expiring("gate:spawn", kMin), kAt, kGone, nullptr, U, ClaimState::Stale,
       "pid-absent"},
      {"blueprint after an hour", here("node:1", "blueprint-session:x"), kAt + 3'600'000, kOwn, nullptr, U,
       ClaimState::Stale, "ttl-expired"},
      {"codex node, no witness", codex(here("node:1")), kAt, kOwn, nullptr, U, ClaimState::Suspect, "pid-shared"},
      {"codex node, absent", codex(here("node:1")), kAt, kOwn, &kAbsent, U, ClaimState::Stale, "session-absent"},
      {"prover shared, lease ahead", prover(expiring("k:1", kMin)), kAt, kOwn, nullptr, S, ClaimState::Suspect,
       "pid-shared"},
      {"prover unknown, lease ahead", prover(expiring("k:1", kMin)), kAt, kOwn, nullptr, U, ClaimState::Live, "live"},
      {"prover shared, no expiry", prover(here("k:1")), kAt, kOwn, nullptr, S, ClaimState::Live, "live"},
      {"holder-process gone, lease ahead",
       with(expiring("k:1", kMin), [](auto& r) { r.pid_provenance = "holder-process"; }), kAt, kGone, nullptr, U,
       ClaimState::Stale, "pid-absent"},
      {"gone, lease ahead", expiring("k:1", kMin), kAt, kGone, nullptr, U, ClaimState::Suspect, "pid-absent"},
  };
  for (const auto& c : cases) {
    auto [state, basis] = cc::classify_with_basis_and_exclusivity(c.rec, c.now, c.probe, c.excl, c.witness);
    // Compared by name so that a failure prints words; c.name tells which row failed.
    EXPECT_EQ(claims::state_name(state), claims::state_name(c.state)) << c.name;
    EXPECT_EQ(basis, c.basis) << c.name;
  }
}

// Pid 4242 is recorded by holders a and b and is therefore shared. Pid 7 is recorded twice, but
// both times by a, and stays exclusive.
TEST(Classify, PidExclusivityCountsHolders) {
  auto a = here("k:1", "a");
  auto b = here("k:2", "b");
  auto a2 = here("k:3", "a");
  a2.pid = 7;
  auto a3 = here("k:4", "a");
  a3.pid = 7;
  auto m = cc::pid_exclusivity({a, b, a2, a3});
  // Must choose id or host as pid_exclusivity does, or at() throws for a key that is not there.
  std::string machine = a.machine_id ? *a.machine_id : a.host;
  EXPECT_FALSE(m.at({machine, 4242}));
  EXPECT_TRUE(m.at({machine, 7}));
}

TEST(Probes, PidsOutsideTheRangeAreGoneWithoutAProbe) {
  // The last two do not fit a signed 32-bit pid: narrowed, 4294967295 would become -1 and
  // 2147483648 a negative number, so the range must be checked on the wide value.
  for (std::int64_t pid : {0LL, -1LL, -4242LL, 2147483648LL, 4294967295LL})
    EXPECT_EQ(claims::probe_pid(pid).kind, PidProbe::Kind::Gone) << pid;
  auto me = claims::probe_pid(getpid());
  // Asserted and not just expected, because the start time below has a meaning only for a live
  // process.
  ASSERT_EQ(me.kind, PidProbe::Kind::Alive);
  EXPECT_TRUE(claims::started_by(me.start_ms, claims::now_ms()));
  EXPECT_TRUE(claims::process_create_time_ms(getpid()));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves without running the exit handlers or flushing the buffers copied from the test
  // runner.
  if (child == 0) _exit(0);
  // Until it is reaped the child is a zombie, and a zombie is dead.
  PidProbe p{PidProbe::Kind::Alive, 0};
  // The child needs a moment to exit, so this polls every 5 ms, for about ten seconds at most.
  for (int i = 0; i < 2000 && p.kind != PidProbe::Kind::Gone; ++i) {
    p = claims::probe_pid(child);
    if (p.kind != PidProbe::Kind::Gone) usleep(5000);
  }
  EXPECT_EQ(p.kind, PidProbe::Kind::Gone);
  EXPECT_FALSE(claims::process_create_time_ms(child));
  // Reaping comes last: until then the child's pid cannot be given to another process, so the
  // checks above really see the zombie.
  waitpid(child, nullptr, 0);
}

// A machine id outranks the host name in both directions; the host decides only when the claim has
// no id or an empty one.
TEST(Probes, SameMachine) {
  std::string mid = claims::machine_id();
  std::string host = claims::hostname();
  // Skipped where the machine has no readable id, since both checks need one to compare with.
  if (!mid.empty()) {
    EXPECT_TRUE(claims::is_same_machine("another-host", mid));
    EXPECT_FALSE(claims::is_same_machine(host, std::string("not-" + mid)));
  }
  EXPECT_TRUE(claims::is_same_machine(host, std::nullopt));
  EXPECT_TRUE(claims::is_same_machine(host, std::string()));
  EXPECT_FALSE(claims::is_same_machine("", std::nullopt));
  EXPECT_FALSE(claims::is_same_machine("another-host", std::nullopt));
  // This machine's id unknown: a claim carrying an id is never judged ours, whatever its host.
  EXPECT_FALSE(claims::is_same_machine_as("h", std::string("m1"), "", "h"));
  // The last two arguments stand in for this machine's own id and host, so these cases hold
  // wherever the test runs.
  EXPECT_TRUE(claims::is_same_machine_as("x", std::string("m1"), "m1", "h"));
  EXPECT_TRUE(claims::is_same_machine_as("h", std::nullopt, "", "h"));
}

// The name is matched whole after trimming and without regard to case, so codexx does not count as
// codex. A missing or blank harness counts as one whose pid dies with its session.
TEST(Probes, OnlyCodexOutlivesItsSession) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"codex", false},   {"Codex", false},     {" CODEX ", false}, {"claude", true},
      {"opencode", true}, {std::nullopt, true}, {"  ", true},       {"codexx", true}};
  for (const auto& [h, dies] : cases) EXPECT_EQ(claims::pid_dies_with_session(h), dies) << h.value_or("-");
}
