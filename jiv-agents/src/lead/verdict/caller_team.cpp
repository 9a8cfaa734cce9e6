/*
 * Settles which team a lead command speaks for, as a canonical scope string or one printable
 * refusal. A scope that is given is canonicalised and returned without touching the registry.
 * Otherwise the process identity gives a session, the session finds its registry row, and the
 * row's role scope is used only after the row has passed the checks for a finished agent.
 */
#include "lead/verdict/caller_team.h"

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "teams/lead_state/lead_state.h"
#include "teams/territory/territory.h"

namespace jiv::lead_verdict_inputs {

namespace {

constexpr std::string_view kCannot = "cannot resolve the caller's team: ";

std::string cannot(std::string_view why) { return std::string(kCannot) + std::string(why); }

}  // namespace

Result<std::string, std::string> resolve_scope(const std::optional<std::string>& scope,
                                               const std::filesystem::path& registry) {
  // A scope that is given but blank is refused here and does not fall back to the caller's row.
  if (scope) {
    std::string canonical = territory::canonical_scope(text::trim(*scope, text::Blanks::Unicode));
    if (canonical.empty()) return Err(std::string("--scope names no team territory."));
    return canonical;
  }
  const auto identity = claims::resolve_identity();
  if (!identity.session_id) return Err(cannot("no teamed registry row. Pass --scope explicitly."));
  const std::string& session = *identity.session_id;
  auto loaded = state::load_registry(registry);
  if (!loaded) return Err(cannot("the agent registry could not be read: " + loaded.error().message()));
  const state::RegistryEntry* row = lead_state::find_by_session(loaded->agents, session, identity.harness);
  if (row == nullptr) return Err(cannot("no registry row names session " + session));
  // Tested ahead of the general verdict so that a failed row gets its own wording.
  if (row->status == state::AgentStatus::Failed)
    return Err("the registry row for " + session + " is failed, a terminal state");
  if (auto verdict = row_verdict::jiv_verdict(*row); verdict.kind == row_verdict::Kind::Dead)
    return Err("the registry row for " + session + " is finished (" + verdict.text + "), a terminal state");
  // Catches only a missing or zero-length scope; a text such as " , " passes here and is refused
  // once canonicalising leaves nothing.
  if (!row->role_scope || row->role_scope->empty())
    return Err("the registry row for " + session +
               " carries no role_scope: the row is unstamped, so no team proves this session's authority");
  std::string canonical = territory::canonical_scope(text::trim(*row->role_scope, text::Blanks::Unicode));
  if (canonical.empty()) return Err(std::string("this session holds no team. Pass --scope <territory>."));
  return canonical;
}

}  // namespace jiv::lead_verdict_inputs
