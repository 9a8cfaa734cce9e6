/*
 * Judges one claim by running an ordered chain of rules in which the first to return wins. The
 * evidence is the clock, a process probe weighed against the time of the claim, and an optional
 * witness asked about the claim's session. Key and holder prefixes, the pid's provenance and the
 * harness choose which evidence speaks first. pid_exclusivity works out over many records which
 * processes have a single holder, is_live answers from the process alone, and status_verdict_with
 * runs the whole chain on the real clock and probe.
 */
#include "claims/store/classify.h"

#include <limits>
#include <set>

namespace jiv::claims_classify {

using claims::ClaimRecord;
using claims::ClaimState;
using claims::PidProbe;
using claims::SessionLiveness;
using Verdict = std::pair<ClaimState, std::string>;

namespace {

constexpr std::int64_t kBlueprintLeaseMs = 3'600'000;
// Thirty minutes past expiry during which a session that cannot be confirmed still leaves its
// claim Suspect instead of Stale.
constexpr std::int64_t kUnresolvedGraceMs = 1'800'000;

// compare cuts the range at the end of s, so a string shorter than the prefix just compares
// unequal.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Reused means the pid is running but started too late to be the claimant. Denied proves nothing
// either way.
enum class Proc { Own, Reused, Gone, Denied };

// A running pid is not enough, because the system hands numbers out again; the start time must
// also fit the claim.
Proc read_probe(const PidProbe& p, std::int64_t acquired_at) {
  switch (p.kind) {
    case PidProbe::Kind::Alive:
      // Start times jitter on Linux; a start within the shared tolerance of the claim is its own process.
      return claims::started_by(p.start_ms, acquired_at) ? Proc::Own : Proc::Reused;
    case PidProbe::Kind::Gone:
      return Proc::Gone;
    case PidProbe::Kind::AccessDenied:
      return Proc::Denied;
  }
  return Proc::Gone;
}

}  // namespace

std::pair<ClaimState, std::string> classify_with_basis_and_exclusivity(const ClaimRecord& r,
                                                                       std::optional<std::int64_t> basis_ms,
                                                                       const claims::ProcessProbe& probe,
                                                                       Exclusivity excl,
                                                                       const claims::SessionWitness* witness) {
  // Read once, so that every rule below compares against the same instant.
  const std::int64_t now = basis_ms ? *basis_ms : claims::now_ms();
  const bool same_machine = claims::is_same_machine(r.host, r.machine_id);
  // A pid means something only on the machine that issued it. The has_value test also guards the
  // dereference in probe_own.
  const bool probeable = same_machine && !r.pid_unavailable && r.pid.has_value();
  const bool session_known = r.session_id && !r.session_id->empty();
  const bool dies = claims::pid_dies_with_session(r.harness);
  const bool node_or_task = starts_with(r.key, "node:") || starts_with(r.key, "task:");
  const bool shared = excl == Exclusivity::Shared;
  // Needs r.pid to be set. It probes afresh at each call, so a gate whose probe is denied is
  // probed again under rule 11.
  auto probe_own = [&]() { return read_probe(probe(*r.pid), r.acquired_at); };
  // An empty result means nobody could be asked, which is not the same as Unresolved: after expiry
  // the first is Stale at once, the second gets the grace period. The inner test matters because
  // calling an empty std::function throws.
  auto ask = [&]() -> std::optional<SessionLiveness> {
    if (!witness || !*witness || !session_known) return std::nullopt;
    return (*witness)(r);
  };
  // A probe of the claim's own process that settles it: Live, or Stale by reuse or absence.
  auto settle_by_pid = [&]() -> std::optional<Verdict> {
    if (!probeable) return std::nullopt;
    switch (probe_own()) {
      case Proc::Own:
        return Verdict{ClaimState::Live, "live"};
      case Proc::Reused:
        return Verdict{ClaimState::Stale, "pid-reuse"};
      case Proc::Gone:
        return Verdict{ClaimState::Stale, "pid-absent"};
      case Proc::Denied:
        // A refused probe settles nothing, so the caller falls through to its later rules.
        return std::nullopt;
    }
    return std::nullopt;
  };

  // 1. The spawn gate and other gates stand exactly as long as their process.
  if (starts_with(r.key, "gate:"))
    if (auto v = settle_by_pid()) return *v;
  // 2. A blueprint session without expiry gets a lease of one hour.
  if (starts_with(r.holder, "blueprint-session:")) {
    // The limit is tested by subtraction, since adding first could overflow; a claim within an
    // hour of the maximum gets the maximum as its deadline. Otherwise a claim made at
    // 1,000,000,000,000 without expiry is stale from 1,000,003,600,000 on.
    std::int64_t deadline = r.expires_at ? *r.expires_at
                            : r.acquired_at > std::numeric_limits<std::int64_t>::max() - kBlueprintLeaseMs
                                ? std::numeric_limits<std::int64_t>::max()
                                : r.acquired_at + kBlueprintLeaseMs;
    // A lease still running proves nothing by itself; the claim goes on to the later rules.
    if (now >= deadline) return {ClaimState::Stale, "ttl-expired"};
  }
  // 3. Expired leases.
  if (r.expires_at && now >= *r.expires_at) {
    // Stands before the pid rules, so a running process does not prolong a review claim.
    if (starts_with(r.key, "review:branch:")) return {ClaimState::Stale, "ttl-expired"};
    // Here a running process carries the claim past its expiry, and a missing one names the pid as
    // the reason.
    if (starts_with(r.key, "dispatch:") || r.pid_provenance == "holder-process")
      if (auto v = settle_by_pid()) return *v;
    // Unlike settle_by_pid, this accepts only a process that is still the claim's own; a gone or
    // reused pid leaves the decision to the witness.
    if (r.pid_provenance == "session-prover" && dies && !r.pid_unavailable && same_machine && r.pid &&
        probe_own() == Proc::Own)
      return shared ? Verdict{ClaimState::Suspect, "pid-shared"} : Verdict{ClaimState::Live, "live"};
    if (auto answer = ask()) {
      // Absence is believed only for node and task keys on this machine. For other claims an
      // Absent answer is treated like Unresolved and gets the grace period.
      if (node_or_task && same_machine && answer->kind == SessionLiveness::Kind::Absent)
        return {ClaimState::Stale, "session-absent"};
      if (answer->kind == SessionLiveness::Kind::Live) return {ClaimState::Live, answer->basis};
      // With expiry at T the claim is Suspect up to T + 1,799,999 and Stale from T + 1,800,000.
      // The first test avoids overflow for an expiry close to the maximum.
      bool grace = *r.expires_at > std::numeric_limits<std::int64_t>::max() - kUnresolvedGraceMs ||
                   now < *r.expires_at + kUnresolvedGraceMs;
      return {grace ? ClaimState::Suspect : ClaimState::Stale, "ttl-expired-unresolved"};
    }
    return {ClaimState::Stale, "ttl-expired"};
  }
  // 9. A Codex session's pid may outlive it: its session decides.
  if (!dies && node_or_task && session_known && same_machine) {
    // The pid is not probed on this path, so even a running process gives no more than Suspect
    // unless the session is confirmed.
    auto answer = ask();
    if (!answer) return {ClaimState::Suspect, "pid-shared"};
    if (answer->kind == SessionLiveness::Kind::Live) return {ClaimState::Live, answer->basis};
    if (answer->kind == SessionLiveness::Kind::Absent) return {ClaimState::Stale, "session-absent"};
    return {ClaimState::Suspect, "pid-shared"};
  }
  // 10.
  if (r.pid_provenance == "holder-process")
    if (auto v = settle_by_pid()) return *v;
  // 11. The pid evidence.
  std::string basis;
  bool alive = false;
  // The order picks the word: a record marked pid_unavailable says so even when it is also from
  // another host. The pid is dereferenced in the last branch alone, after the others have ruled
  // out its absence.
  if (r.pid_unavailable)
    basis = "pid-unavailable";
  else if (!same_machine)
    basis = "offhost";
  else if (!r.pid)
    basis = "pid-unavailable";
  else
    switch (probe_own()) {
      case Proc::Own:
        basis = "live";
        alive = true;
        break;
      case Proc::Reused:
        basis = "pid-reuse";
        break;
      case Proc::Gone:
        basis = "pid-absent";
        break;
      case Proc::Denied:
        basis = "access-denied";
        break;
    }
  // 12. The verdict.
  if (!r.expires_at) {
    // With no expiry the process is all that holds the claim up, so any result but a live or a
    // denied probe makes it Stale.
    if (alive) return {ClaimState::Live, "live"};
    if (basis == "access-denied") return {ClaimState::Suspect, basis};
    return {ClaimState::Stale, basis};
  }
  // From here the lease is still running, so missing proof gives Suspect; only an absent session
  // can end the claim early.
  auto answer = ask();
  // Must precede the session test: a live prover process outweighs an Absent answer.
  if (alive && r.pid_provenance == "session-prover" && dies)
    return shared ? Verdict{ClaimState::Suspect, "pid-shared"} : Verdict{ClaimState::Live, "live"};
  if (node_or_task && same_machine && answer && answer->kind == SessionLiveness::Kind::Absent)
    return {ClaimState::Stale, "session-absent"};
  if (alive) return {ClaimState::Live, "live"};
  if (answer && answer->kind == SessionLiveness::Kind::Live) return {ClaimState::Live, answer->basis};
  return {ClaimState::Suspect, basis};
}

// The set of holders folds several claims by one holder into one, so only different holders make a
// process shared.
std::map<std::pair<std::string, std::int32_t>, bool> pid_exclusivity(const std::vector<ClaimRecord>& recs) {
  std::map<std::pair<std::string, std::int32_t>, std::set<std::string>> holders;
  for (const auto& r : recs) {
    if (!r.pid) continue;
    // The pid is paired with its machine because equal numbers on two machines are different
    // processes.
    std::string machine = r.machine_id ? *r.machine_id : r.host;
    holders[{machine, *r.pid}].insert(r.holder);
  }
  std::map<std::pair<std::string, std::int32_t>, bool> out;
  for (const auto& [k, set] : holders) out[k] = set.size() < 2;
  return out;
}

// Expiry and session play no part, and a denied probe counts as not live.
bool is_live(const ClaimRecord& r) {
  if (r.pid_unavailable || !r.pid || !claims::is_same_machine(r.host, r.machine_id)) return false;
  return read_probe(claims::probe_pid(*r.pid), r.acquired_at) == Proc::Own;
}

std::pair<claims::ClaimState, std::string> status_verdict_with(const claims::ClaimRecord& rec,
                                                               const claims::Evidence& evidence) {
  std::optional<claims::SessionWitness> witness;
  // The witness is kept in a local because the classifier takes a pointer to it, which must stay
  // valid through the call.
  if (evidence.witness_for) witness = evidence.witness_for({});
  return classify_with_basis_and_exclusivity(
      rec, std::nullopt, [](std::int64_t pid) { return claims::probe_pid(pid); }, Exclusivity::Unknown,
      witness ? &*witness : nullptr);
}

}  // namespace jiv::claims_classify
