/*
 * Tests how a caller's own harness session is settled from environment variables and a presence
 * probe, and how an origin record is filled for this machine. Environments are plain maps turned
 * into lookups, and the fake Probe supplies verdicts and counts how often it is asked. A table
 * covers the outcomes of the resolver, then a separate test pins down the number of probe calls.
 */
#include <map>

#include <gtest/gtest.h>

#include "claims/store/probes.h"
#include "registry/self/origin_here.h"
#include "registry/self/self_identity.h"

namespace sc = jiv::spawn_context;
using V = sc::PresenceVerdict;

namespace {

using Env = std::map<std::string, std::string>;

// The map is copied into the lambda, so the lookup stays valid when it is built from a temporary,
// as the call count test does.
sc::EnvLookup lookup_of(const Env& env) {
  return [env](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// A probe that answers per harness, and per (harness, session) where given; counts its calls.
struct Probe {
  std::map<std::string, V> by_harness;
  std::map<std::pair<std::string, std::string>, V> by_pair;
  int calls = 0;
  // The returned function keeps a pointer to this Probe, so the Probe must outlive it. A verdict
  // for the exact pair goes before one for the harness, and with neither the answer is Unknown.
  sc::PresenceProbe fn() {
    return [this](std::string_view h, std::string_view s) {
      ++calls;
      if (auto it = by_pair.find({std::string(h), std::string(s)}); it != by_pair.end()) return it->second;
      if (auto it = by_harness.find(std::string(h)); it != by_harness.end()) return it->second;
      return V::Unknown;
    };
  }
};

}  // namespace

TEST(OwnedIdentity, TheLadderSettlesOnlyOneSessionOfOneHarness) {
  struct Case {
    const char* what;
    Env env;
    Probe probe;
    // Unset when nothing may be settled; the harness is then expected to be unset as well.
    std::optional<std::string> session;
    sc::Basis basis;
  };
  using B = sc::Basis;
  // Each probe lists harness verdicts first and pair verdicts second. In the gemini case the codex
  // markers a and b disagree, so there is no agreed marker to contradict the pair, and the
  // confirmed pair g is Canonical. In the case named Claude the one marker does agree with itself
  // but names claude, so the result is Unsettled although the probe would confirm it.
  Case cases[] = {
      {"no evidence", {}, {}, std::nullopt, B::NoEvidence},
      {"a session id without a name",
       {{"JIV_HARNESS_SESSION_ID", "s"}, {"CLAUDE_CODE_SESSION_ID", "s"}},
       {{{"claude", V::Confirmed}}, {}},
       std::nullopt,
       B::CanonicalMalformed},
      {"a name in another case than the marker's harness",
       {{"JIV_HARNESS_NAME", "Claude"}, {"JIV_HARNESS_SESSION_ID", "s"}, {"CLAUDE_CODE_SESSION_ID", "s"}},
       {{{"Claude", V::Confirmed}}, {}},
       std::nullopt,
       B::Unsettled},
      {"markers of two harnesses beside the canonical pair",
       {{"JIV_HARNESS_NAME", "claude"},
        {"JIV_HARNESS_SESSION_ID", "s"},
        {"CLAUDE_CODE_SESSION_ID", "s"},
        {"CODEX_THREAD_ID", "t"}},
       {{{"claude", V::Confirmed}}, {}},
       std::nullopt,
       B::Unsettled},
      {"disagreeing markers of X leave the pair of Y to the probe",
       {{"JIV_HARNESS_NAME", "gemini"},
        {"JIV_HARNESS_SESSION_ID", "g"},
        {"CODEX_THREAD_ID", "a"},
        {"CODEX_SESSION_ID", "b"}},
       {{}, {{{"gemini", "g"}, V::Confirmed}}},
       "g",
       B::Canonical},
      {"a name alone takes the marker's session",
       {{"JIV_HARNESS_NAME", "claude"}, {"CLAUDE_CODE_SESSION_ID", "m"}},
       {{}, {{{"claude", "m"}, V::Confirmed}}},
       "m",
       B::Canonical},
      {"a pair the probe cannot tell falls to the ladder",
       {{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "m"}, {"CLAUDE_CODE_SESSION_ID", "m"}},
       {},
       "m",
       B::Ladder},
      {"a contradicted pair",
       {{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "m"}},
       {{{"claude", V::Contradicted}}, {}},
       std::nullopt,
       B::Unsettled},
      {"Codex's thread id wins over its session id",
       {{"CODEX_THREAD_ID", "A"}, {"CODEX_SESSION_ID", "B"}},
       {{{"codex", V::Confirmed}}, {}},
       "A",
       B::Ladder},
      {"two confirmed Claude markers, even of one value",
       {{"CLAUDE_CODE_SESSION_ID", "s"}, {"CLAUDE_SESSION_ID", "s"}},
       {{{"claude", V::Confirmed}}, {}},
       std::nullopt,
       B::Unsettled},
      {"a confirmed harness among contradicted ones",
       {{"CLAUDE_CODE_SESSION_ID", "c"}, {"GEMINI_SESSION_ID", "g"}},
       {{{"claude", V::Confirmed}, {"gemini", V::Contradicted}}, {}},
       "c",
       B::LadderMixed},
      {"one unverified marker", {{"CLAUDE_CODE_SESSION_ID", "c"}}, {}, "c", B::Ladder},
      {"unverified ids differing in case only",
       {{"CODEX_THREAD_ID", "AbC"}, {"CODEX_SESSION_ID", "abc"}},
       {},
       "AbC",
       B::Ladder},
      {"unverified ses_ ids differing in case",
       {{"CODEX_THREAD_ID", "ses_A"}, {"CODEX_SESSION_ID", "ses_a"}},
       {},
       std::nullopt,
       B::Unsettled},
      {"an unverified marker beside a contradicted one",
       {{"CODEX_THREAD_ID", "a"}, {"CODEX_SESSION_ID", "b"}},
       {{}, {{{"codex", "b"}, V::Contradicted}}},
       std::nullopt,
       B::Unsettled},
      {"a blank marker is no marker",
       {{"CLAUDE_CODE_SESSION_ID", "c"}, {"GEMINI_SESSION_ID", "  "}},
       {{{"claude", V::Confirmed}}, {}},
       "c",
       B::Ladder},
  };
  // Taken by non-const reference because fn changes the call counter of the Probe it belongs to.
  for (auto& c : cases) {
    auto id = sc::resolve_owned_identity_from(lookup_of(c.env), c.probe.fn());
    EXPECT_EQ(id.session_id, c.session) << c.what;
    EXPECT_EQ(id.basis, c.basis) << c.what << ": " << sc::basis_name(id.basis);
    // Harness and session are set together or not at all.
    EXPECT_EQ(id.harness.has_value(), c.session.has_value()) << c.what;
  }
}

TEST(OwnedIdentity, TheProbeIsAskedOncePerCandidateAndNeverForAMalformedPair) {
  Probe p{{{"claude", V::Unknown}}, {}};
  auto id = sc::resolve_owned_identity_from(
      lookup_of({{"JIV_HARNESS_NAME", "claude"}, {"JIV_HARNESS_SESSION_ID", "m"}, {"CLAUDE_CODE_SESSION_ID", "m"}}),
      p.fn());
  // The first Unknown sends the resolver from the pair to the ladder, which asks again for the
  // same session.
  EXPECT_EQ(p.calls, 2);  // the pair, then the one marker
  EXPECT_EQ(id.markers.size(), 1u);
  Probe q;
  auto bad = sc::resolve_owned_identity_from(
      lookup_of({{"JIV_HARNESS_SESSION_ID", "m"}, {"CLAUDE_CODE_SESSION_ID", "m"}}), q.fn());
  // A session id without a harness name ends the resolution before the probe is reached.
  EXPECT_EQ(q.calls, 0);
  EXPECT_EQ(bad.markers.size(), 1u);  // the markers are listed all the same
}

TEST(OriginHere, ARecordOfThisMachineCarriesItsIdentityAndHost) {
  auto o = jiv::session_origin::for_this_machine("claude", "abc-1", "/t/abc-1.jsonl");
  // Compared with freshly read values instead of constants, so the test does not depend on the
  // machine it runs on.
  EXPECT_EQ(o.machine, jiv::session_origin::machine_identity(jiv::claims::machine_id()));
  EXPECT_EQ(o.host, jiv::claims::hostname());
  EXPECT_EQ(o.harness, "claude");
  EXPECT_EQ(o.session_id, "abc-1");
  EXPECT_EQ(o.transcript_path, "/t/abc-1.jsonl");
  EXPECT_FALSE(o.recorded_at.empty());
}
