#pragma once
// The session the calling process owns. The environment alone can be stale (a
// child inherits its parent's markers), so its evidence is weighed against the
// harness process among the ancestors and, last, the live registry row of the
// working directory.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/identity/session_ambient.h"
#include "registry/identity/spawn_contract.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::spawn_context {

/// What a presence probe says of a candidate (harness, session id).
enum class PresenceVerdict { Confirmed, Contradicted, Unknown };

/// The caller's probe: whether it runs under a candidate session.
using PresenceProbe = std::function<PresenceVerdict(std::string_view harness, std::string_view session_id)>;

/// How an owned identity was settled, or why it was not.
enum class Basis { Ladder, LadderMixed, Canonical, Unsettled, NoEvidence, CanonicalMalformed, LiveRow };

/// The value name of a basis ("Ladder" … "LiveRow").
std::string_view basis_name(Basis b);

/// True for the bases that rest on evidence: every basis that settles a session.
/// Anything else (a working-directory guess included) must not authorise an act.
bool is_proven(Basis b);

/// The settled session, the markers seen and the basis of the answer.
struct OwnedIdentity {
  std::vector<PresentMarker> markers;
  std::optional<std::string> session_id;
  std::optional<std::string> harness;
  Basis basis = Basis::NoEvidence;
};

/// The settle rule over the markers the probe confirmed or left unverified.
OwnedIdentity ladder_settle(const std::vector<PresentMarker>& present, const std::vector<PresentMarker>& confirmed,
                            const std::vector<PresentMarker>& unverified, bool contradicted);

/// Weighs the canonical pair and the markers of `env` with `probe`.
OwnedIdentity resolve_owned_identity_from(const EnvLookup& env, const PresenceProbe& probe);

/// (harness, harness session id) of the one live pane or thread row serving `cwd`.
std::optional<std::pair<std::string, std::string>> live_thread_row_for_cwd(std::string_view cwd,
                                                                           const paths::AgentsHome& home);

/// Completes an identity without a session from the live row of `cwd` (basis `LiveRow`).
OwnedIdentity fill_spawn_record(OwnedIdentity identity, std::string_view cwd, const paths::AgentsHome& home);

/// The calling process's own session, from `env`, the ancestry and the registry under `home`.
OwnedIdentity resolve_self_identity(const EnvLookup& env, const paths::AgentsHome& home);

/// `resolve_self_identity` before the live row of the working directory fills
/// an identity without a session: every proven answer it gives, without
/// reading the registry (the fill's answer is never a proven one).
OwnedIdentity resolve_self_evidence(const EnvLookup& env);

/// True when nothing reaches this process of a harness or agent: no identity
/// marker or canonical pair in its environment, no self-identity evidence, no
/// live session stamp, no harness among its ancestors. Only such a process at a
/// terminal is the operator's: an agent's pane is a terminal too.
bool outside_every_session();

/// The session that asks for a spawn (the caller itself), with the caller's working directory.
std::optional<spawn_contract::SessionRef> ambient_parent_proof();

/// The same, only when the caller's session rests on evidence (`is_proven`): a
/// working-directory guess never makes the caller a spawn's parent and owner.
std::optional<spawn_contract::SessionRef> proven_parent_proof();

}  // namespace jiv::spawn_context

namespace jiv::identity {

/// The calling agent's 8-character handle, when its session and harness resolve.
std::optional<std::string> ambient_agent_handle();

}  // namespace jiv::identity
