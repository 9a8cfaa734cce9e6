/*
 * Tests the session witness against a registry written into the test's own home tree. Most tests
 * seed that registry first, build claims by holder and session, then compare the kind and label of
 * each answer. Seeding has to come before the first question, because a witness reads the registry
 * once and keeps its index. Sessions the registry leaves open go on to a deadline, to no probe or
 * to a fake one, and the last test carries the witness's evidence through to status and renewal.
 */
#include "claims/verbs/session_witness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"

namespace claims = jiv::claims;
namespace cv = jiv::claim_verbs;
using claims::SessionLiveness;
using Json = nlohmann::ordered_json;
using jiv::testing::tree;

namespace {

// The row carries no pid, start time or measured liveness, so each caller adds just the evidence
// its case is about.
Json row(const std::string& name, const std::string& harness, const std::string& session) {
  return Json{{"name", name},     {"cwd", "/w"},        {"harness", harness}, {"harness_session_id", session},
              {"status", "live"}, {"substrate", "pane"}};
}

// The registry as a legacy document in the agents home; the store imports it on first read.
void seed_registry() {
  // The test's own pid is used because that process is certain to be running while the assertions
  // are made.
  auto me = static_cast<std::uint32_t>(getpid());
  Json live = row("alpha", "claude", "s-live");
  live["pid"] = me;
  live["pid_start_time"] = *jiv::process_proof::process_start_time(me);
  Json served = row("beta", "claude", "s-served");
  served["liveness"] = "alive";
  // Stamped with the present time, so the measurement cannot be too old when the witness weighs
  // it.
  served["liveness_measured_at"] = jiv::time_text::now_rfc3339_like();
  served["pid"] = me;
  served["pid_start_time"] = 1;  // another process's start: the pid alone proves nothing
  // Pid and start time match as they do for alpha; the harness is what makes this row prove
  // nothing.
  Json codex = row("gamma", "codex", "s-codex");
  codex["pid"] = me;
  codex["pid_start_time"] = *jiv::process_proof::process_start_time(me);
  Json exited = row("delta", "claude", "s-exited");
  exited["status"] = "exited";
  // Two rows share one name but have different sessions, which makes the name ambiguous; the jiv
  // id on the first still belongs to a single row.
  Json dup1 = row("dup", "claude", "s-d1");
  dup1["jiv_id"] = "11111111-1111-4111-8111-111111111111";
  Json dup2 = row("dup", "claude", "s-d2");
  Json doc{{"schema_version", 40}, {"agents", {live, served, codex, exited, dup1, dup2}}};
  jiv::testing::write_file(tree() / "home/.jiv/agents/registry.json", doc.dump());
}

claims::ClaimRecord claim(std::string holder, std::optional<std::string> session) {
  claims::ClaimRecord r;
  r.key = "node:1";
  r.holder = std::move(holder);
  r.pid = 99999;
  r.host = claims::hostname();
  r.session_id = std::move(session);
  r.acquired_at = claims::now_ms();
  return r;
}

}  // namespace

TEST(SessionWitness, WorkerNamesOfHolders) {
  // A handover name is everything after the first colon, so "w:x" stays whole. A gate holder needs
  // a second colon, and its name ends at a third: "spawn-gate:a:w:z" gives "w". An empty name
  // differs from none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"spawn-handover:", ""},       {"spawn-handover", std::nullopt},
      {"spawn-handover:w:x", "w:x"}, {"spawn-gate:one", std::nullopt},
      {"spawn-gate:a:w", "w"},       {"spawn-gate:a:w:z", "w"},
      {"spawn-gate::", ""},          {"worker", std::nullopt},
  };
  for (const auto& [holder, want] : cases) {
    auto got = cv::holder_worker_name(holder);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << holder;
  }
}

TEST(SessionWitness, AnswersFromTheRegistryAndRemembersThem) {
  seed_registry();
  // The second value is a cell shared with the witness and overwritten by each answer, so it must
  // be read before the next question.
  auto [witness, last] = cv::default_session_witness();
  struct Case {
    const char* holder;
    std::optional<std::string> session;
    SessionLiveness::Kind kind;
    const char* label;
  };
  const Case cases[] = {
      {"w", "s-live", SessionLiveness::Kind::Live, "registry-session-live"},
      {"w", "s-served", SessionLiveness::Kind::Live, "registry-served-live"},
      // A Codex process may outlive its session: the pid proves nothing, and the truth probe finds no transcript.
      {"w", "s-codex", SessionLiveness::Kind::Unresolved, "unresolved"},
      {"w", std::nullopt, SessionLiveness::Kind::Unresolved, "unresolved"},
      {"spawn-handover:alpha", "someone-else", SessionLiveness::Kind::Live, "registry-session-live"},
      {"spawn-handover:delta", std::nullopt, SessionLiveness::Kind::Unresolved, "unresolved"},  // exited: not noted
      {"spawn-handover:dup", std::nullopt, SessionLiveness::Kind::Unresolved, "unresolved"},    // ambiguous name
      {"spawn-handover:11111111-1111-4111-8111-111111111111", std::nullopt, SessionLiveness::Kind::Unresolved,
       "unresolved"},
  };
  // One witness serves all the cases, so s-live is asked for twice: by its own id, then through
  // the worker alpha, whose session wins over the claim's "someone-else".
  for (const auto& c : cases) {
    auto got = witness(claim(c.holder, c.session));
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.holder << " " << c.session.value_or("-");
    EXPECT_EQ(last->value_or(""), c.label) << c.holder << " " << c.session.value_or("-");
  }
  ASSERT_TRUE(*witness.index);
  EXPECT_TRUE((*witness.index)->registry_read);
  EXPECT_EQ((*witness.index)->session_by_jiv_id.at("11111111-1111-4111-8111-111111111111"), "s-d1");
  EXPECT_EQ(witness.answers->count("s-live"), 1u);
  // The first field follows the worker named in the holder, while the second stays the claim's own
  // session even when the two differ.
  auto fields = cv::holder_session_fields(claim("spawn-handover:alpha", "mine"), *witness.index);
  EXPECT_EQ(fields.first, std::optional<std::string>("s-live"));
  EXPECT_EQ(fields.second, std::optional<std::string>("mine"));
}

TEST(SessionWitness, PastItsDeadlineAnUnsettledSessionIsKept) {
  seed_registry();
  auto rec = claim("w", "s-codex");
  // The deadline is the present moment, so no time remains to ask about s-codex, which the
  // registry leaves open. Lack of time must not count as absence, hence the answer is Live with a
  // basis that says why.
  auto [witness, last] = cv::session_witness_primed_within({&rec}, std::chrono::steady_clock::now());
  auto got = witness(rec);
  EXPECT_EQ(got.kind, SessionLiveness::Kind::Live);
  EXPECT_EQ(got.basis, "reap-deadline-kept");
  EXPECT_EQ(witness.answers->at("s-codex").basis, "reap-deadline-kept");
}

TEST(SessionWitness, AnUnreadableRegistryLeavesEverySessionToTheProbe) {
  jiv::testing::write_file(tree() / "home/.jiv/agents/registry.json", "{not json");
  auto [witness, last] = cv::default_session_witness();
  EXPECT_EQ(witness(claim("w", "s-live")).kind, SessionLiveness::Kind::Unresolved);
  // The index cell is filled even though the read failed; the flag is what tells an unreadable
  // registry from an empty one.
  EXPECT_FALSE((*witness.index)->registry_read);
}

// Sessions the registry cannot settle are asked of the truth probe the program
// installed, in one request for all of them.
std::vector<std::vector<std::string>> g_asked;
std::optional<std::string> g_reachability;

std::map<std::string, std::optional<std::string>> fake_probe(
    const std::vector<std::string>& sessions, std::optional<std::chrono::steady_clock::time_point>) {
  // Each call is logged as one list, so the test can count requests as well as see which sessions
  // they named.
  g_asked.push_back(sessions);
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& s : sessions) out[s] = g_reachability;
  return out;
}

TEST(SessionWitness, TheTruthProbeSettlesWhatTheRegistryCannot) {
  seed_registry();
  struct Case {
    const char* reachability;
    SessionLiveness::Kind kind;
    const char* label;
  };
  const Case cases[] = {
      {"reachable", SessionLiveness::Kind::Live, "transcript-live"},
      {"unreachable", SessionLiveness::Kind::Absent, "session-absent"},
      {"unknown", SessionLiveness::Kind::Unresolved, "unresolved"},
  };
  cv::set_truth_reachability(&fake_probe);
  for (const auto& c : cases) {
    // Cleared before the witness is made, because priming already sends the request.
    g_asked.clear();
    g_reachability = c.reachability;
    auto a = claim("w", "s-codex");
    // This session has no registry row at all, while s-codex has one that settles nothing; both
    // must reach the probe.
    auto b = claim("v", "s-nowhere");
    auto [witness, last] = cv::session_witness_primed_within({&a, &b}, std::nullopt);
    EXPECT_EQ(witness(a).kind, c.kind) << c.reachability;
    EXPECT_EQ(last->value_or(""), c.label) << c.reachability;
    // Still one request after the witness has answered, so the answer came from what priming
    // remembered.
    ASSERT_EQ(g_asked.size(), 1u) << c.reachability;
    EXPECT_EQ(g_asked[0], (std::vector<std::string>{"s-codex", "s-nowhere"}));
  }
  // The probe is set for the whole process, so it is taken out again for tests that expect none.
  cv::set_truth_reachability(nullptr);
}

TEST(SessionWitness, AnExpiredClaimOfALiveSessionStandsAndIsRenewed) {
  seed_registry();
  claims::AcquireOpts o;
  o.root = tree();
  o.events_root = tree();
  o.ttl_ms = 60'000;
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Waiting reaps the child, so its pid no longer names even a zombie when the claim is acquired
  // with it.
  waitpid(dead, nullptr, 0);
  o.pid = dead;
  o.identity = claims::Identity{"s-live", "claude"};
  ASSERT_TRUE(claims::acquire("lane-slot:w", "w", o).acquired());
  auto rec = *jiv::claim_store::read("lane-slot:w", tree());
  ASSERT_TRUE(rec);
  // Only this copy is expired, by one millisecond; the stored claim keeps its 60-second term for
  // the renewal below.
  rec->expires_at = claims::now_ms() - 1;
  // With empty evidence nothing vouches for the session, so expiry and the dead pid leave the
  // claim stale. This is the baseline for the witness's verdict.
  auto plain = jiv::claims_classify::status_verdict_with(*rec, {});
  EXPECT_EQ(plain.first, claims::ClaimState::Stale);
  auto [state, basis] = cv::status_verdict(*rec);
  EXPECT_EQ(state, claims::ClaimState::Live);
  EXPECT_EQ(basis, "registry-session-live");
  // Renewed onto the session's live process, which the registry row proves.
  ASSERT_TRUE(*jiv::claim_store::renew("lane-slot:w", "w", 120'000, tree(), cv::registry_evidence()));
  // Read afresh, since the copy above still holds the dead child's pid; the stored one now has the
  // pid from alpha's row.
  auto after = *jiv::claim_store::read("lane-slot:w", tree());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, getpid());
}
