/*
 * Works out which harness session the calling process belongs to, and how well that is proven.
 * Identity variables are read as a canonical pair and a list of markers, then judged by a probe
 * that is built from the harness found among the caller's ancestors. A confirmed pair wins;
 * otherwise the ladder tries to settle on one session of one harness. If no session results, a
 * single live registry row for the working directory may fill it in as a guess. The basis stored
 * with the result records which way was taken, and callers that need proof must test it with
 * is_proven.
 */
#include "registry/self/self_identity.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "registry/state/registry_read.h"

namespace jiv::spawn_context {

namespace fs = std::filesystem;

namespace {

using claims::same_session_id;

// A value that is not UTF-8 counts as unset for every reader of identity variables.
EnvLookup text_only(const EnvLookup& env) {
  // The given lookup is copied into the new one, so the filter can outlive the caller's argument.
  return [env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
  };
}

// Names are compared exactly, so two spellings that differ in case count as two harnesses.
std::size_t distinct_harnesses(const std::vector<PresentMarker>& markers) {
  std::vector<std::string_view> seen;
  for (const auto& m : markers)
    if (std::find(seen.begin(), seen.end(), m.harness) == seen.end()) seen.push_back(m.harness);
  return seen.size();
}

OwnedIdentity settled(std::vector<PresentMarker> markers, std::string harness, std::string session, Basis basis) {
  OwnedIdentity id;
  id.markers = std::move(markers);
  id.harness = std::move(harness);
  id.session_id = std::move(session);
  id.basis = basis;
  return id;
}

// Harness and session are left unset, but the markers are still handed back, because
// fill_spawn_record checks them later.
OwnedIdentity unsettled(std::vector<PresentMarker> markers, Basis basis = Basis::Unsettled) {
  OwnedIdentity id;
  id.markers = std::move(markers);
  id.basis = basis;
  return id;
}

// The first marker as (harness, value) when every marker names its harness and session.
std::optional<PresentMarker> agreed_marker(const std::vector<PresentMarker>& markers) {
  // No markers and disagreeing markers both give an empty result, so the resolver also needs
  // distinct_harnesses to tell mixed harnesses apart.
  if (markers.empty()) return std::nullopt;
  const auto& first = markers.front();
  for (const auto& m : markers)
    if (m.harness != first.harness || !same_session_id(m.value, first.value)) return std::nullopt;
  return first;
}

// Asks the probe once per marker and sorts the markers by verdict. Contradicted ones are kept only
// as a flag, which blocks the unverified path in ladder_settle but not the confirmed one.
OwnedIdentity walk_ladder(std::vector<PresentMarker> markers, const PresenceProbe& probe) {
  std::vector<PresentMarker> confirmed, unverified;
  bool contradicted = false;
  for (const auto& m : markers) {
    switch (probe(m.harness, m.value)) {
      case PresenceVerdict::Confirmed:
        confirmed.push_back(m);
        break;
      case PresenceVerdict::Contradicted:
        contradicted = true;
        break;
      case PresenceVerdict::Unknown:
        unverified.push_back(m);
        break;
    }
  }
  return ladder_settle(markers, confirmed, unverified, contradicted);
}

// Whether a live registry row of `session` recorded a process that is one of the
// caller's ancestors (its start time matching where the row kept one): the
// registry's proof of a session whose harness the command-line rule does not know.
bool registry_vouches(std::string_view session) {
  auto text = registry_read::registry_text(paths::AgentsHome::from_env().registry_json());
  if (!text) return false;
  auto doc = state::decode_registry_text(*text);
  if (!doc) return false;
  // Both sides go through the same key function, so ids that differ only in a way the key ignores
  // still match.
  const std::string key = session_identity_key(session);
  std::vector<const state::RegistryEntry*> rows;
  for (const auto& row : doc->agents)
    if (state::is_live(row.status) && row.pid && row.harness_session_id &&
        session_identity_key(*row.harness_session_id) == key)
      rows.push_back(&row);
  // Without a candidate row there is no need to walk the process ancestry.
  if (rows.empty()) return false;
  for (const auto& [pid, ancestor] : ancestry_of(static_cast<std::uint32_t>(::getppid()))) {
    for (const auto* row : rows) {
      if (*row->pid != pid) continue;
      // Process ids are reused, so where the row kept a start time it has to match as well. A row
      // without one is accepted on the pid alone.
      if (!row->pid_start_time || process_proof::pid_is_ours(pid, row->pid_start_time)) return true;
    }
  }
  return false;
}

// The error code overload does not throw. A directory that cannot be resolved, for instance
// because it was deleted, is compared as it was spelled.
fs::path canonical_or_given(std::string_view dir) {
  std::error_code ec;
  fs::path given{std::string(dir)};
  auto c = fs::canonical(given, ec);
  return ec ? given : c;
}

}  // namespace

std::string_view basis_name(Basis b) {
  switch (b) {
    case Basis::Ladder:
      return "Ladder";
    case Basis::LadderMixed:
      return "LadderMixed";
    case Basis::Canonical:
      return "Canonical";
    case Basis::Unsettled:
      return "Unsettled";
    case Basis::NoEvidence:
      return "NoEvidence";
    case Basis::CanonicalMalformed:
      return "CanonicalMalformed";
    case Basis::LiveRow:
      return "LiveRow";
  }
  return "Unsettled";
}

// LiveRow is left out because it is only inferred from the working directory.
bool is_proven(Basis b) { return b == Basis::Ladder || b == Basis::LadderMixed || b == Basis::Canonical; }

// Confirmed markers decide first, and unverified ones count only when nothing was confirmed. One
// confirmed harness settles if it has a single confirmed marker, or the Codex thread id; two
// confirmed harnesses settle nothing.
OwnedIdentity ladder_settle(const std::vector<PresentMarker>& present, const std::vector<PresentMarker>& confirmed,
                            const std::vector<PresentMarker>& unverified, bool contradicted) {
  std::vector<std::pair<std::string, std::vector<const PresentMarker*>>> groups;
  for (const auto& m : confirmed) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == m.harness; });
    if (it == groups.end()) {
      groups.push_back({m.harness, {}});
      // The push may reallocate the vector and invalidate the iterator, so it is fetched again.
      it = std::prev(groups.end());
    }
    it->second.push_back(&m);
  }
  // Counted over every marker present, not just the confirmed ones. Claude confirmed beside a
  // contradicted Gemini marker gives 2, and so LadderMixed.
  const std::size_t harnesses = distinct_harnesses(present);
  if (groups.size() == 1) {
    const auto& [harness, values] = groups.front();
    Basis basis = harnesses > 1 ? Basis::LadderMixed : Basis::Ladder;
    if (values.size() == 1) return settled(present, harness, values.front()->value, basis);
    // Codex sets both a thread id and a session id; the thread id names the session.
    if (harness == "codex")
      for (const auto* m : values)
        if (m->variable == "CODEX_THREAD_ID") return settled(present, harness, m->value, basis);
    // Several confirmed markers of another harness stay unsettled even when their values are
    // equal, since the values are not compared on this path.
    return unsettled(present);
  }
  if (groups.size() > 1) return unsettled(present);
  // From here nothing is confirmed. Unverified markers are believed only if all markers name one
  // harness and none was contradicted: Codex a unknown beside b contradicted is refused.
  if (harnesses != 1 || contradicted || unverified.empty()) return unsettled(present);
  // Distinct sessions are counted by key. AbC and abc share a key and settle on the first
  // spelling, while ses_A and ses_a have different keys and do not.
  std::vector<std::string> keys;
  for (const auto& m : unverified) {
    auto k = session_identity_key(m.value);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  if (keys.size() > 1) return unsettled(present);
  return settled(present, unverified.front().harness, unverified.front().value, Basis::Ladder);
}

// Checks run from cheap to costly: a malformed pair, then no pair, then disagreement between pair
// and markers, and only then the probe.
OwnedIdentity resolve_owned_identity_from(const EnvLookup& raw_env, const PresenceProbe& probe) {
  EnvLookup env = text_only(raw_env);
  std::vector<PresentMarker> markers = present_markers(env);
  auto canon = claims::canonical_identity_from(env);
  using K = claims::CanonicalIdentity::Kind;
  // A malformed pair ends here without asking the probe, and its own basis keeps fill_spawn_record
  // from completing it later.
  if (canon.kind == K::Incomplete) return unsettled(std::move(markers), Basis::CanonicalMalformed);
  if (canon.kind == K::Unset) {
    if (markers.empty()) return unsettled(std::move(markers), Basis::NoEvidence);
    return walk_ladder(std::move(markers), probe);
  }
  auto agreed = agreed_marker(markers);
  bool consistent = distinct_harnesses(markers) <= 1;
  // Pair and marker are compared only when the markers agree among themselves. Disagreeing markers
  // of one harness pass through and leave the decision to the probe.
  if (consistent && agreed) {
    if (canon.harness != agreed->harness) consistent = false;
    if (canon.kind == K::Complete && !same_session_id(canon.session_id, agreed->value)) consistent = false;
  }
  if (!consistent) return unsettled(std::move(markers));
  std::optional<std::string> session;
  if (canon.kind == K::Complete)
    session = canon.session_id;
  else if (agreed)
    session = agreed->value;
  // Reached when only a name is set and no agreed marker can lend it a session. Disagreeing
  // markers of one harness may still be settled by the ladder.
  if (!session) {
    if (markers.empty()) return unsettled(std::move(markers));
    return walk_ladder(std::move(markers), probe);
  }
  switch (probe(canon.harness, *session)) {
    case PresenceVerdict::Confirmed:
      return settled(std::move(markers), canon.harness, *session, Basis::Canonical);
    // Unknown is not a refusal, so the markers get their own chance on the ladder. Contradicted is
    // final and does not fall through to it.
    case PresenceVerdict::Unknown:
      if (!markers.empty()) return walk_ladder(std::move(markers), probe);
      return unsettled(std::move(markers));
    case PresenceVerdict::Contradicted:
      break;
  }
  return unsettled(std::move(markers));
}

// Gives harness and session of the one live pane or thread row in this directory. An empty
// directory, an unreadable registry, no match and more than one match all give nothing.
std::optional<std::pair<std::string, std::string>> live_thread_row_for_cwd(std::string_view cwd,
                                                                           const paths::AgentsHome& home) {
  if (cwd.empty()) return std::nullopt;
  auto text = registry_read::registry_text(home.registry_json());
  if (!text) return std::nullopt;
  auto doc = state::decode_registry_text(*text);
  if (!doc) return std::nullopt;
  const fs::path target = canonical_or_given(cwd);
  std::optional<std::pair<std::string, std::string>> found;
  // Counts rows, not sessions, so two matching rows of the same session are ambiguous too. Rows
  // that lack a harness or session id are skipped before the count.
  int kept = 0;
  for (const auto& row : doc->agents) {
    if (!state::is_live(row.status)) continue;
    if (!row.substrate || (*row.substrate != "pane" && *row.substrate != "thread")) continue;
    if (!row.harness || !row.harness_session_id) continue;
    if (canonical_or_given(row.cwd) != target) continue;
    if (++kept > 1) return std::nullopt;  // an ambiguous directory names nobody
    found = std::make_pair(*row.harness, *row.harness_session_id);
  }
  return found;
}

// Only completes an identity without a session. The row must agree with a harness already known
// and with every marker; one Gemini marker is enough to refuse a claude row. With no markers the
// row is taken as it is.
OwnedIdentity fill_spawn_record(OwnedIdentity identity, std::string_view cwd, const paths::AgentsHome& home) {
  if (identity.session_id || identity.basis == Basis::CanonicalMalformed) return identity;
  auto row = live_thread_row_for_cwd(cwd, home);
  if (!row) return identity;
  if (identity.harness && *identity.harness != row->first) return identity;
  for (const auto& m : identity.markers)
    if (m.harness != row->first) return identity;
  identity.harness = row->first;
  identity.session_id = row->second;
  identity.basis = Basis::LiveRow;
  return identity;
}

OwnedIdentity resolve_self_identity(const EnvLookup& raw_env, const paths::AgentsHome& home) {
  return fill_spawn_record(resolve_self_evidence(raw_env), ambient_cwd(), home);
}

// Builds the probe to suit what the environment offers, then runs the resolver with it. This
// function does not use the directory's row, so its answer rests on variables, processes and the
// registry check at the end.
OwnedIdentity resolve_self_evidence(const EnvLookup& raw_env) {
  EnvLookup env = text_only(raw_env);
  // Without a harness among the ancestors, both forms of the probe answer Unknown to everything.
  const std::optional<std::string> ambient = resolve_session_harness_ambient();
  auto canon = claims::canonical_identity_from(env);
  using K = claims::CanonicalIdentity::Kind;
  PresenceProbe probe;
  if (canon.kind == K::Unset || canon.kind == K::Incomplete) {
    // Without a canonical pair, any session of the hosting harness is a candidate;
    // the ladder settles among them.
    probe = [ambient](std::string_view harness, std::string_view) {
      if (!ambient) return PresenceVerdict::Unknown;
      return harness == *ambient ? PresenceVerdict::Confirmed : PresenceVerdict::Contradicted;
    };
  } else {
    std::vector<PresentMarker> markers = present_markers(env);
    // Set when a marker names another session than the first one for the same harness.
    bool conflict = false;
    if (!markers.empty())
      for (std::size_t i = 1; i < markers.size(); ++i)
        if (markers[i].harness == markers[0].harness && !same_session_id(markers[i].value, markers[0].value))
          conflict = true;
    std::optional<std::string> evidence;
    bool attested = false;
    // The process chain is examined for the first marker only, and only when all markers share its
    // harness.
    if (!markers.empty() && distinct_harnesses(markers) == 1) {
      auto table = ancestry_of(static_cast<std::uint32_t>(::getppid()));
      auto chain = attester_chain(table, markers[0].variable);
      auto verdict = witness_from_chain(markers[0].variable, markers[0].value, chain);
      attested = verdict.kind == AttesterVerdict::Kind::Attested;
      // Disagreeing markers of one harness are trusted only when the harness process vouches for the first.
      if (!conflict || attested) evidence = markers[0].value;
    }
    // The session the pair stands for: its own id if complete, otherwise the one borrowed from the
    // evidence.
    std::optional<std::string> resolved;
    if (canon.kind == K::Complete)
      resolved = canon.session_id;
    else
      resolved = evidence;
    // Pinned means the ancestor harness, the pair and an attested marker all point to one session.
    // With claude as ancestor, pair claude and m, and an attested marker m, the probe confirms m
    // and contradicts another claude session. Without the attestation it answers Unknown, and the
    // ladder decides.
    const bool pinned = ambient && canon.harness == *ambient && evidence && attested && resolved &&
                        same_session_id(*resolved, *evidence);
    // Captured by value because these locals are gone when the resolver calls the probe. The later
    // dereference of resolved relies on pinned, which is true only when it is set.
    probe = [ambient, pinned, resolved](std::string_view harness, std::string_view session) {
      if (!ambient) return PresenceVerdict::Unknown;
      if (harness != *ambient) return PresenceVerdict::Contradicted;
      if (!pinned) return PresenceVerdict::Unknown;
      return same_session_id(session, *resolved) ? PresenceVerdict::Confirmed : PresenceVerdict::Contradicted;
    };
  }
  OwnedIdentity id = resolve_owned_identity_from(env, probe);
  // With no harness among the ancestors the ladder can only have settled on
  // markers nothing checked: a session id the caller's own environment names,
  // which anyone may set. It still names the caller, but proves nothing until a
  // live registry row of that session is the caller's own ancestor.
  if (!ambient && is_proven(id.basis) && id.session_id && !registry_vouches(*id.session_id))
    id.basis = Basis::Unsettled;
  // A lowered basis leaves harness and session in place, so fill_spawn_record does not replace
  // them and parent_proof(false) still returns them, while parent_proof(true) refuses.
  return id;
}

namespace {

// Gives nothing unless harness, session and working directory are all known, since the reference
// needs the three together.
std::optional<spawn_contract::SessionRef> parent_proof(bool proven_only) {
  // The directory's live row only ever completes an identity as a guess, which a
  // proven answer refuses anyway: a proven answer rests on the evidence alone, so it
  // does not read the registry.
  auto id = proven_only ? resolve_self_evidence(process_env_lookup())
                        : resolve_self_identity(process_env_lookup(), paths::AgentsHome::from_env());
  if (!id.harness || !id.session_id) return std::nullopt;
  if (proven_only && !is_proven(id.basis)) return std::nullopt;
  std::string cwd = ambient_cwd();
  if (cwd.empty()) return std::nullopt;
  return spawn_contract::SessionRef{*id.harness, *id.session_id, std::move(cwd)};
}

}  // namespace

// May rest on an unproven session or on the directory's live row, so use it for naming a parent,
// not as evidence.
std::optional<spawn_contract::SessionRef> ambient_parent_proof() { return parent_proof(false); }

std::optional<spawn_contract::SessionRef> proven_parent_proof() { return parent_proof(true); }

// True only when every source is silent: no marker, not even an incomplete pair, no evidence and
// no session found from this process upwards. Variables are checked first, so the process lookups
// are skipped when one is set.
bool outside_every_session() {
  auto env = process_env_lookup();
  if (!present_markers(env).empty()) return false;
  if (claims::canonical_identity_from(env).kind != claims::CanonicalIdentity::Kind::Unset) return false;
  auto evidence = resolve_self_evidence(env);
  if (evidence.basis != Basis::NoEvidence || evidence.session_id || evidence.harness) return false;
  return !session_identity_ambient(static_cast<std::uint32_t>(::getpid())).found;
}

}  // namespace jiv::spawn_context

namespace jiv::identity {

// Accepts unproven identities as well, including the guess from the working directory. The handle
// is made from the session id; the harness only has to be known.
std::optional<std::string> ambient_agent_handle() {
  auto id = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  if (!id.session_id || !id.harness) return std::nullopt;
  return canonical_handle(*id.session_id);
}

}  // namespace jiv::identity
