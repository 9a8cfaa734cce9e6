/*
 * Works out under whose name a decision is recorded and refuses callers who claim operator
 * authority they cannot show. The caller's identity comes from a given handle or from the process
 * environment; resolve_decider_lanes combines it with the claimed authority, the mail origin and
 * whether an operator terminal is attended, and yields either a provenance or a refusal that
 * refusal_message turns into text. Separately, the claim receipt tells the caller who holds the
 * node's claim and changes nothing in the decision.
 */
#include "needs/decide/decider.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"
#include "registry/self/self_identity.h"

namespace jiv::decide_door {

namespace {

// Makes a blank value the same as a missing one, so an identity variable set to spaces does not
// count as an identity.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim(*s, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

spawn_context::OwnedIdentity self_identity() {
  return spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
}

}  // namespace

bool outside_every_session() { return spawn_context::outside_every_session(); }

// A given handle is returned as it is and the environment is not consulted. Otherwise both a
// session id and a harness must be present; a session id alone does not make the caller an agent.
std::optional<std::string> DecideIdentity::agent() const {
  if (const auto* given = std::get_if<Given>(&form)) return given->handle;
  const auto id = self_identity();
  auto session = trimmed_nonblank(id.session_id);
  if (!session || !trimmed_nonblank(id.harness)) return std::nullopt;
  return identity::canonical_handle(*session);
}

// Can only lower an origin: an agent's "operator" becomes "peer", while an absent origin stays
// absent and a caller with no agent identity keeps what it passed.
std::optional<std::string> enforce_origin_floor(const std::optional<std::string>& origin,
                                                const DecideIdentity& identity) {
  if (!origin) return std::nullopt;
  if (*origin == "peer") return origin;
  // An agent session speaks to the operator's ledger only as a peer.
  if (identity.agent()) return std::string("peer");
  return origin;
}

std::string refusal_message(const DeciderRefusal& refusal) {
  if (const auto* u = std::get_if<UnknownMailOrigin>(&refusal))
    return fmt::format("decide: refused. mail origin '{}' is unknown; use one of operator, peer, scheduler, recovery\n",
                       u->origin);
  if (const auto* a = std::get_if<AgentSession>(&refusal))
    return fmt::format(
        "backlog decide: refused. This session is agent {}, so it cannot record decisions HERE. The law door is open "
        "to it and the terms are narrow, so read them before you use it: `jiv inbox law set <subject> <decision> "
        "--rationale <why>` (the operator types `/jiv:law <the ruling>` for the same thing) records a chat_attested "
        "row, never an operator row, and it cannot supersede the operator's own law. That door is for a durable rule "
        "the OPERATOR asked for. It is not a way to route your own ruling around this refusal. Append agent findings "
        "without replacing node details with `jiv backlog note <node> <text>`.\n",
        a->name);
  // Reached for the remaining refusal, operator authority claimed with neither an agent identity
  // nor an attended terminal.
  return "decide: refused. This process has no session identity and no terminal, so nothing here shows the operator "
         "ruled. Operator authority is never inherited by silence. Run `jiv inbox law set <subject> <decision> "
         "--rationale <why>` from an attended operator terminal, or have the operator type `/jiv:law <the ruling>` in "
         "chat, which records in one step. Append agent findings with `jiv backlog note <node> <text>`.\n";
}

bool attended_operator_terminal() {
  // A terminal alone proves nothing: an agent's pane is one, and its process
  // may have dropped the identity variables.
  return ::isatty(0) == 1 && outside_every_session();
}

// The checks run from refusals to lanes, and the order matters. An agent is settled before the
// terminal is asked about, so an agent running in a terminal cannot end up in the attended lane.
Result<DecideProvenance, DeciderRefusal> resolve_decider_lanes(const DecideIdentity& identity,
                                                               const std::optional<std::string>& decided_by,
                                                               const std::optional<std::string>& authority,
                                                               const std::optional<std::string>& origin,
                                                               const std::function<bool()>& attended) {
  if (origin && *origin != "operator" && *origin != "peer" && *origin != "scheduler" && *origin != "recovery")
    return Err(DeciderRefusal{UnknownMailOrigin{*origin}});
  const auto agent = identity.agent();
  const bool operator_authority = authority == std::optional<std::string>("operator");
  // Operator authority from mail of another origin is refused even when no agent is known; the
  // refusal then carries "unattributed-caller" as the name.
  if (operator_authority && origin && *origin != "operator")
    return Err(DeciderRefusal{AgentSession{agent.value_or("unattributed-caller"), origin}});
  if (agent && operator_authority) return Err(DeciderRefusal{AgentSession{*agent, std::nullopt}});
  const auto named = trimmed_nonblank(decided_by);
  if (agent) {
    DecideProvenance p{*agent, authority.value_or("agent"), std::nullopt, std::nullopt};
    // The agent stays the decider whatever name was passed. A different name is kept only as the
    // one relayed for, and an agent naming itself adds nothing.
    if (named && *named != *agent) p.relayed_by = named;
    return p;
  }
  // An empty callback counts as unattended. In this lane the name defaults to "operator", and the
  // attestation is the mail origin if there is one, otherwise the decider.
  if (attended && attended()) {
    DecideProvenance p{named.value_or("operator"), authority, std::nullopt, std::nullopt};
    p.attested_by = origin ? *origin : p.decided_by;
    return p;
  }
  if (operator_authority) return Err(DeciderRefusal{NoIdentityNoTerminal{}});
  // Nothing vouches for this caller, so a passed name is kept beside the record but does not
  // become the decider.
  return DecideProvenance{"unattributed-caller", authority, std::nullopt, named};
}

// The caller text is only printed. Whether this caller holds the node is judged from session ids,
// so a wrong caller name cannot change the verdict.
std::string decide_claim_receipt_line(std::string_view node_id, std::string_view caller) {
  const std::string key = fmt::format("node:{}", node_id);
  const auto [state, record] = claims::status(key, std::nullopt);
  std::string line = fmt::format("decide: claim {}; claim state: {}; caller: {}", key, claims::state_name(state),
                                 caller.empty() ? std::string_view("unknown caller") : caller);
  if (state == claims::ClaimState::Free) return line;
  if (record) line += "; holder: " + record->holder;
  // Stays in place when the claim is neither live nor suspect, when the holder is not a session,
  // or when this process has no session id.
  std::string verdict = "caller comparison unavailable";
  constexpr std::string_view kPrefix = "target-session:";
  if ((state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) && record &&
      record->holder.starts_with(kPrefix) && record->holder.size() > kPrefix.size()) {
    const std::string holder_session = record->holder.substr(kPrefix.size());
    // The environment variable wins over the resolved identity. With holder "target-session:s1"
    // and the variable set to "s1", the line ends in "this caller holds the node".
    auto mine = trimmed_nonblank(env::var("TARGET_SESSION_ID"));
    if (!mine) mine = trimmed_nonblank(self_identity().session_id);
    if (mine)
      verdict =
          *mine == holder_session ? "this caller holds the node" : "another session holds the node, not this caller";
  }
  return line + "; " + verdict;
}

// Goes to stderr, which keeps the receipt out of anything that reads the command's stdout.
void render_decide_claim_receipt(std::string_view node_id, std::string_view caller) {
  const std::string line = decide_claim_receipt_line(node_id, caller);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace jiv::decide_door
